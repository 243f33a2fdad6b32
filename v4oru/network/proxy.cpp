/*
 * Implements TCP connections made through a SOCKS4/4a, SOCKS5 or HTTP CONNECT proxy.
 * i4_proxy_settings holds a proxy's type, host, port and credentials as owned copies, and
 * i4_proxy_address carries a host name for the proxy to resolve. i4_proxy_sock takes over the
 * descriptor of an already connected socket and runs a state machine inside wait. Each state's
 * handler sends or reads one protocol step, then set_state moves to the next state or to FAILED,
 * and the loop runs until a handler sets done or a final state returns. All steps of one wait
 * share one time budget counted from wait_start_ms_, and each set_state empties reply_ for the
 * next step.
 */
#include "v4oru/network/proxy.h"

#include <chrono>
#include <cstring>

#include "v4oru/memory/malloc4.h"

namespace {

// Only differences between two calls matter, as in time_left, so the steady clock's arbitrary
// epoch is harmless.
int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The copy is made before the old text is freed, so text may be the field's own current value.
void replaceText(char** field, const char* text) {
  char* copy = i4_strdup(text);
  i4_free(*field);
  *field = copy;
}

// Two nulls compare equal; a null and a text never do.
bool sameText(const char* a, const char* b) {
  if (!a || !b) return a == b;
  return std::strcmp(a, b) == 0;
}

// A name that can go into a request line: no blanks or control bytes that would end the line.
bool printableHostName(const char* name) {
  // Reading through unsigned char keeps bytes above 0x7F from turning negative, so they pass the
  // test instead of failing as control bytes.
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p)
    if (*p <= ' ' || *p == 0x7F) return false;
  return true;
}

// Continues "CONNECT <target>" with the port and the Host value; it stops before the closing empty
// line, because http_send may still add an authorization header first.
constexpr char kHttpHeaderTail[] =
    ":%d HTTP/1.0\r\n"
    "User-Agent: Mozilla/4.0 (compatible; MSIE 5.0; Windows 98)\r\n"
    "Host: %s\r\n"
    "Content-Length: 0\r\n"
    "Proxy-Connection: Keep-Alive\r\n"
    "Pragma: no-cache\r\n";

}  // namespace

// ---- i4_proxy_settings ----

i4_proxy_settings::~i4_proxy_settings() {
  i4_free(host);
  i4_free(user_name);
  i4_free(password);
  delete address;
}

i4_proxy_settings* i4_proxy_settings::copy() const {
  auto* c = new i4_proxy_settings;
  c->type = type;
  c->port = port;
  c->host = i4_strdup(host);
  c->user_name = i4_strdup(user_name);
  c->password = i4_strdup(password);
  // copy returns the base type, so the result is cast back; a record without a cached address
  // keeps null.
  if (address) c->address = static_cast<i4_tcpip_address*>(address->copy());
  return c;
}

bool i4_proxy_settings::operator==(const i4_proxy_settings* other) const {
  // A missing record is treated like one of type I4_PROXY_NONE.
  if (!other) return type == I4_PROXY_NONE;
  if (type == I4_PROXY_NONE) return other->type == I4_PROXY_NONE;
  return port == other->port && sameText(host, other->host) &&
         sameText(user_name, other->user_name) && sameText(password, other->password) &&
         type == other->type;
}

void i4_proxy_settings::set_host(const char* text) {
  replaceText(&host, text);
}
void i4_proxy_settings::set_user_name(const char* text) {
  replaceText(&user_name, text);
}
void i4_proxy_settings::set_password(const char* text) {
  replaceText(&password, text);
}

void i4_proxy_settings::set_address(i4_tcpip_address* a) {
  // Setting the current address again must not delete it before storing it.
  if (a == address) return;
  delete address;
  address = a;
}

i4_proxy_settings* i4_new_proxy_settings() {
  return new i4_proxy_settings;
}

// ---- i4_proxy_address ----

i4_proxy_address::i4_proxy_address(const char* name, int port) {
  name_ = i4_strdup(name);
  set_port(port);
}

i4_proxy_address::i4_proxy_address(const i4_string& name, int port)
    : i4_proxy_address(name.c_str(), port) {}

