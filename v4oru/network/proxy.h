#pragma once
// Outgoing TCP connections through a SOCKS4 (4a), SOCKS5 or HTTP CONNECT proxy. The proxy socket
// runs the proxy's handshake inside its wait, so a caller that starts a connect and then waits for
// write readiness needs no knowledge of proxies.
#include <cstdint>

#include "v4oru/network/socket.h"
#include "v4oru/string/string.h"

enum : int {
  I4_PROXY_NONE = 0,
  I4_PROXY_SOCKS4 = 1,
  I4_PROXY_SOCKS5 = 2,
  I4_PROXY_HTTP = 3,
};

class i4_proxy_settings {
 public:
  i4_proxy_settings() = default;
  ~i4_proxy_settings();
  i4_proxy_settings(const i4_proxy_settings&) = delete;
  i4_proxy_settings& operator=(const i4_proxy_settings&) = delete;

  // A deep copy (texts duplicated, cached address copied); the caller deletes it.
  i4_proxy_settings* copy() const;
  // A missing other equals a record of type 0; two records of type 0 are equal whatever else they
  // hold; otherwise type, port, host, user name and password must match (texts byte for byte, null
  // only equal to null). The cached address is not compared.
  bool operator==(const i4_proxy_settings* other) const;
  bool operator==(const i4_proxy_settings& other) const { return *this == &other; }

  // Replace the owned texts with copies (null allowed).
  void set_host(const char* text);
  void set_user_name(const char* text);
  void set_password(const char* text);
  // Replaces the cached proxy address (taking ownership).
  void set_address(i4_tcpip_address* address);

  int type = I4_PROXY_NONE;
  // Owned texts (i4_malloc); null when unset.
  char* host = nullptr;
  int port = 0;
  char* user_name = nullptr;
  char* password = nullptr;
  // The resolved proxy address, cached by the protocol on first use; owned.
  i4_tcpip_address* address = nullptr;
};

// A new record of type 0 (no proxy).
i4_proxy_settings* i4_new_proxy_settings();

// An address that carries only a host name (for the proxy to resolve) and a port. Its IPv4 part
// stays 0.0.0.0.
class i4_proxy_address : public i4_tcpip_address {
 public:
  i4_proxy_address(const i4_string& name, int port);
  i4_proxy_address(const char* name, int port);
  // The name, or the dotted form without one.
  void print(i4_file* file) override;
  // A new proxy address with the name duplicated and the socket address copied.
  i4_address* copy() override;
  bool print_name(i4_file* file) override;
};

// Handshake states.
enum : int {
  I4_PROXY_HTTP_SEND = 0,
  I4_PROXY_HTTP_REPLY = 2,
  I4_PROXY_SOCKS4_SEND = 3,
  I4_PROXY_SOCKS4_REPLY = 4,
  I4_PROXY_SOCKS4_BOUND = 5,
  I4_PROXY_SOCKS5_OFFER = 6,
  I4_PROXY_SOCKS5_METHOD = 7,
  I4_PROXY_SOCKS5_AUTH = 8,
  I4_PROXY_SOCKS5_SEND = 9,
  I4_PROXY_SOCKS5_REPLY = 10,
  I4_PROXY_SOCKS5_BOUND = 11,
  I4_PROXY_ACCEPTABLE = 12,
  I4_PROXY_FAILED = 13,
  I4_PROXY_CONNECTED = 14,
};

class i4_proxy_sock : public i4_tcpip_sock {
 public:
  // Reply buffer of the HTTP handshake (terminator included).
  static constexpr int kReplyBufferSize = 1024;
  // Host names in SOCKS requests carry a one-byte length.
  static constexpr int kMaxHostName = 255;
  // User name and password each carry a one-byte length in the SOCKS5 sub-negotiation.
  static constexpr int kMaxCredential = 255;

  // Takes over the descriptor of the connected socket (which is deleted) as a stream socket and
  // copies the target (null: none). The credentials are copied here, when the connection is made,
  // so a later change of the proxy settings cannot reach a running handshake.
  i4_proxy_sock(i4_tcpip_sock* connected, int start_state, bool bind, i4_address* target,
                const char* user_name, const char* password);
  ~i4_proxy_sock() override;

  // Only in state 14; 0 (nothing yet) before.
  int read(void* buffer, int n) override;
  int write(const void* buffer, int n) override;
  // Advances the handshake as far as it can within ms (below 1: no limit) and returns the ready
  // flags; once connected it is the plain socket's wait.
  int wait(int flags, int ms, i4_progress* progress = nullptr) override;

  // After a bind handshake: waits until a connection arrived (state 12) or the handshake failed.
  // On success *out is a new blocking stream socket with the connection and *address a copy of the
  // target; this socket is then failed and without a descriptor.
  virtual bool accept_bound(i4_socket** out, i4_address** address);
  // A copy of the target, which after a bind holds the address the proxy reported.
  virtual i4_address* bound_address();

  int state() const { return state_; }

 private:
  // Outcome of gathering or sending bytes within the time left.
  enum class Io { kDone, kFailed, kTimedOut };

  void set_state(int state, i4_progress* progress);
  int time_left(int ms) const;
  // Waits for the flag with the time left; the flags that came.
  int step_wait(int flag, int ms, i4_progress* progress);
  // Sends every byte within the time left.
  Io send_all(const uint8_t* data, int n, int ms, i4_progress* progress);
  // Reads until `need` bytes are in reply_ (reply_length_ counts them), calling check after each
  // read; check answers false for a reply that cannot become valid.
  template <class Check>
  Io gather(int need, int ms, i4_progress* progress, Check check);

  int http_send(int flags, int ms, i4_progress* progress, bool* done);
  int http_reply(int flags, int ms, i4_progress* progress, bool* done);
  int socks4_send(int flags, int ms, i4_progress* progress, bool* done);
  int socks4_reply(int flags, int ms, i4_progress* progress, bool* done, bool second);
  int socks5_offer(int flags, int ms, i4_progress* progress, bool* done);
  int socks5_method(int flags, int ms, i4_progress* progress, bool* done);
  int socks5_auth(int flags, int ms, i4_progress* progress, bool* done);
  int socks5_send(int flags, int ms, i4_progress* progress, bool* done);
  int socks5_reply(int flags, int ms, i4_progress* progress, bool* done, bool second);
  // Copies the reported address and port (network order) into the target.
  void store_reported(const uint8_t* ip, const uint8_t* port);

  char reply_[kReplyBufferSize];
  int reply_length_ = 0;
  bool bind_;
  i4_tcpip_address* target_ = nullptr;
  i4_string user_name_;
  i4_string password_;
  uint16_t bind_port_ = 0;
  int state_;
  // Start of the current wait (monotonic).
  int64_t wait_start_ms_ = 0;
};

// Base64 (RFC 4648, '=' padding) of n bytes into the file, four characters per three bytes.
void i4_base64_encode(i4_file* file, const uint8_t* bytes, int n);
// True when the text holds an empty line after a line end ("\r\n" or "\n" right after a '\n').
bool i4_http_header_complete(const char* text);
// The length of the header at the start of n bytes, its empty line included, or 0 while that line
// has not come; the same rule as i4_http_header_complete.
int i4_http_header_length(const char* text, int n);
// The status code of a reply's status line ("HTTP/x.y NNN ..."), or -1 when the first line is no
// such line: the code is looked for only up to the first line end, and is exactly three digits.
int i4_http_status(const char* text);
// Compares exactly n bytes of two texts without regard to ASCII case: -1, 0 or 1. Stops early
// where both texts end.
int i4_prefix_icmp(const char* a, const char* b, int n);
