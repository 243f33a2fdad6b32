/*
 * Helpers that let a test drive a socket pool and act as the remote end with plain POSIX sockets.
 * One process-wide protocol holder is filled on demand. A gateway captures everything the code
 * prints while it is installed. runUntil steps the pool until a condition holds. The free
 * functions open, read and frame raw TCP and UDP traffic on 127.0.0.1.
 */
#include "support/pool_helpers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

#include "foundation/NetProtocolHolder.h"
#include "foundation/SocketPool.h"
#include "foundation/TaskThread.h"
#include "support/loopback.h"
#include "v4oru/network/address.h"
#include "v4oru/network/protocol.h"
#include "v4oru/network/socket.h"

namespace testsupport {

// A function-local static, built on first call and shared by every test in the process.
NetProtocolHolder& protocols() {
  static NetProtocolHolder holder;
  return holder;
}

void installPlainProtocol() {
  // Installs only into an empty holder, so repeated calls keep the first protocol.
  if (!protocols().get()) protocols().install(i4_create_tcpip_protocol(nullptr));
}

// Saves the current gateway before replacing it, so gateways must be destroyed in reverse order of
// creation for the restore to be right.
RecordingGateway::RecordingGateway() : previous_(getUIGatewayRaw()) {
  setUIGateway(this);
}

RecordingGateway::~RecordingGateway() {
  setUIGateway(previous_);
}

void RecordingGateway::record(const char* format, va_list args) {
  char line[1024];
  // Formatted outside the lock; text beyond 1023 chars is cut off by vsnprintf.
  std::vsnprintf(line, sizeof line, format, args);
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.push_back(line);
}

void RecordingGateway::vmessage(const char* format, va_list args) {
  record(format, args);
}
void RecordingGateway::vprint(const char* format, va_list args) {
  record(format, args);
}
void RecordingGateway::vdebug(const char* format, va_list args) {
  record(format, args);
}

std::vector<std::string> RecordingGateway::lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

// Substring match on a copy taken through lines(), so the lock is not held while searching.
bool RecordingGateway::contains(const std::string& text) const {
  for (const std::string& line : lines())
    if (line.find(text) != std::string::npos) return true;
  return false;
}

bool runUntil(SocketPool& pool, const std::function<bool()>& predicate,
              std::chrono::milliseconds timeout, int elapsedMs) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The predicate is checked before the deadline, so a condition that holds just at the time-out
  // still returns true.
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // As the task thread does: a slice without work waits a little (for its sockets) instead of
    // spinning.
    if (!pool.run(elapsedMs)) pool.waitIdle(std::min(elapsedMs, TaskThread::kIdleSleepMs), -1);
  }
  return true;
}

uint32_t loopbackIP() {
  uint32_t ip;
  const uint8_t bytes[4] = {127, 0, 0, 1};
  std::memcpy(&ip, bytes, sizeof ip);
  return ip;
}

uint16_t boundPort(i4_socket* socket) {
  // The address returned by local_address() is owned and freed here; a null address yields 0.
  std::unique_ptr<i4_address> local(socket->local_address());
  return local ? static_cast<uint16_t>(local->get_port()) : 0;
}

int connectLoopback(uint16_t port, const char* from) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  if (from != nullptr) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    // A bad `from` string or a failed bind closes the socket and returns -1, so no descriptor
    // leaks.
    if (::inet_pton(AF_INET, from, &local.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in address = loopbackAddress(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string recvUpTo(int fd, size_t n, std::chrono::milliseconds timeout, bool* closed) {
  std::string out;
  if (closed) *closed = false;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (out.size() < n) {
    // The remaining time is recomputed on each pass, so several partial reads together never wait
    // past the one deadline.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    // A poll time-out or error ends the loop with whatever has arrived; *closed stays false.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[65536];
    // Reads at most 64 KiB and never past n. For example, with n = 10 and 6 bytes in, it asks for
    // 4.
    size_t want = std::min(sizeof buffer, n - out.size());
    ssize_t got = ::recv(fd, buffer, want, 0);
    // recv returning 0 (orderly close) or an error both count as closed.
    if (got <= 0) {
      if (closed) *closed = true;
      break;
    }
    out.append(buffer, static_cast<size_t>(got));
  }
  return out;
}

bool waitForClose(int fd, std::chrono::milliseconds timeout) {
  bool closed = false;
  // Asking for SIZE_MAX bytes means only a close or the time-out ends the read.
  recvUpTo(fd, static_cast<size_t>(-1), timeout, &closed);
  return closed;
}

int udpLoopback(uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return -1;
  // Port 0 lets the kernel pick a free port; getsockname then reads back which one.
  sockaddr_in address = loopbackAddress(0);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(address.sin_port);
  return fd;
}

bool sendDatagram(int fd, uint16_t port, const std::string& bytes) {
  sockaddr_in address = loopbackAddress(port);
  // True only when the whole datagram was sent in one call.
  return ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&address),
                  sizeof address) == static_cast<ssize_t>(bytes.size());
}

std::string recvDatagram(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  // A time-out, a receive error and an empty datagram all return "".
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return "";
  char buffer[65536];
  ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
  return got > 0 ? std::string(buffer, static_cast<size_t>(got)) : "";
}

std::string frame(const std::string& body, uint8_t protocol) {
  std::string out(1, static_cast<char>(protocol));
  uint32_t n = static_cast<uint32_t>(body.size());
  // The length goes out low byte first. For example, body "abc" gives the protocol byte, then 03
  // 00 00 00, then "abc".
  for (int i = 0; i < 4; ++i) out += static_cast<char>((n >> (8 * i)) & 0xFF);
  return out + body;
}

}  // namespace testsupport