void i4_proxy_address::print(i4_file* file) {
  if (name_)
    file->printf("%s", name_);
  else
    i4_tcpip_address::print(file);
}

i4_address* i4_proxy_address::copy() {
  // Port 0 here is only a placeholder; set_socket_address then copies the whole socket address,
  // port included.
  auto* c = new i4_proxy_address(name_, 0);
  c->set_socket_address(addr_);
  return c;
}

bool i4_proxy_address::print_name(i4_file* file) {
  if (!name_) return i4_tcpip_address::print_name(file);
  file->printf("%s", name_);
  return true;
}

// ---- helpers ----

void i4_base64_encode(i4_file* file, const uint8_t* bytes, int n) {
  // Example: "Ma" (n=2) gives group 0x4D6100, whose six-bit indices 19, 22 and 4 yield "TWE", and
  // the missing third byte yields "=", so "TWE=".
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < n; i += 3) {
    uint32_t group = static_cast<uint32_t>(bytes[i]) << 16;
    // Bytes past n are never read; the missing positions stay zero and become '=' below.
    if (i + 1 < n) group |= static_cast<uint32_t>(bytes[i + 1]) << 8;
    if (i + 2 < n) group |= bytes[i + 2];
    char out[4] = {kAlphabet[(group >> 18) & 63], kAlphabet[(group >> 12) & 63],
                   i + 1 < n ? kAlphabet[(group >> 6) & 63] : '=',
                   i + 2 < n ? kAlphabet[group & 63] : '='};
    file->write(out, 4);
  }
}

// Returns the index just past the empty line. Example: for "HTTP/1.0 200 OK\r\n\r\n" the '\n' at
// 16 is followed by "\r\n", so the result is 19, the whole text.
int i4_http_header_length(const char* text, int n) {
  if (!text) return 0;
  for (int i = 0; i < n; ++i) {
    if (text[i] != '\n') continue;
    if (i + 1 < n && text[i + 1] == '\n') return i + 2;
    if (i + 2 < n && text[i + 1] == '\r' && text[i + 2] == '\n') return i + 3;
  }
  return 0;
}

bool i4_http_header_complete(const char* text) {
  // Needs a zero-terminated text; http_reply terminates reply_ after every byte.
  return text && i4_http_header_length(text, i4_strlen(text)) > 0;
}

int i4_http_status(const char* text) {
  // The "HTTP/" prefix is compared without regard to case.
  if (!text || i4_prefix_icmp(text, "HTTP/", 5) != 0) return -1;
  size_t line = std::strcspn(text, "\r\n");
  // The blank is searched only within the first line, so a space on a later line is never taken
  // for the status position.
  const char* blank = static_cast<const char*>(std::memchr(text, ' ', line));
  if (!blank) return -1;
  // A status is exactly three digits, so an overlong number can never wrap into a success.
  const char* digits = blank + 1;
  int status = 0;
  for (int i = 0; i < 3; ++i) {
    if (digits[i] < '0' || digits[i] > '9') return -1;
    status = status * 10 + (digits[i] - '0');
  }
  // Reading digits[3] stays inside the text, since the three bytes before it were digits and not
  // the terminator. Example: "HTTP/1.1 200 OK" gives 200; "HTTP/1.1 2000" gives -1.
  char after = digits[3];
  if (after != ' ' && after != '\r' && after != '\n' && after != '\0') return -1;
  return status;
}

int i4_prefix_icmp(const char* a, const char* b, int n) {
  for (int i = 0; i < n; ++i) {
    int ca = i4_toupper(static_cast<unsigned char>(a[i]));
    int cb = i4_toupper(static_cast<unsigned char>(b[i]));
    if (ca != cb) return ca < cb ? -1 : 1;
    // Both texts ended together at this position, so they are equal.
    if (ca == 0) return 0;
  }
  return 0;
}

// ---- i4_proxy_sock ----

