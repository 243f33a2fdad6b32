#pragma once
// A small HTTP/1.0 file server on 127.0.0.1 (ephemeral port) for tests that fetch a file by URL:
// it serves the bytes given for a path with status 200 and a Content-Length, answers 404 for any
// other path, and records every request header it read.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace testsupport {

class LoopbackServer;

class FakeHttpServer {
 public:
  FakeHttpServer();
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  uint16_t port() const;
  // "http://127.0.0.1:<port>" followed by the path (which starts with '/').
  std::string url(const std::string& path) const;

  // Serves the bytes for GET of the path from now on.
  void serve(const std::string& path, std::string body);

  // Every request header read so far, whole (request line and header lines).
  std::vector<std::string> requests() const;
  bool waitForRequests(size_t count,
                       std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) const;

 private:
  struct Shared {
    std::mutex mutex;
    std::map<std::string, std::string> files;
    std::vector<std::string> requests;
  };
  static void answer(Shared& shared, int fd);

  // Made before the listener, which the handler threads reach through it.
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<LoopbackServer> server_;
};

}  // namespace testsupport
