// Feeds arbitrary bytes to a framed connection without a socket: the first byte picks how the
// stream is cut into reads and the receive budget per read; the rest is what the peer sent. The
// handler reads fields the way the protocol handlers do, so short bodies raise i4_err.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "foundation/Connection.h"
#include "foundation/TCPConnection.h"
#include "v4oru/error/error.h"
#include "v4oru/string/string.h"

namespace {

class ChunkedStream : public i4_file {
 public:
  ChunkedStream(const uint8_t* data, size_t size, int chunk)
      : data_(data), size_(size), chunk_(chunk) {}
  int read(void* buffer, int n) override {
    if (pos_ >= size_) return pos_ == size_ && ++drained_ > 2 ? -1 : 0;
    int take = static_cast<int>(
        std::min<size_t>({static_cast<size_t>(n), static_cast<size_t>(chunk_), size_ - pos_}));
    std::memcpy(buffer, data_ + pos_, static_cast<size_t>(take));
    pos_ += static_cast<size_t>(take);
    return take;
  }
  int write(const void*, int) override { return 0; }
  int64_t seek(int64_t) override { return 0; }
  int64_t size() override { return 0; }
  int64_t tell() override { return 0; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  int chunk_;
  int drained_ = 0;
};

class Handler : public TCPConnection {
 public:
  Handler() : TCPConnection(0x0100007F, 4661) {}
  bool onPacket(uint8_t opcode, i4_file* body) override {
    switch (opcode % 4) {
      case 0:
        body->read_32();
        break;
      case 1: {
        i4_string text = i4_string::read(body);
        (void)text;
        break;
      }
      case 2:
        body->read_16();
        body->read_8();
        break;
      default:
        return opcode != 0xFF;
    }
    return true;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const int kChunks[] = {1, 2, 5, 7, 64, 1 << 20};
  static const int kBudgets[] = {kUnlimitedBudget, 1, 3, 100};
  ChunkedStream in(data + 1, size - 1, kChunks[data[0] % 6]);
  Handler connection;
  for (int i = 0; i < 100000 && !connection.hasEnded(); ++i) {
    receiveBudget = kBudgets[(data[0] >> 4) % 4];
    try {
      if (!connection.readPacketFrom(&in)) break;
    } catch (i4_err&) {
      break;
    }
  }
  receiveBudget = kUnlimitedBudget;
  return 0;
}