i4_proxy_sock::i4_proxy_sock(i4_tcpip_sock* connected, int start_state, bool bind,
                             i4_address* target, const char* user_name, const char* password)
    : i4_tcpip_sock(connected ? connected->release_descriptor() : -1, I4_SOCKET_STREAM),
      bind_(bind),
      user_name_(user_name),
      password_(password),
      state_(start_state) {
  // The wrapper no longer holds the descriptor, so deleting it does not close the one taken over.
  delete connected;
  reply_[0] = 0;
  if (target) {
    i4_address* c = target->copy();
    // A target that is not a TCP address is dropped, and the send handlers then finish without
    // sending anything.
    target_ = dynamic_cast<i4_tcpip_address*>(c);
    if (!target_) delete c;
  }
}

i4_proxy_sock::~i4_proxy_sock() {
  delete target_;
}

int i4_proxy_sock::read(void* buffer, int n) {
  // Until the handshake completes, proxy replies are never handed out as data; the caller sees 0.
  return state_ == I4_PROXY_CONNECTED ? i4_tcpip_sock::read(buffer, n) : 0;
}

int i4_proxy_sock::write(const void* buffer, int n) {
  return state_ == I4_PROXY_CONNECTED ? i4_tcpip_sock::write(buffer, n) : 0;
}

void i4_proxy_sock::set_state(int state, i4_progress* progress) {
  state_ = state;
  // Each state starts gathering from an empty buffer.
  reply_length_ = 0;
  reply_[0] = 0;
  if (!progress) return;
  if (state == I4_PROXY_SOCKS4_SEND || state == I4_PROXY_SOCKS5_OFFER ||
      state == I4_PROXY_SOCKS5_METHOD) {
    progress->status("Connecting to ");
  } else if (state == I4_PROXY_SOCKS4_REPLY || state == I4_PROXY_SOCKS5_REPLY) {
    i4_string text;
    text.format("Connecting to %I", static_cast<i4_printable*>(target_));
    progress->status(text.c_str());
  } else {
    progress->status("SOCKS proxy connection");
  }
}

int i4_proxy_sock::time_left(int ms) const {
  // Example: with ms=500 and 200 ms gone, 300 is left; after 600 ms it is 0, so the next poll
  // returns at once. A result of -1 means no limit.
  if (ms < 1) return -1;
  int64_t left = ms - (nowMs() - wait_start_ms_);
  return left < 0 ? 0 : static_cast<int>(left);
}

int i4_proxy_sock::step_wait(int flag, int ms, i4_progress* progress) {
  return i4_tcpip_sock::wait(flag, time_left(ms), progress);
}

i4_proxy_sock::Io i4_proxy_sock::send_all(const uint8_t* data, int n, int ms,
                                          i4_progress* progress) {
  int sent = 0;
  while (sent < n) {
    int r = step_wait(I4_SOCKET_WRITE, ms, progress);
    if (r & I4_SOCKET_ERROR) return Io::kFailed;
    if (!(r & I4_SOCKET_WRITE)) return Io::kTimedOut;
    int w = i4_tcpip_sock::write(data + sent, n - sent);
    if (w < 0) return Io::kFailed;
    // write returns 0 on a full buffer or EINTR; the loop retries until the time is used up.
    if (w == 0 && time_left(ms) == 0) return Io::kTimedOut;
    sent += w;
  }
  return Io::kDone;
}

template <class Check>
i4_proxy_sock::Io i4_proxy_sock::gather(int need, int ms, i4_progress* progress, Check check) {
  // reply_length_ survives a timed-out return, so the next wait in the same state resumes the
  // partial reply.
  while (reply_length_ < need) {
    int r = step_wait(I4_SOCKET_READ, ms, progress);
    // A socket closed meanwhile can never deliver: waiting on would spin (a bind wait without a
    // limit never times out).
    if (!(r & I4_SOCKET_READ))
      return (r & I4_SOCKET_ERROR) || is_closed() ? Io::kFailed : Io::kTimedOut;
    // Asks only for the missing count, so no byte after the reply is taken from the socket.
    int got = i4_tcpip_sock::read(reply_ + reply_length_, need - reply_length_);
    if (got < 0) return Io::kFailed;
    if (got == 0) {
      if (time_left(ms) == 0) return Io::kTimedOut;
      continue;
    }
    reply_length_ += got;
    // check sees the partial reply; the lambdas accept while too few bytes have come to judge.
    if (!check(reinterpret_cast<const uint8_t*>(reply_), reply_length_)) return Io::kFailed;
  }
  return Io::kDone;
}

