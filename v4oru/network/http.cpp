#include "v4oru/network/http.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "v4oru/file/file_system.h"
#include "v4oru/file/replacement_file.h"
#include "v4oru/network/protocol.h"

namespace {

constexpr int kReadChunk = 16 * 1024;
// Native paths longer than this are refused.
constexpr int kMaxPathBytes = 4096;

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int msLeft(int64_t deadline) {
  int64_t left = deadline - nowMs();
  return left < 1 ? 0 : static_cast<int>(left);
}

// No blanks or control bytes: the text goes into a request line.
bool cleanText(const char* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(p[i]);
    if (c <= ' ' || c == 0x7F) return false;
  }
  return true;
}

// Status 200 and the Content-Length (-1 when absent); false for a malformed header.
bool parseHeader(const std::string& header, int* status, int64_t* content_length) {
  *content_length = -1;
  *status = i4_http_status(header.c_str());
  if (*status < 0) return false;
  size_t pos = header.find('\n');
  while (pos != std::string::npos && pos + 1 < header.size()) {
    const char* line = header.c_str() + pos + 1;
    if (i4_prefix_icmp(line, "Content-Length:", 15) == 0) {
      const char* v = line + 15;
      while (*v == ' ' || *v == '\t') ++v;
      if (*v < '0' || *v > '9') return false;
      int64_t value = 0;
      for (; *v >= '0' && *v <= '9'; ++v) {
        value = value * 10 + (*v - '0');
        if (value > (int64_t{1} << 40)) return false;
      }
      *content_length = value;
    }
    pos = header.find('\n', pos + 1);
  }
  return true;
}

}  // namespace

i4_HttpConnection::i4_HttpConnection(i4_protocol* protocol) : protocol_(protocol) {}

i4_HttpConnection::~i4_HttpConnection() {
  close();
}

bool i4_HttpConnection::parse_url(const char* url) {
  if (!url || i4_prefix_icmp(url, "http://", 7) != 0) return false;
  const char* host = url + 7;
  size_t host_length = std::strcspn(host, ":/");
  if (host_length == 0 || host_length > static_cast<size_t>(kMaxResolvableName) ||
      !cleanText(host, host_length))
    return false;
  const char* rest = host + host_length;
  int port = 80;
  if (*rest == ':') {
    ++rest;
    port = 0;
    int digits = 0;
    for (; *rest >= '0' && *rest <= '9' && digits < 6; ++rest, ++digits)
      port = port * 10 + (*rest - '0');
    if (digits == 0 || port < 1 || port > 65535) return false;
  }
  if (*rest && *rest != '/') return false;
  const char* path = *rest ? rest : "/";
  if (!cleanText(path, std::strlen(path))) return false;
  host_.assign_n(host, static_cast<int>(host_length));
  path_ = path;
  port_ = port;
  return true;
}

i4_socket* i4_HttpConnection::open_connection(i4_protocol* protocol, int64_t deadline) {
  std::unique_ptr<i4_address> address(protocol->resolve(host_.c_str()));
  if (!address) return nullptr;
  address->set_port(port_);
  std::unique_ptr<i4_socket> sock(protocol->connect(address.get(), I4_SOCKET_STREAM, false));
  if (!sock) return nullptr;
  int left = msLeft(deadline);
  // Through a proxy this wait also runs the handshake; only plain write readiness is a connection.
  if (left < 1 || sock->wait(I4_SOCKET_WRITE | I4_SOCKET_ERROR, left) != I4_SOCKET_WRITE)
    return nullptr;
  return sock.release();
}

int i4_HttpConnection::get_file(const char* url, const char* local_path) {
  if (!parse_url(url) || isEmptyString(local_path)) return 1;
  char native[kMaxPathBytes];
  i4_native_path(local_path, native, sizeof native);
  if (std::strlen(native) + 16 >= sizeof native) return 1;
  std::string final_path = native;
  int64_t deadline = nowMs() + timeout_ms_;

  std::unique_ptr<i4_protocol> own;
  i4_protocol* protocol = protocol_;
  if (!protocol) {
    own.reset(i4_create_tcpip_protocol(nullptr));
    protocol = own.get();
  }
  std::unique_ptr<i4_socket> sock(open_connection(protocol, deadline));
  if (!sock) return 1;

  // Appended piece by piece: a text literal plus a temporary string trips a false -Wrestrict
  // warning of GCC 12 in optimised builds.
  std::string request = "GET ";
  request.append(path_.c_str()).append(" HTTP/1.0\r\nHost: ").append(host_.c_str());
  if (port_ != 80) request.append(":").append(std::to_string(port_));
  request.append("\r\nConnection: close\r\n\r\n");
  for (size_t sent = 0; sent < request.size();) {
    int left = msLeft(deadline);
    if (left < 1 || !(sock->wait(I4_SOCKET_WRITE, left) & I4_SOCKET_WRITE)) return 1;
    int n = sock->write(request.data() + sent, static_cast<int>(request.size() - sent));
    if (n < 0) return 1;
    sent += static_cast<size_t>(n);
  }

  i4_replacement_file file;
  bool opened = false;
  bool ok = false;
  std::string header;
  size_t header_length = 0;
  int64_t content_length = -1;
  int64_t body = 0;
  auto write_body = [&](const char* data, size_t n) {
    body += static_cast<int64_t>(n);
    if (body > max_body_bytes_ || (content_length >= 0 && body > content_length)) return false;
    return file.write(data, n);
  };

  char chunk[kReadChunk];
  for (;;) {
    int left = msLeft(deadline);
    if (left < 1) break;
    int ready = sock->wait(I4_SOCKET_READ, left);
    if (!(ready & I4_SOCKET_READ)) {
      if (ready & I4_SOCKET_ERROR) break;
      continue;  // the loop ends by the deadline
    }
    int n = sock->read(chunk, sizeof chunk);
    if (n == 0) continue;
    if (n < 0) {
      // The connection ended: the body is complete when its announced length came, or, without
      // one, when the server closed cleanly; a reset (the error flag) cuts a body short.
      ok = header_length > 0 &&
           (content_length >= 0 ? body == content_length : !(ready & I4_SOCKET_ERROR));
      break;
    }
    if (header_length == 0) {
      header.append(chunk, static_cast<size_t>(n));
      // The header is at most kMaxHeaderBytes plus one chunk, well within an int.
      size_t end = static_cast<size_t>(
          i4_http_header_length(header.data(), static_cast<int>(header.size())));
      if (end == 0) {
        if (header.size() > static_cast<size_t>(kMaxHeaderBytes)) break;
        continue;
      }
      header_length = end;
      int status = 0;
      if (!parseHeader(header.substr(0, end), &status, &content_length) || status != 200 ||
          content_length > max_body_bytes_)
        break;
      opened = file.open(final_path.c_str(), i4_file_secrecy::plain);
      if (!opened) break;
      if (!write_body(header.data() + end, header.size() - end)) break;
    } else if (!write_body(chunk, static_cast<size_t>(n))) {
      break;
    }
    if (content_length >= 0 && body == content_length) {
      ok = true;
      break;
    }
  }
  // An abandoned file removes its temporary name when it goes out of scope.
  if (ok) ok = opened && file.commit();
  return ok ? 0 : 1;
}
