#pragma once
// A remote controller for tests: a raw TCP client that sends frames built byte by byte from the
// controller protocol's formats (never with the client's encoder) and records every frame the
// client sends it, split by a reader thread of its own.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

struct ControllerPacket {
  uint8_t opcode = 0;
  // The bytes after the opcode.
  std::string body;
};

class FakeController {
 public:
  // Connects to 127.0.0.1:port, from the loopback address `from` when one is given.
  explicit FakeController(uint16_t port, const char* from = nullptr);
  // Closes the connection and joins the reader.
  ~FakeController();
  FakeController(const FakeController&) = delete;
  FakeController& operator=(const FakeController&) = delete;

  bool connected() const { return fd_ >= 0; }
  // One frame: 0xE3, u32 length, the opcode, the payload.
  bool send(uint8_t opcode, const std::string& payload = std::string());
  bool sendRaw(const std::string& bytes);
  // Op 100 with the two wire strings.
  bool login(const std::string& name, const std::string& password);
  // Closes our end.
  void close();
  // While paused nothing is read from the connection: the client's answers pile up in its queue.
  void pauseReading(bool paused) { paused_.store(paused); }

  // Every frame received so far, in order.
  std::vector<ControllerPacket> packets() const;
  // Frames of that opcode received so far.
  std::vector<ControllerPacket> packets(uint8_t opcode) const;
  int count(uint8_t opcode) const;
  // The n-th (from 1) frame of that opcode, if it came.
  std::optional<ControllerPacket> packet(uint8_t opcode, int n = 1) const;
  // The client closed the connection (or it failed).
  bool closed() const { return closed_.load(); }
  // A frame that was not 0xE3-framed came.
  bool sawGarbage() const { return garbage_.load(); }

 private:
  void readLoop();

  int fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> paused_{false};
  std::atomic<bool> closed_{false};
  std::atomic<bool> garbage_{false};
  mutable std::mutex mutex_;
  std::vector<ControllerPacket> packets_;
  std::thread reader_;
};

// Strangers guessing the controller's login: each of `attackers` threads connects again and
// again, each time from a new address on the next of `networks` /24 networks (127.10.0.0/24 and
// on), sends a wrong login and closes within 10 ms, until the flood is destroyed.
class LoginFlood {
 public:
  LoginFlood(uint16_t port, int attackers, int networks);
  // Stops and joins the attackers.
  ~LoginFlood();
  LoginFlood(const LoginFlood&) = delete;
  LoginFlood& operator=(const LoginFlood&) = delete;
  // Logins sent so far.
  int attempts() const { return attempts_.load(); }

 private:
  void attack();

  const uint16_t port_;
  const int networks_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> next_{0};
  std::atomic<int> attempts_{0};
  std::vector<std::thread> attackers_;
};

// Wire pieces of the controller protocol, written from the formats.
namespace ctlwire {
// u16 length, bytes.
std::string str(const std::string& text);
std::string u8(uint8_t v);
std::string u16(uint16_t v);
std::string u32(uint32_t v);
std::string f32(float v);
// A u32 read from the four bytes at offset.
uint32_t readU32(const std::string& bytes, size_t offset);
uint16_t readU16(const std::string& bytes, size_t offset);
float readF32(const std::string& bytes, size_t offset);
}  // namespace ctlwire

}  // namespace testsupport