int i4_proxy_sock::wait(int flags, int ms, i4_progress* progress) {
  // Every step run by this call shares the time measured from here.
  wait_start_ms_ = nowMs();
  for (;;) {
    bool done = false;
    int result = 0;
    // A handler that returns without setting done has changed the state, and the loop runs the
    // next one.
    switch (state_) {
      case I4_PROXY_HTTP_SEND:
        result = http_send(flags, ms, progress, &done);
        break;
      case I4_PROXY_HTTP_REPLY:
        result = http_reply(flags, ms, progress, &done);
        break;
      case I4_PROXY_SOCKS4_SEND:
        result = socks4_send(flags, ms, progress, &done);
        break;
      case I4_PROXY_SOCKS4_REPLY:
        result = socks4_reply(flags, ms, progress, &done, false);
        break;
      case I4_PROXY_SOCKS4_BOUND:
        result = socks4_reply(flags, ms, progress, &done, true);
        break;
      case I4_PROXY_SOCKS5_OFFER:
        result = socks5_offer(flags, ms, progress, &done);
        break;
      case I4_PROXY_SOCKS5_METHOD:
        result = socks5_method(flags, ms, progress, &done);
        break;
      case I4_PROXY_SOCKS5_AUTH:
        result = socks5_auth(flags, ms, progress, &done);
        break;
      case I4_PROXY_SOCKS5_SEND:
        result = socks5_send(flags, ms, progress, &done);
        break;
      case I4_PROXY_SOCKS5_REPLY:
        result = socks5_reply(flags, ms, progress, &done, false);
        break;
      case I4_PROXY_SOCKS5_BOUND:
        result = socks5_reply(flags, ms, progress, &done, true);
        break;
      case I4_PROXY_ACCEPTABLE:
        // The connection waits for accept_bound; report it as readable without looping.
        return flags & I4_SOCKET_READ;
      case I4_PROXY_FAILED:
        return flags & I4_SOCKET_ERROR;
      case I4_PROXY_CONNECTED:
        return i4_tcpip_sock::wait(flags, time_left(ms), progress);
      default:
        // An unknown state becomes FAILED, which the next turn of the loop reports as an error.
        set_state(I4_PROXY_FAILED, progress);
        break;
    }
    if (done) return result;
  }
}

int i4_proxy_sock::http_send(int flags, int ms, i4_progress* progress, bool* done) {
  (void)flags;
  // Writability here is the first sign that the underlying connect to the proxy has completed.
  int r = step_wait(I4_SOCKET_WRITE, ms, progress);
  if ((r & I4_SOCKET_ERROR) || !(r & I4_SOCKET_WRITE)) {
    set_state(I4_PROXY_FAILED, progress);
    return 0;
  }
  if (!target_) {
    *done = true;
    return 0;
  }
  const char* name = target_->host_name();
  // The name is capped at kMaxHostName bytes and must be printable, since it goes into the Host
  // header.
  if (name && (i4_strlen(name) > kMaxHostName || !printableHostName(name))) {
    set_state(I4_PROXY_FAILED, progress);
    return 0;
  }
  // Grows as needed, so neither a long name nor long credentials are cut off.
  i4_ram_file_class request(nullptr, 0, 256);
  request.printf("CONNECT %I", static_cast<i4_printable*>(target_));
  request.printf(kHttpHeaderTail, target_->get_port(), name ? name : "");
  if (!isEmptyString(user_name_)) {
    i4_ram_file_class credentials(nullptr, 0, 256);
    // Basic authentication encodes "user:password".
    credentials.printf("%s:%s", user_name_.c_str(), password_.c_str());
    request.printf("Proxy-authorization: Basic ");
    i4_base64_encode(&request, static_cast<const uint8_t*>(credentials.get_data()),
                     static_cast<int>(credentials.size()));
    request.printf("\r\n");
    // The encoded secret does not stay behind in freed memory.
    if (credentials.get_data()) std::memset(credentials.get_data(), 0, credentials.capacity());
    i4_free(credentials.get_data());
  }
  request.printf("\r\n");
  Io io = send_all(static_cast<const uint8_t*>(request.get_data()),
                   static_cast<int>(request.size()), ms, progress);
  i4_free(request.get_data());
  // The reply step starts only once the whole request has gone out.
  set_state(io == Io::kDone ? I4_PROXY_HTTP_REPLY : I4_PROXY_FAILED, progress);
  return 0;
}

