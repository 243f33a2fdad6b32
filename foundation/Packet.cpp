#include "foundation/Packet.h"

#include <algorithm>
#include <cstring>

#include "foundation/Connection.h"
#include "foundation/LittleEndian.h"
#include "v4oru/memory/malloc4.h"
#include "v4oru/network/socket.h"

namespace {

void* zeroedBuffer(int size) {
  if (size <= 0) return nullptr;
  void* buffer = i4_malloc(static_cast<size_t>(size));
  // A builder that writes less than it declared must not send stale heap bytes.
  std::memset(buffer, 0, static_cast<size_t>(size));
  return buffer;
}

}  // namespace

Packet::Packet(int totalSize) : Packet(nullptr, totalSize) {}

Packet::Packet(uint8_t* buffer, int totalSize)
    : totalSize_(totalSize > 0 ? totalSize : 0),
      file_(buffer ? buffer : zeroedBuffer(totalSize),
            totalSize > 0 ? static_cast<uint32_t>(totalSize) : 0, buffer ? 0 : kGrowthStep),
      ownsBuffer_(buffer == nullptr) {}

Packet::~Packet() {
  if (ownsBuffer_) i4_free(file_.get_data());
}

int Packet::readFrom(i4_file* source, int& bytes) {
  (void)source;
  bytes = 0;
  return kNotYet;
}

int Packet::writeTo(i4_socket* socket, int& bytes) {
  (void)socket;
  bytes = 0;
  return kNotYet;
}

TCPPacket::TCPPacket(int payloadLength, uint8_t protocol, bool closeAfter)
    : TCPPacket(nullptr, payloadLength, protocol) {
  closeAfter_ = closeAfter ? 1 : 0;
}

TCPPacket::TCPPacket(uint8_t* buffer, int payloadLength, uint8_t protocol)
    : Packet(buffer, (payloadLength > 0 ? payloadLength : 0) + kFrameHeaderSize) {
  auto* header = static_cast<uint8_t*>(file_.get_data());
  const auto length = static_cast<uint32_t>(totalSize_ - kFrameHeaderSize);
  header[0] = protocol;
  storeLE32(header + 1, length);
  file_.seek(kFrameHeaderSize);
}

TCPPacket::TCPPacket(const TCPPacket& other, CopyTag) : Packet(other.totalSize_) {
  std::memcpy(file_.get_data(), other.data(), static_cast<size_t>(totalSize_));
  file_.seek(totalSize_);
}

void TCPPacket::finish() {
  int64_t written = file_.tell();
  if (written < kFrameHeaderSize) written = kFrameHeaderSize;
  totalSize_ = static_cast<int>(written);
  file_.seek(1);
  file_.write_32(static_cast<uint32_t>(totalSize_ - kFrameHeaderSize));
  file_.seek(written);
}

Packet* TCPPacket::clone() {
  return new TCPPacket(*this, CopyTag{});
}

int TCPPacket::writeTo(i4_socket* socket, int& bytes) {
  return writeOut(socket, bytes);
}

int TCPPacket::writeOut(i4_file* out, int& bytes) {
  int want = std::min(totalSize_ - bytesSent_, sendBudget);
  if (want <= 0) return kNotYet;
  int n = out->write(data() + bytesSent_, want);
  if (n < 0) return kError;
  if (n == 0) return kNotYet;
  chargeBudget(sendBudget, n);
  bytes += n;
  bytesSent_ += n;
  return bytesSent_ >= totalSize_ ? kComplete : kNotYet;
}

TCPReadPacket::TCPReadPacket(uint8_t protocol) : Packet(0), protocol_(protocol) {}

TCPReadPacket::~TCPReadPacket() {
  reset();
}

void TCPReadPacket::reset() {
  if (holder_ && bodyCapacity_ > 0) holder_->released(bodyCapacity_);
  i4_free(body_);
  body_ = nullptr;
  bodyCapacity_ = 0;
  // The base destructor frees the file's buffer: it must not see the body again.
  file_.set_buffer(nullptr, 0, 0);
  std::memset(header_, 0, sizeof header_);
  headerRead_ = 0;
  length_ = 0;
  bodyRead_ = 0;
  totalSize_ = 0;
}

int TCPReadPacket::readFrom(i4_file* source, int& bytes) {
  bytes = 0;
  while (headerRead_ < kFrameHeaderSize) {
    int r = readHeader(source, bytes);
    if (r != kComplete) return r;
  }
  return readBody(source, bytes);
}

