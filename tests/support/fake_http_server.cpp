/*
 * Serves files over HTTP to tests. A loopback listener calls answer for each accepted connection.
 * answer reads the request header, takes the path from a GET request line, records the header and
 * replies with the served bytes or a 404. It does all of this under the mutex of a shared state
 * that serve and requests also lock.
 */
#include "support/fake_http_server.h"

#include "support/loopback.h"
#include "support/temp_dir.h"

namespace testsupport {

FakeHttpServer::FakeHttpServer()
    : shared_(std::make_shared<Shared>()),
      server_(
          std::make_unique<LoopbackServer>([shared = shared_](int fd) { answer(*shared, fd); })) {}

FakeHttpServer::~FakeHttpServer() = default;

uint16_t FakeHttpServer::port() const {
  return server_->port();
}

std::string FakeHttpServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port()) + path;
}

void FakeHttpServer::serve(const std::string& path, std::string body) {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  shared_->files[path] = std::move(body);
}

std::vector<std::string> FakeHttpServer::requests() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->requests;
}

bool FakeHttpServer::waitForRequests(size_t count, std::chrono::milliseconds timeout) const {
  // Checks a fresh copy of the request list until at least count headers have been recorded or the
  // time-out passes.
  return waitFor([&] { return requests().size() >= count; }, timeout);
}

void FakeHttpServer::answer(Shared& shared, int fd) {
  std::string header;
  if (!recvHeaderFd(fd, &header)) return;
  // Request line: GET <path> HTTP/1.x
  std::string path;
  // A request that is not a GET keeps an empty path but is still recorded. For example, "GET
  // /a.bin HTTP/1.0" gives the path "/a.bin".
  if (header.compare(0, 4, "GET ") == 0) {
    size_t end = header.find(' ', 4);
    if (end != std::string::npos) path = header.substr(4, end - 4);
  }
  std::string reply;
  {
    std::lock_guard<std::mutex> lock(shared.mutex);
    // Recorded even when the path is unknown, so tests can see requests that were answered with
    // 404.
    shared.requests.push_back(header);
    auto it = shared.files.find(path);
    if (it == shared.files.end()) {
      reply = "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n";
    } else {
      reply = "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
              std::to_string(it->second.size()) + "\r\n\r\n" + it->second;
    }
  }
  // Sent outside the lock, so a slow reader holds up neither serve nor requests.
  sendAllFd(fd, reply);
}

}  // namespace testsupport