int i4_proxy_sock::http_reply(int flags, int ms, i4_progress* progress, bool* done) {
  (void)flags;
  (void)done;
  // One byte at a time, so that bytes after the empty line stay in the socket for the caller.
  while (!i4_http_header_complete(reply_)) {
    // One byte is kept for the terminator, so 1023 bytes without an empty line fail the handshake.
    if (reply_length_ >= kReplyBufferSize - 1) {
      set_state(I4_PROXY_FAILED, progress);
      return 0;
    }
    int r = step_wait(I4_SOCKET_READ, ms, progress);
    if (!(r & I4_SOCKET_READ)) {
      set_state(I4_PROXY_FAILED, progress);
      return 0;
    }
    // Reads a single byte per turn, so nothing past the header's empty line is taken from the
    // socket.
    int got = i4_tcpip_sock::read(reply_ + reply_length_, 1);
    if (got < 0 || (got == 0 && time_left(ms) == 0)) {
      set_state(I4_PROXY_FAILED, progress);
      return 0;
    }
    reply_length_ += got;
    reply_[reply_length_] = 0;
  }
  // Only status 200 connects; a 407 from the proxy, for example, fails.
  set_state(i4_http_status(reply_) == 200 ? I4_PROXY_CONNECTED : I4_PROXY_FAILED, progress);
  return 0;
}

int i4_proxy_sock::socks4_send(int flags, int ms, i4_progress* progress, bool* done) {
  (void)flags;
  if (!target_) {
    *done = true;
    return 0;
  }
  int r = step_wait(I4_SOCKET_WRITE, ms, progress);
  const char* name = target_->host_name();
  int name_length = i4_strlen(name);
  if ((r & I4_SOCKET_ERROR) || !(r & I4_SOCKET_WRITE) || name_length > kMaxHostName) {
    set_state(I4_PROXY_FAILED, progress);
    return 0;
  }
  // Nine fixed bytes, then the name and its terminator.
  uint8_t request[10 + kMaxHostName];
  const sockaddr_in& a = target_->socket_address();
  // bind_port_ is kept in host order and converted here; sin_port is already in network order.
  uint16_t port = bind_ ? htons(bind_port_) : a.sin_port;
  request[0] = 4;
  // Command 1 is connect and 2 is bind.
  request[1] = bind_ ? 2 : 1;
  std::memcpy(request + 2, &port, 2);
  if (name) {
    // SOCKS4a: an address of 0.0.0.x asks the proxy to resolve the name that follows the user id.
    const uint8_t marker[4] = {0, 0, 0, 1};
    std::memcpy(request + 4, marker, 4);
  } else {
    std::memcpy(request + 4, &a.sin_addr.s_addr, 4);
  }
  // An empty user id, terminated by this zero.
  request[8] = 0;
  int n = 9;
  if (name) {
    // Copies the name's terminating zero as well.
    std::memcpy(request + 9, name, static_cast<size_t>(name_length) + 1);
    n += name_length + 1;
  }
  Io io = send_all(request, n, ms, progress);
  set_state(io == Io::kDone ? I4_PROXY_SOCKS4_REPLY : I4_PROXY_FAILED, progress);
  return 0;
}

int i4_proxy_sock::socks4_reply(int flags, int ms, i4_progress* progress, bool* done, bool second) {
  // An 8-byte reply: version 0 (4 is also accepted), then status 90 for granted; any other status
  // fails as soon as byte 1 arrives.
  Io io = gather(8, ms, progress, [](const uint8_t* b, int n) {
    if (n >= 1 && b[0] != 0 && b[0] != 4) return false;
    return n < 2 || b[1] == 90;
  });
  // The bind's second reply may take long; a time-out only ends this wait with no flags and keeps
  // the state and any partial reply.
  if (io == Io::kTimedOut && second) {
    // Still waiting for the proxy to report an incoming connection.
    *done = true;
    return 0;
  }
  if (io != Io::kDone) {
    set_state(I4_PROXY_FAILED, progress);
    return 0;
  }
  const uint8_t* b = reinterpret_cast<const uint8_t*>(reply_);
  // Bytes 2–3 hold the port and bytes 4–7 the IPv4 address.
  store_reported(b + 4, b + 2);
  *done = true;
  if (second) {
    set_state(I4_PROXY_ACCEPTABLE, progress);
    return flags & I4_SOCKET_READ;
  }
  // A bind waits next for the second reply, which reports the incoming connection.
  set_state(bind_ ? I4_PROXY_SOCKS4_BOUND : I4_PROXY_CONNECTED, progress);
  return flags & I4_SOCKET_WRITE;
}