int TCPReadPacket::readHeader(i4_file* source, int& bytes) {
  if (headerRead_ >= kFrameHeaderSize) return kComplete;
  int n = source->read(header_ + headerRead_, kFrameHeaderSize - headerRead_);
  if (n < 0) return kError;
  if (n == 0) return kNotYet;
  bytes = n;
  headerRead_ += n;
  if (headerRead_ < kFrameHeaderSize) return kNotYet;
  if (header_[0] != protocol_) return kError;
  length_ = static_cast<uint32_t>(header_[1]) | static_cast<uint32_t>(header_[2]) << 8 |
            static_cast<uint32_t>(header_[3]) << 16 | static_cast<uint32_t>(header_[4]) << 24;
  // An empty frame has no opcode; an oversized one is refused before anything is allocated.
  if (length_ == 0 || length_ > maxLength_) return kError;
  totalSize_ = static_cast<int>(length_);
  return kComplete;
}

bool TCPReadPacket::growBody(uint32_t wanted, uint8_t opcode) {
  if (wanted <= bodyCapacity_) return true;
  if (holder_ && !holder_->mayHold(opcode, bodyCapacity_, wanted)) return false;
  body_ = static_cast<uint8_t*>(i4_realloc(body_, wanted));
  bodyCapacity_ = wanted;
  return true;
}

int TCPReadPacket::readBody(i4_file* source, int& bytes) {
  if (bodyRead_ >= length_) return kError;  // a frame already complete is never read again
  int64_t want = std::min<int64_t>(length_ - bodyRead_, receiveBudget);
  if (want <= 0) return kNotYet;
  // A frame too long for its message is refused once its opcode is there, before its body is
  // taken: in memory it is looked at where it lies; from a socket it is checked after the first
  // read, which holds at most a chunk.
  if (bodyRead_ == 0 && opcodeLimit_ && source->in_memory() && source->size() > source->tell() &&
      !fitsOpcode(*static_cast<const uint8_t*>(source->memory_at(source->tell()))))
    return kError;
  if (bodyRead_ == 0 && want == length_ && source->in_memory() &&
      source->size() - source->tell() >= want) {
    // The whole body is already in memory (a read of many frames at once): the frame is read
    // where it lies, without a copy, for as long as it is being handled.
    int64_t at = source->tell();
    if (source->seek(at + want) == at + want) {
      chargeBudget(receiveBudget, static_cast<int>(want));
      bytes += static_cast<int>(want);
      bodyRead_ = length_;
      file_.set_buffer(source->memory_at(at), length_, 0);
      return kComplete;
    }
    source->seek(at);
  }
  int n;
  if (bodyRead_ >= bodyCapacity_ && source->in_memory()) {
    // Bytes already in memory: the body grows by what is there (as for a socket, by what came)
    // and takes it directly.
    int64_t there = source->size() - source->tell();
    if (there <= 0) return kNotYet;
    want = std::min(want, there);
    uint32_t grown = std::max<uint32_t>(bodyRead_ + static_cast<uint32_t>(want), bodyCapacity_ * 2);
    uint8_t opcode =
        bodyRead_ > 0 ? body_[0] : *static_cast<const uint8_t*>(source->memory_at(source->tell()));
    if (!growBody(std::min(grown, length_), opcode)) return kError;
    n = source->read(body_ + bodyRead_, static_cast<int>(want));
  } else if (bodyRead_ < bodyCapacity_) {
    want = std::min<int64_t>(want, bodyCapacity_ - bodyRead_);
    n = source->read(body_ + bodyRead_, static_cast<int>(want));
  } else {
    // Memory follows the bytes that arrived, never the declared length: read into scratch first
    // and grow the body only by what came (at least doubling, so large frames copy little).
    uint8_t scratch[kReadChunk];
    n = source->read(scratch, static_cast<int>(std::min<int64_t>(want, kReadChunk)));
    if (n > 0) {
      if (bodyRead_ == 0 && !fitsOpcode(scratch[0])) return kError;
      uint32_t grown = std::max<uint32_t>(bodyRead_ + static_cast<uint32_t>(n), bodyCapacity_ * 2);
      if (!growBody(std::min(grown, length_), bodyRead_ > 0 ? body_[0] : scratch[0])) return kError;
      std::memcpy(body_ + bodyRead_, scratch, static_cast<size_t>(n));
    }
  }
  if (n < 0) return kError;
  if (n == 0) return kNotYet;
  chargeBudget(receiveBudget, n);
  bytes += n;
  bodyRead_ += static_cast<uint32_t>(n);
  if (bodyRead_ < length_) return kNotYet;
  file_.set_buffer(body_, length_, 0);
  return kComplete;
}
