/*
 * Provides blocking socket helpers bounded by a deadline, and a threaded loopback server with an
 * echo variant and a scripted variant. Both variants pass their per-connection handler to
 * LoopbackServer. That base runs one acceptor thread, and the acceptor starts a worker thread for
 * each accepted descriptor. The accepted descriptors and the workers are recorded under one mutex
 * so that the destructor can wake, join and close all of them. Separate helpers build a
 * non-blocking socket pair and pump bytes across it, and FullListener fills a listener's accept
 * queue so that a connect to its port stays pending.
 */
#include "support/loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <vector>

#include "support/temp_dir.h"

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

// Waits until fd is readable or the deadline passes.
bool waitReadable(int fd, Clock::time_point deadline) {
  for (;;) {
    // The time left is recomputed on each pass, so an EINTR retry waits only for what remains. A
    // remaining time of 0 ms counts as expired rather than becoming a non-blocking poll.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

}  // namespace

bool sendAllFd(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE that
    // would kill the test process.
    ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool recvExactFd(int fd, size_t n, std::string* out, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (out->size() < n) {
    if (!waitReadable(fd, deadline)) return false;
    char buf[4096];
    // No read asks for more than the missing count, so bytes that belong to a later step stay in
    // the socket.
    size_t want = std::min(sizeof buf, n - out->size());
    ssize_t r = recv(fd, buf, want, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    out->append(buf, static_cast<size_t>(r));
  }
  return true;
}

bool recvHeaderFd(int fd, std::string* out, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (out->size() < 65536) {
    if (out->size() >= 4 && out->compare(out->size() - 4, 4, "\r\n\r\n") == 0) return true;
    if (out->size() >= 2 && out->compare(out->size() - 2, 2, "\n\n") == 0) return true;
    if (!waitReadable(fd, deadline)) return false;
    char c;
    // Reading one byte at a time stops exactly at the blank line, so the body that follows the
    // header is left for the next reader.
    ssize_t r = recv(fd, &c, 1, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    out->push_back(c);
  }
  return false;
}

HeldPort::HeldPort() {
  // Not handed on to child processes: the port is theirs to bind, not to hold.
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  // On every address: a port taken on 127.0.0.1 alone may be in use on another address of the
  // machine (an outgoing connection of another program), and a door listens on all of them.
  sockaddr_in a = loopbackAddress(0);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t len = sizeof a;
  if (fd_ < 0 || setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd_ >= 0) close(fd_);
    throw std::runtime_error("cannot bind a loopback port");
  }
  // The port was bound as 0, so getsockname reports the one the system picked.
  port_ = ntohs(a.sin_port);
}

HeldPort::~HeldPort() {
  close(fd_);
}

bool waitForPort(uint16_t port, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopbackAddress(port);
    // Each attempt uses a fresh socket because a failed connect leaves the socket unusable.
    // Attempts repeat every 20 ms until the deadline.
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

LoopbackServer::LoopbackServer(Handler handler, uint16_t port) : handler_(std::move(handler)) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  // This lets the listener take a port held by HeldPort, or one still in TIME_WAIT from an earlier
  // test.
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = loopbackAddress(port);
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(listen_fd_, 64) != 0) {
    close(listen_fd_);
    throw std::runtime_error("LoopbackServer: cannot listen");
  }
  socklen_t len = sizeof a;
  // When the port given is 0, this is where the ephemeral port is learned.
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // The acceptor starts last, after listen_fd_ and port_ are set, because it reads both.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

LoopbackServer::~LoopbackServer() {
  // stopping_ is set before the shutdown so that the failing accept is read as a stop and not as
  // an error.
  stopping_ = true;
  shutdown(listen_fd_, SHUT_RDWR);
  // The listening descriptor is closed only after the join, so its number cannot be reused while
  // accept may still be using it.
  acceptor_.join();
  close(listen_fd_);
  {
    // Wake handlers blocked on a client that never closes.
    std::lock_guard<std::mutex> lock(mutex_);
    for (int fd : client_fds_) shutdown(fd, SHUT_RDWR);
  }
  // Workers are joined before their descriptors are closed, because a worker may still be reading
  // or writing on its descriptor.
  for (auto& t : workers_) t.join();
  for (int fd : client_fds_) close(fd);
}

void LoopbackServer::acceptLoop() {
  for (;;) {
    int fd = accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) {
      if (stopping_) return;
      // EINTR and ECONNABORTED are transient and are retried; any other error ends accepting.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    ++accepted_;
    // The lock is held across the stopping_ check and the push. A connection accepted during
    // shutdown is therefore either closed here or is in client_fds_ when the destructor's shutdown
    // pass runs.
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) {
      close(fd);
      return;
    }
    client_fds_.push_back(fd);
    workers_.emplace_back([this, fd] {
      handler_(fd);
      // The destructor may still shut this descriptor down; keep it open until then so the number
      // is not reused under it.
      shutdown(fd, SHUT_RDWR);
    });
  }
}

EchoServer::EchoServer()
    : LoopbackServer([](int fd) {
        char buf[4096];
        for (;;) {
          ssize_t n = recv(fd, buf, sizeof buf, 0);
          if (n < 0 && errno == EINTR) continue;
          // The loop ends on close, on a read error, or on a send that fails.
          if (n <= 0 || !sendAllFd(fd, std::string(buf, static_cast<size_t>(n)))) return;
        }
      }) {}

ScriptedPeer::ScriptedPeer(std::vector<ScriptStep> steps)
    : ScriptedPeer(FromShared{}, [&steps] {
        auto shared = std::make_shared<Shared>();
        shared->steps = std::move(steps);
        return shared;
      }()) {}

ScriptedPeer::ScriptedPeer(FromShared, std::shared_ptr<Shared> shared)
    : LoopbackServer([shared](int fd) { play(*shared, fd); }), shared_(std::move(shared)) {}

std::string ScriptedPeer::received() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->received;
}

void ScriptedPeer::play(Shared& shared, int fd) {
  std::string got;
  auto record = [&] {
    std::lock_guard<std::mutex> lock(shared.mutex);
    // What the peer has received is stored after every step, including a step that fails, so a
    // test can see partial input from an aborted exchange.
    shared.received = got;
  };
  for (const ScriptStep& step : shared.steps) {
    std::string part;
    bool ok = step.header ? recvHeaderFd(fd, &part) : recvExactFd(fd, step.expect, &part);
    got += part;
    record();
    if (!ok) return;
    if (step.pause_ms) std::this_thread::sleep_for(std::chrono::milliseconds(step.pause_ms));
    if (!step.reply.empty() && !sendAllFd(fd, step.reply)) return;
    if (step.close_after) return;
  }
  // Once the script ends without a step closing the connection, the rest of the connection is
  // echoed back.
  char buf[4096];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || !sendAllFd(fd, std::string(buf, static_cast<size_t>(n)))) return;
  }
}