int i4_proxy_sock::socks5_offer(int flags, int ms, i4_progress* progress, bool* done) {
  (void)flags;
  (void)done;
  int r = step_wait(I4_SOCKET_WRITE, ms, progress);
  if ((r & I4_SOCKET_ERROR) || !(r & I4_SOCKET_WRITE)) {
    set_state(I4_PROXY_FAILED, progress);
    return 0;
  }
  // Version 5, two methods: none and user name/password.
  const uint8_t offer[4] = {5, 2, 0, 2};
  Io io = send_all(offer, 4, ms, progress);
  set_state(io == Io::kDone ? I4_PROXY_SOCKS5_METHOD : I4_PROXY_FAILED, progress);
  return 0;
}

int i4_proxy_sock::socks5_method(int flags, int ms, i4_progress* progress, bool* done) {
  // The proxy picks method 0 (none) or 2 (user name/password); any other answer, such as 0xFF,
  // fails.
  Io io = gather(2, ms, progress, [](const uint8_t* b, int n) {
    if (n >= 1 && b[0] != 5) return false;
    return n < 2 || b[1] == 0 || b[1] == 2;
  });
  if (io != Io::kDone) {
    set_state(I4_PROXY_FAILED, progress);
    return 0;
  }
  if (reply_[1] == 0) {
    set_state(I4_PROXY_SOCKS5_SEND, progress);
    return 0;
  }
  int user_length = i4_strlen(user_name_.c_str());
  int password_length = i4_strlen(password_.c_str());
  // Method 2 needs a non-empty user name.
  if (user_length == 0 || !password_.c_str()) {
    set_state(I4_PROXY_FAILED, progress);
    return 0;
  }
  if (user_length > kMaxCredential || password_length > kMaxCredential) {
    set_state(I4_PROXY_FAILED, progress);
    *done = true;
    return flags & I4_SOCKET_ERROR;
  }
  // Version byte, two length bytes and up to kMaxCredential bytes for each text.
  uint8_t request[3 + 2 * kMaxCredential];
  int n = 0;
  // Version 1 of the user name/password sub-negotiation.
  request[n++] = 1;
  request[n++] = static_cast<uint8_t>(user_length);
  std::memcpy(request + n, user_name_.c_str(), static_cast<size_t>(user_length));
  n += user_length;
  request[n++] = static_cast<uint8_t>(password_length);
  std::memcpy(request + n, password_.c_str(), static_cast<size_t>(password_length));
  n += password_length;
  io = send_all(request, n, ms, progress);
  // Wipes the credentials from the stack copy once they are sent.
  std::memset(request, 0, sizeof request);
  set_state(io == Io::kDone ? I4_PROXY_SOCKS5_AUTH : I4_PROXY_FAILED, progress);
  return 0;
}

int i4_proxy_sock::socks5_auth(int flags, int ms, i4_progress* progress, bool* done) {
  (void)flags;
  (void)done;
  Io io = gather(2, ms, progress, [](const uint8_t* b, int n) {
    if (n >= 1 && b[0] != 1) return false;
    // Status 0 means the credentials were accepted.
    return n < 2 || b[1] == 0;
  });
  set_state(io == Io::kDone ? I4_PROXY_SOCKS5_SEND : I4_PROXY_FAILED, progress);
  return 0;
}

