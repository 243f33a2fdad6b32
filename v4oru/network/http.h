#pragma once
// Downloads one file over HTTP/1.0 (GET of an http:// URL), through the protocol's proxy when one
// is configured. Blocking, bounded in time and size; meant to run off the task thread.
#include <cstdint>

#include "v4oru/string/string.h"

class i4_protocol;
class i4_socket;

class i4_HttpConnection {
 public:
  // The whole download (connect, request, reply) ends within this time or fails.
  static constexpr int kTimeoutMs = 15000;
  // Bodies larger than this are refused.
  static constexpr int64_t kMaxBodyBytes = 4 * 1024 * 1024;
  // Reply headers longer than this are refused.
  static constexpr int kMaxHeaderBytes = 16 * 1024;

  // Connects through the given protocol, or through a direct one of its own when null.
  explicit i4_HttpConnection(i4_protocol* protocol = nullptr);
  ~i4_HttpConnection();
  i4_HttpConnection(const i4_HttpConnection&) = delete;
  i4_HttpConnection& operator=(const i4_HttpConnection&) = delete;

  // Fetches the URL into local_path: the body goes to a new, uniquely named temporary file beside
  // it (never through a planted link) and is synced and renamed into place only when complete.
  // Returns 0 on success and 1 on any failure (bad URL, no connection, a status other than 200, a
  // short or oversized body, the time-out), which leaves no file behind.
  int get_file(const char* url, const char* local_path);
  void close() {}

  // Per-instance limits, for callers that need tighter ones.
  void set_limits(int timeout_ms, int64_t max_body_bytes) {
    timeout_ms_ = timeout_ms;
    max_body_bytes_ = max_body_bytes;
  }

 private:
  // Splits an http:// URL into host_, port_ and path_; false for anything else.
  bool parse_url(const char* url);
  // Connects and completes the (proxy) handshake within the deadline; null on failure.
  i4_socket* open_connection(i4_protocol* protocol, int64_t deadline_ms);

  i4_protocol* protocol_;
  int port_ = 80;
  int timeout_ms_ = kTimeoutMs;
  int64_t max_body_bytes_ = kMaxBodyBytes;
  i4_string host_;
  i4_string path_;
};