std::string bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s.push_back(static_cast<char>(v));
  return s;
}

sockaddr_in loopbackAddress(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

bool loopbackSocketPair(int* writer, int* reader) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = loopbackAddress(0);
  socklen_t n = sizeof a;
  // Each call in the chain runs only if the previous one succeeded. On any failure both outputs
  // end up -1, except a writer whose connect failed.
  bool ok = listener >= 0 && ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &n) == 0 &&
            ::listen(listener, 1) == 0;
  *writer = ok ? ::socket(AF_INET, SOCK_STREAM, 0) : -1;
  ok = ok && *writer >= 0 && ::connect(*writer, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  *reader = ok ? ::accept(listener, nullptr, nullptr) : -1;
  // The listener is closed because only one connection is needed and the accepted socket outlives
  // it.
  if (listener >= 0) ::close(listener);
  if (*reader < 0) return false;
  ::fcntl(*writer, F_SETFL, O_NONBLOCK);
  ::fcntl(*reader, F_SETFL, O_NONBLOCK);
  return true;
}

int64_t copyBetween(int writer, int reader, int64_t total, size_t chunk) {
  // The send buffer is a constant pattern, and offset wraps around it. For example, with chunk
  // 1000 and 600 bytes already sent, the next send offers at most the remaining 400 bytes of the
  // buffer.
  std::vector<uint8_t> out(chunk, 0x5A);
  std::vector<uint8_t> in(64 * 1024);
  int64_t sent = 0, received = 0;
  size_t offset = 0;
  while (received < total) {
    pollfd fds[2] = {{writer, POLLOUT, 0}, {reader, POLLIN, 0}};
    // The 100 ms poll timeout keeps the loop turning even when neither side is ready.
    if (::poll(fds, 2, 100) < 0 && errno != EINTR) break;
    if (sent < total && (fds[0].revents & POLLOUT)) {
      size_t want = static_cast<size_t>(std::min<int64_t>(out.size() - offset, total - sent));
      ssize_t w = ::send(writer, out.data() + offset, want, MSG_NOSIGNAL);
      if (w > 0) {
        sent += w;
        offset = (offset + static_cast<size_t>(w)) % out.size();
      }
    }
    if (fds[1].revents & POLLIN) {
      ssize_t r = ::recv(reader, in.data(), in.size(), 0);
      if (r > 0) received += r;
      // A zero-byte read means the writer side closed, and the function returns fewer bytes than
      // total.
      if (r == 0) break;
    }
  }
  return received;
}

FullListener::FullListener() {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = loopbackAddress(0);
  socklen_t n = sizeof a;
  // A backlog of 0 makes the accept queue fill after very few connects.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 0) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
    throw std::runtime_error("full listener: cannot listen");
  }
  port_ = ntohs(a.sin_port);
  // The connects are non-blocking, so they return at once with their handshakes pending. They stay
  // open as fillers until the destructor closes them.
  for (int i = 0; i < 4; ++i) {
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    (void)::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers_.push_back(c);
  }
  if (!waitFor([&] { return full(); }, std::chrono::milliseconds(5000))) {
    throw std::runtime_error("full listener: the accept queue did not fill");
  }
}

bool FullListener::full() const {
  tcp_info info{};
  socklen_t n = sizeof info;
  // For a listening socket, Linux reports the queue length in tcpi_unacked and the limit in
  // tcpi_sacked. With a backlog of 0, one queued connection already gives 1 > 0.
  return ::getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &n) == 0 &&
         info.tcpi_unacked > info.tcpi_sacked;
}

FullListener::~FullListener() {
  for (int c : fillers_) ::close(c);
  ::close(fd_);
}

}  // namespace testsupport
