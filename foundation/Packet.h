#pragma once
// Packets and the TCP framing shared by every TCP protocol of the system:
//   u8 protocol (0xE3), u32 little-endian length, then `length` bytes: the opcode and the payload.
// Outgoing packets are built once in a memory file of their final size and written out as far as
// the send budget allows; an incoming frame is assembled across reads, its body growing as bytes
// arrive.
#include <cstdint>

#include "v4oru/file/file.h"

class i4_socket;
class FrameHolder;

// The protocol byte of every TCP frame and datagram this system sends.
constexpr uint8_t kPacketProtocol = 0xE3;
// Protocol byte and u32 length.
constexpr int kFrameHeaderSize = 5;
// Largest frame body accepted from a peer: well above anything this system sends (result and
// shared-file lists), small enough that a hostile length cannot exhaust memory.
constexpr uint32_t kMaxFrameLength = 16u * 1024 * 1024;

class Packet {
 public:
  // Results of readFrom and writeTo.
  static constexpr int kNotYet = 0;
  static constexpr int kComplete = 1;
  static constexpr int kError = 2;
  // Growth of a packet's memory file when written beyond its end.
  static constexpr uint32_t kGrowthStep = 1024;

  // A zeroed buffer of totalSize bytes under a memory file positioned at 0.
  explicit Packet(int totalSize);
  Packet(const Packet&) = delete;
  Packet& operator=(const Packet&) = delete;
  virtual ~Packet();

  // A copy of the packet; null in the base.
  virtual Packet* clone() { return nullptr; }
  // Reads from the stream (a socket) into the packet; bytes receives the count moved.
  virtual int readFrom(i4_file* source, int& bytes);
  // Writes the packet to the socket; bytes receives the count moved.
  virtual int writeTo(i4_socket* socket, int& bytes);
  // The whole packet went out.
  virtual void onSent() {}

  // The memory file that builders write into and handlers read from.
  i4_ram_file_class* file() { return &file_; }
  int getTotalSize() const { return totalSize_; }
  // The packet's bytes (only the first getTotalSize() are ever sent).
  const uint8_t* data() const { return static_cast<const uint8_t*>(file_.get_data()); }

 protected:
  // Over totalSize bytes that the subclass keeps for as long as the packet lives (null: a zeroed
  // buffer of the packet's own). The subclass writes every byte of it; the file does not grow.
  Packet(uint8_t* buffer, int totalSize);

  int totalSize_;
  i4_ram_file_class file_;

 private:
  bool ownsBuffer_;
};

// An outgoing frame. The constructor writes the header and leaves the file after it, where the
// caller writes the opcode and the payload.
class TCPPacket : public Packet {
 public:
  // payloadLength counts the opcode and the payload. A close-after packet is a marker: it is never
  // sent, and reaching the head of the send queue ends the connection.
  TCPPacket(int payloadLength, uint8_t protocol = kPacketProtocol, bool closeAfter = false);

  // For builders that cannot compute the length first: the total size becomes the bytes written
  // so far and the length field is rewritten to match.
  void finish();
  // Same bytes, header included; nothing sent yet, no close-after.
  Packet* clone() override;
  // Up to sendBudget bytes of what is left; kComplete once everything went, kError when the socket
  // failed (nothing counted), else kNotYet.
  int writeTo(i4_socket* socket, int& bytes) override;
  // The same into any stream: a connection gathers several packets in memory and hands them to
  // its socket in one write.
  virtual int writeOut(i4_file* out, int& bytes);

  bool isCloseAfter() const { return closeAfter_ != 0; }
  int getBytesSent() const { return bytesSent_; }

 protected:
  // The header written into payloadLength + kFrameHeaderSize bytes that the subclass keeps (see
  // Packet), the file positioned after it.
  TCPPacket(uint8_t* buffer, int payloadLength, uint8_t protocol);

 private:
  struct CopyTag {};
  TCPPacket(const TCPPacket& other, CopyTag);
  int bytesSent_ = 0;
  uint8_t closeAfter_ = 0;
};

// The frame being received: header, then a body that grows as it arrives, then a memory file over
// exactly the body's bytes, so a handler reading past the end gets i4_err. A body that is whole in
// a memory source is not copied: the file lies over the source's bytes, which must stay as they
// are until the frame is reset.
class TCPReadPacket : public Packet {
 public:
  // The largest declared length a message of that opcode may have.
  using OpcodeLimit = uint32_t (*)(uint8_t opcode);

  explicit TCPReadPacket(uint8_t protocol = kPacketProtocol);
  ~TCPReadPacket() override;

  // Header bytes first (not charged to the receive budget), then body bytes within it.
  // kComplete when the whole frame is in; kError on a closed or failed stream, a wrong protocol
  // byte, an empty frame, a length above kMaxFrameLength or above its opcode's limit, or a body
  // that the holder does not let grow.
  int readFrom(i4_file* source, int& bytes) override;
  // Forgets the frame (frees the body) for the next one.
  void reset();
  // Largest declared length accepted from now on (at most kMaxFrameLength); a longer frame is
  // refused as soon as its header is complete. For links that must stay small until they log in.
  void setMaxLength(uint32_t maxLength) {
    maxLength_ = maxLength < kMaxFrameLength ? maxLength : kMaxFrameLength;
  }
  // From now on a frame longer than its opcode's limit is also refused, as soon as the opcode (the
  // body's first byte) is there; null: none. Both limits apply.
  void setOpcodeLimit(OpcodeLimit limit) { opcodeLimit_ = limit; }
  // Asked before the body takes more memory, and told when it frees it; null: none. Set while the
  // packet holds no body.
  void setHolder(FrameHolder* holder) { holder_ = holder; }

  // The body of a complete frame, positioned at the opcode.
  i4_file* body() { return &file_; }
  uint32_t getLength() const { return length_; }
  int getHeaderBytesRead() const { return headerRead_; }
  uint32_t getBodyBytesRead() const { return bodyRead_; }
  // Bytes currently held for the body (grows with what arrived, never the declared length).
  uint32_t getBodyCapacity() const { return bodyCapacity_; }

 private:
  // Largest read into scratch when the body has no spare room.
  static constexpr int kReadChunk = 64 * 1024;
  int readHeader(i4_file* source, int& bytes);
  int readBody(i4_file* source, int& bytes);
  // False when the frame is too long for that opcode.
  bool fitsOpcode(uint8_t opcode) const { return !opcodeLimit_ || length_ <= opcodeLimit_(opcode); }
  // The body's buffer grown to `wanted` bytes (at least what it holds); false when the holder
  // refuses. The opcode is the body's first byte, there before any memory is taken.
  bool growBody(uint32_t wanted, uint8_t opcode);

  uint8_t header_[kFrameHeaderSize] = {};
  int headerRead_ = 0;
  uint8_t protocol_;
  uint32_t length_ = 0;
  uint32_t maxLength_ = kMaxFrameLength;
  uint32_t bodyRead_ = 0;
  uint8_t* body_ = nullptr;
  uint32_t bodyCapacity_ = 0;
  OpcodeLimit opcodeLimit_ = nullptr;
  FrameHolder* holder_ = nullptr;
};

// What the bodies of unfinished frames may hold, shared by many connections (see FrameBudget).
class FrameHolder {
 public:
  virtual ~FrameHolder() = default;
  // The body of a frame of that opcode is about to go from `held` to `wanted` bytes; false
  // refuses it (the frame fails).
  virtual bool mayHold(uint8_t opcode, uint32_t held, uint32_t wanted) = 0;
  // The body's `held` bytes were freed.
  virtual void released(uint32_t held) = 0;
};
