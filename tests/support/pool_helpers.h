#pragma once
// Helpers for tests of connections in a socket pool: the protocol installed once, a gateway that
// records what the code prints, slices run until something holds, and raw POSIX sockets for the
// far end (so a test cannot agree with a bug in the client's own socket layer).
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/NetProtocolHolder.h"
#include "foundation/UIGateway.h"

class SocketPool;
class i4_socket;

namespace testsupport {

// The protocol holder of the tests' own socket pools (the cores' pools use their option stores').
NetProtocolHolder& protocols();
// Installs a plain (no proxy) protocol in protocols() when it holds none.
void installPlainProtocol();

// Records every message, print and debug line (debug lines also when not verbose).
class RecordingGateway : public UIGateway {
 public:
  RecordingGateway();
  ~RecordingGateway() override;
  void vmessage(const char* format, va_list args) override;
  void vprint(const char* format, va_list args) override;
  void vdebug(const char* format, va_list args) override;
  std::vector<std::string> lines() const;
  bool contains(const std::string& text) const;

 private:
  void record(const char* format, va_list args);
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  UIGateway* previous_;
};

// Runs slices of the pool (each passing elapsedMs) until the predicate holds or the time-out
// passes; true when it held.
bool runUntil(SocketPool& pool, const std::function<bool()>& predicate,
              std::chrono::milliseconds timeout = std::chrono::milliseconds(5000),
              int elapsedMs = 10);

// 127.0.0.1 as the client holds addresses (dotted numbers in memory order).
uint32_t loopbackIP();
// The port a socket of the client's own layer is bound to; 0 when it cannot tell.
uint16_t boundPort(i4_socket* socket);

// A blocking TCP client connected to 127.0.0.1:port, or -1. With `from` (another loopback address
// such as "127.0.0.7"), the connection comes from that address, as if from another host.
int connectLoopback(uint16_t port, const char* from = nullptr);
// Reads whatever arrives within the time-out until n bytes are in or the peer closes; returns
// the bytes. *closed is set when the peer closed.
std::string recvUpTo(int fd, size_t n, std::chrono::milliseconds timeout, bool* closed = nullptr);
// True when the peer closes the connection within the time-out (bytes before that are dropped).
bool waitForClose(int fd, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

// A UDP socket bound to 127.0.0.1 on an ephemeral port; *port receives it.
int udpLoopback(uint16_t* port);
// Sends a datagram to 127.0.0.1:port.
bool sendDatagram(int fd, uint16_t port, const std::string& bytes);
// One datagram within the time-out ("" when none came).
std::string recvDatagram(int fd, std::chrono::milliseconds timeout);

// Frame bytes: 0xE3, u32 little-endian length of the body, the body.
std::string frame(const std::string& body, uint8_t protocol = 0xE3);

}  // namespace testsupport
