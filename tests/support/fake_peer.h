#pragma once
// Another client on raw POSIX sockets, speaking bytes written from the peer formats (not the
// client's own encoder), so a test cannot agree with a bug in it. It acts as a downloader (it
// connects to the client's door) or as an uploader (it listens and the client connects to it),
// and can send anything: garbage, short bodies, huge counts, unknown opcodes.
//
// Everything is non-blocking: tests run the client's socket pool on their own thread and poll the
// fake peer from the predicate of runUntil.
#include <cstddef>
#include <cstdint>
#include <string>

namespace testsupport {

// Wire pieces, little-endian.
namespace wire {
std::string u8(uint8_t v);
std::string u16(uint16_t v);
std::string u32(uint32_t v);
// u16 length, then the bytes.
std::string str(const std::string& text);
// 16 bytes, each the given value.
std::string hash(uint8_t fill);
// A user record: user hash, u32 client ID, u16 port, u32 tag count, then a Name tag (type 2,
// one-byte id 0x01) when the name is not empty, and a Version tag (type 3, id 0x11).
std::string userRecord(const std::string& userHash, uint32_t clientId, uint16_t port,
                       const std::string& name, uint32_t version = 1045);
// Hello payload after the opcode: marker 16, the record, u32 server IP, u16 server port, u32
// trailer.
std::string hello(const std::string& record, uint32_t serverIp, uint16_t serverPort);
// Hello answer payload: the same without the marker.
std::string helloAnswer(const std::string& record, uint32_t serverIp, uint16_t serverPort);
// A whole frame: 0xE3, u32 length of opcode and payload, opcode, payload.
std::string packet(uint8_t opcode, const std::string& payload = "");
}  // namespace wire

struct PeerFrame {
  uint8_t opcode = 0;
  std::string payload;
};

// The client ID of a dotted address (its numbers in memory order).
uint32_t clientIdOf(const std::string& dotted);

class FakePeer {
 public:
  // Where an uploader listens: a loopback address (any of 127.0.0.0/8), so tests can play
  // several hosts.
  struct ListenOn {
    std::string address;
    // 0: an ephemeral port.
    uint16_t port = 0;
  };
  // Uploader: listens on 127.0.0.1 at an ephemeral port.
  FakePeer();
  explicit FakePeer(ListenOn where);
  // Downloader: connects to 127.0.0.1:port (a blocking connect, then non-blocking).
  explicit FakePeer(uint16_t port);
  // The same, coming from another loopback address.
  FakePeer(uint16_t port, const std::string& fromAddress);
  ~FakePeer();
  FakePeer(const FakePeer&) = delete;
  FakePeer& operator=(const FakePeer&) = delete;

  // The listening port of an uploader.
  uint16_t port() const { return listenPort_; }
  // Uploader: accepts a waiting connection; true once there is one.
  bool pollAccept();
  bool connected() const { return fd_ >= 0; }
  // Why the connect of the dialling constructor failed (an errno value; 0 when it did not).
  int connectError() const { return connectError_; }

  bool send(const std::string& bytes);
  // Sends what the socket takes now, without waiting; the count of bytes taken.
  size_t sendSome(const std::string& bytes);
  bool sendPacket(uint8_t opcode, const std::string& payload = "") {
    return send(wire::packet(opcode, payload));
  }
  // Reads what arrived; true and the next frame when one is complete.
  bool poll(PeerFrame* out);
  // Reads what arrived; true once the client closed the connection.
  bool pollClosed();
  // Frames received so far and not yet taken by poll.
  const std::string& pending() const { return in_; }

 private:
  void readAvailable();
  int listenFd_ = -1;
  uint16_t listenPort_ = 0;
  int fd_ = -1;
  int connectError_ = 0;
  bool closed_ = false;
  std::string in_;
};

}  // namespace testsupport
