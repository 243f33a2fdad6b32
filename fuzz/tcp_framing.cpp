// Feeds arbitrary bytes to a framed connection without a socket: the first byte picks how the
// stream is cut into reads, the receive budget per read and whether opcode limits and a small
// frame budget apply; the rest is what the peer sent. The
// handler reads fields the way the protocol handlers do, so short bodies raise i4_err.
#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/Connection.h"
#include "foundation/FrameBudget.h"
#include "foundation/TCPConnection.h"
#include "support/trickle_file.h"
#include "v4oru/error/error.h"
#include "v4oru/string/string.h"

namespace {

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

uint32_t smallLimit(uint8_t opcode) {
  return 16u + opcode;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const int kChunks[] = {1, 2, 5, 7, 64, 1 << 20};
  static const int kBudgets[] = {kUnlimitedBudget, 1, 3, 100};
  testsupport::TrickleFile in(std::string(reinterpret_cast<const char*>(data + 1), size - 1),
                              kChunks[data[0] % 6]);
  FrameBudget budget(4096);
  Handler connection;
  if (data[0] & 0x08) {
    connection.getReadPacket().setOpcodeLimit(&smallLimit);
    connection.setFrameBudget(&budget);
  }
  int idle = 0;
  for (int i = 0; i < 100000 && !connection.hasEnded(); ++i) {
    receiveBudget = kBudgets[(data[0] >> 4) % 4];
    // Once everything has arrived: two reads that would block, then the far end closes.
    if (in.tell() == in.size() && ++idle > 2) in.close();
    try {
      if (!connection.readPacketFrom(&in)) break;
    } catch (i4_err&) {
      break;
    }
  }
  receiveBudget = kUnlimitedBudget;
  return 0;
}