int i4_proxy_sock::socks5_send(int flags, int ms, i4_progress* progress, bool* done) {
  (void)flags;
  if (!target_) {
    *done = true;
    return 0;
  }
  const char* name = target_->host_name();
  int name_length = i4_strlen(name);
  if (name_length > kMaxHostName) {
    set_state(I4_PROXY_FAILED, progress);
    return 0;
  }
  // Four header bytes, a length byte, the name and two port bytes; the IPv4 form needs only 10 and
  // fits as well.
  uint8_t request[7 + kMaxHostName];
  const sockaddr_in& a = target_->socket_address();
  uint16_t port = bind_ ? htons(bind_port_) : a.sin_port;
  int n = 0;
  request[n++] = 5;
  request[n++] = bind_ ? 2 : 1;
  // Reserved byte, always zero.
  request[n++] = 0;
  if (name) {
    // Address type 3: a length-prefixed domain name for the proxy to resolve.
    request[n++] = 3;
    request[n++] = static_cast<uint8_t>(name_length);
    std::memcpy(request + n, name, static_cast<size_t>(name_length));
    n += name_length;
  } else {
    // Address type 1: four IPv4 bytes.
    request[n++] = 1;
    std::memcpy(request + n, &a.sin_addr.s_addr, 4);
    n += 4;
  }
  std::memcpy(request + n, &port, 2);
  n += 2;
  Io io = send_all(request, n, ms, progress);
  set_state(io == Io::kDone ? I4_PROXY_SOCKS5_REPLY : I4_PROXY_FAILED, progress);
  return 0;
}

int i4_proxy_sock::socks5_reply(int flags, int ms, i4_progress* progress, bool* done, bool second) {
  // Only IPv4 replies (address type 1), which are exactly 10 bytes, are accepted.
  Io io = gather(10, ms, progress, [](const uint8_t* b, int n) {
    // Byte 0 is the version, byte 1 the reply code (0 is success), byte 3 the address type; bytes
    // 4–7 hold the address and 8–9 the port.
    if (n >= 1 && b[0] != 5) return false;
    if (n >= 2 && b[1] != 0) return false;
    return n < 4 || b[3] == 1;
  });
  if (io != Io::kDone) {
    set_state(I4_PROXY_FAILED, progress);
    return 0;
  }
  const uint8_t* b = reinterpret_cast<const uint8_t*>(reply_);
  store_reported(b + 4, b + 8);
  *done = true;
  if (second) {
    set_state(I4_PROXY_ACCEPTABLE, progress);
    return flags & I4_SOCKET_READ;
  }
  set_state(bind_ ? I4_PROXY_SOCKS5_BOUND : I4_PROXY_CONNECTED, progress);
  return flags & I4_SOCKET_WRITE;
}

void i4_proxy_sock::store_reported(const uint8_t* ip, const uint8_t* port) {
  if (!target_) return;
  // Starts from the target's own socket address, so only the address and port change.
  sockaddr_in a = target_->socket_address();
  std::memcpy(&a.sin_addr.s_addr, ip, 4);
  std::memcpy(&a.sin_port, port, 2);
  target_->set_socket_address(a);
}

bool i4_proxy_sock::accept_bound(i4_socket** out, i4_address** address) {
  *out = nullptr;
  if (address) *address = nullptr;
  // Only a bind handshake with a target ever reaches state 12; anything else would wait for ever.
  if (!bind_ || !target_) return false;
  // ms=0 means no limit, so each call waits until the state moves on.
  while (state_ != I4_PROXY_ACCEPTABLE && state_ != I4_PROXY_FAILED && state_ != I4_PROXY_CONNECTED)
    wait(I4_SOCKET_READ, 0);
  if (state_ != I4_PROXY_ACCEPTABLE) return false;
  // The descriptor moves to the new socket, so closing this one cannot close the accepted
  // connection.
  int fd = release_descriptor();
  auto* sock = new i4_tcpip_sock(fd, I4_SOCKET_STREAM);
  sock->set_blocking(true);
  *out = sock;
  if (address) *address = target_->copy();
  // Marked FAILED, so later waits report an error and read and write return 0.
  set_state(I4_PROXY_FAILED, nullptr);
  return true;
}

i4_address* i4_proxy_sock::bound_address() {
  // Returns null when no usable target was given; otherwise the caller owns the copy.
  return target_ ? target_->copy() : nullptr;
}
