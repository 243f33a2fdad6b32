#pragma once
// Loopback servers for network tests, written on raw POSIX sockets so that they cannot agree with
// a bug in the client's own socket layer: a listener that hands each accepted connection to a
// handler on its own thread, an echo server, and a scripted peer that plays a fixed exchange of
// bytes (the fake proxies are scripted peers).
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// Writes every byte (retrying short writes); false on error.
bool sendAllFd(int fd, const std::string& bytes);
// Reads exactly n bytes within the time-out; false on close, error or time-out (what came is in
// *out either way).
bool recvExactFd(int fd, size_t n, std::string* out,
                 std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
// Reads until a line "\r\n\r\n" (or "\n\n") ends a header; false on close, time-out or 64 KiB.
bool recvHeaderFd(int fd, std::string* out,
                  std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

// A port held for the test by a socket bound to it on every address that does not listen. While
// it lives no other socket on the machine is given the port (binds to port 0 and outgoing
// connects pass it by), so a connect to it is refused, and a listener that binds with
// SO_REUSEADDR (the client's doors, the proxies) can take it over, in this process or in one
// started later. A port found free and released instead can be taken by any socket opened
// meanwhile.
class HeldPort {
 public:
  HeldPort();
  ~HeldPort();
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};
// A listener on 127.0.0.1 whose accept queue is full: a connect to its port neither succeeds nor
// fails until its own time limit, so a dial to it stays under way.
class FullListener {
 public:
  FullListener();
  ~FullListener();
  FullListener(const FullListener&) = delete;
  FullListener& operator=(const FullListener&) = delete;
  // For a listener the system reports its accept queue's length and limit; past the limit it
  // drops every further greeting.
  bool full() const;
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::vector<int> fillers_;
};

// True once a TCP connect to 127.0.0.1:port succeeds.
bool waitForPort(uint16_t port,
                 std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

// Listens on 127.0.0.1 (an ephemeral port unless one is given) and runs the handler on a thread
// of its own for every accepted connection; the handler's descriptor is closed after it returns.
// The destructor stops accepting and joins every thread (handlers must end on their own, which
// they do once the client closes its end).
class LoopbackServer {
 public:
  using Handler = std::function<void(int fd)>;
  explicit LoopbackServer(Handler handler, uint16_t port = 0);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  uint16_t port() const { return port_; }
  int accepted() const { return accepted_.load(); }

 private:
  void acceptLoop();
  Handler handler_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::mutex mutex_;
  std::vector<std::thread> workers_;
  std::vector<int> client_fds_;
  std::thread acceptor_;
};

// Echoes every byte back until the client closes.
class EchoServer : public LoopbackServer {
 public:
  EchoServer();
};

// One step of a scripted exchange: read exactly `expect` bytes (recorded), or a whole header
// (`header`), then send `reply`, then optionally close the connection or pause.
struct ScriptStep {
  size_t expect = 0;
  bool header = false;
  std::string reply;
  int pause_ms = 0;  // before sending the reply
  bool close_after = false;
};

// Plays the script on every connection, recording what the client sent, then (unless a step
// closed it) echoes the rest of the connection so that tunnelled data can be checked.
class ScriptedPeer : public LoopbackServer {
 public:
  explicit ScriptedPeer(std::vector<ScriptStep> steps);
  // Bytes received during the script on the most recent connection.
  std::string received() const;

 private:
  // Made before the listener starts, so the handler threads never see it half-built.
  struct Shared {
    std::vector<ScriptStep> steps;
    std::mutex mutex;
    std::string received;
  };
  struct FromShared {};
  ScriptedPeer(FromShared, std::shared_ptr<Shared> shared);
  static void play(Shared& shared, int fd);
  std::shared_ptr<Shared> shared_;
};

// Builds a byte string from a list of values: bytes({0x05, 0x00}).
std::string bytes(std::initializer_list<int> values);

// 127.0.0.1 at the given port, ready for bind or connect.
sockaddr_in loopbackAddress(uint16_t port);

// A connected pair of non-blocking loopback sockets; false when one could not be made.
bool loopbackSocketPair(int* writer, int* reader);
// The plain reference of the transfer benchmarks: total bytes from writer to reader in chunks of
// chunk bytes, on this thread with one poll per round. Returns the bytes received.
int64_t copyBetween(int writer, int reader, int64_t total, size_t chunk);

}  // namespace testsupport
