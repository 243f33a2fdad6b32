// Frame assembly and dispatch over memory streams: headers and bodies split at any byte, hostile
// lengths, budgets, and what handlers see.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/Connection.h"
#include "foundation/Packet.h"
#include "foundation/TCPConnection.h"
#include "support/pool_helpers.h"
#include "support/trickle_file.h"
#include "v4oru/error/error.h"

namespace {

using testsupport::frame;
using testsupport::TrickleFile;

class BudgetReset : public ::testing::Test {
 protected:
  void SetUp() override { receiveBudget = sendBudget = kUnlimitedBudget; }
  void TearDown() override { receiveBudget = sendBudget = kUnlimitedBudget; }
};

using ReadPacketTest = BudgetReset;

TEST_F(ReadPacketTest, HeaderOneBytePerReadIsComparedOnlyWhenComplete) {
  TrickleFile in(frame("\x01\x02\x03", 0xC5), 1);
  TCPReadPacket packet;
  int n = 0;
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(packet.readFrom(&in, n), Packet::kNotYet) << "byte " << i;
    EXPECT_EQ(n, 1);
  }
  EXPECT_EQ(packet.readFrom(&in, n), Packet::kError);
}

TEST_F(ReadPacketTest, HostileHeadersAreRefusedBeforeAnyAllocation) {
  struct Case {
    const char* name;
    std::string header;
  };
  const Case cases[] = {
      {"length 0", std::string("\xE3\x00\x00\x00\x00", 5)},
      {"length 0xFFFFFFFF", std::string("\xE3\xFF\xFF\xFF\xFF", 5)},
      {"one above the cap", std::string("\xE3\x01\x00\x00\x01", 5)},
      {"wrong protocol byte", std::string("\xC5\x01\x00\x00\x00\x07", 6)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrickleFile in(c.header);
    TCPReadPacket packet;
    int n = 0;
    EXPECT_EQ(packet.readFrom(&in, n), Packet::kError);
    EXPECT_EQ(packet.getBodyCapacity(), 0u);
  }
}

TEST_F(ReadPacketTest, LargeDeclaredLengthCostsOnlyWhatArrived) {
  std::string header = frame("").substr(0, 1);
  uint32_t length = kMaxFrameLength;
  for (int i = 0; i < 4; ++i) header += static_cast<char>((length >> (8 * i)) & 0xFF);
  TrickleFile in(header);
  TCPReadPacket packet;
  int n = 0;
  EXPECT_EQ(packet.readFrom(&in, n), Packet::kNotYet);
  EXPECT_EQ(packet.getBodyCapacity(), 0u);
  in.append(std::string(100, 'x'));
  EXPECT_EQ(packet.readFrom(&in, n), Packet::kNotYet);
  EXPECT_EQ(n, 100);
  EXPECT_LT(packet.getBodyCapacity(), 1u << 20);
}

TEST_F(ReadPacketTest, BodyGrowsAcrossReadsAndHoldsExactlyItsBytes) {
  std::string body(300000, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7);
  TrickleFile in(frame(body), 5000);
  TCPReadPacket packet;
  int n = 0;
  int r;
  while ((r = packet.readFrom(&in, n)) == Packet::kNotYet) {
  }
  ASSERT_EQ(r, Packet::kComplete);
  ASSERT_EQ(packet.body()->size(), static_cast<int64_t>(body.size()));
  std::string got(body.size(), '\0');
  packet.body()->readAll(got.data(), static_cast<unsigned>(got.size()));
  EXPECT_EQ(got, body);
  // Past the end of the body is an error, never stale memory.
  EXPECT_THROW(packet.body()->read_8(), i4_err);
}

// Frames whole in memory (many frames from one read) are read where they lie: no copy, no
// buffer of their own, and still exactly their bytes; a frame cut at the end of the memory, or
// held to a budget, is copied as before.
TEST_F(ReadPacketTest, FramesWholeInMemoryAreReadInPlace) {
  std::string first = "\x01" + std::string(10000, 'a');
  std::string stream =
      frame(first) + frame(std::string("\x02") + "bb") + frame("\x03" + std::string(50, 'c'));
  stream.resize(stream.size() - 20);
  i4_ram_file_class in(stream.data(), static_cast<uint32_t>(stream.size()), 0);
  TCPReadPacket packet;
  int n = 0;
  ASSERT_EQ(packet.readFrom(&in, n), Packet::kComplete);
  EXPECT_EQ(packet.getBodyCapacity(), 0u);
  EXPECT_EQ(packet.body()->memory_at(0), stream.data() + 5);
  EXPECT_EQ(packet.body()->size(), static_cast<int64_t>(first.size()));
  packet.body()->seek(static_cast<int64_t>(first.size()));
  EXPECT_THROW(packet.body()->read_8(), i4_err);
  packet.reset();
  ASSERT_EQ(packet.readFrom(&in, n), Packet::kComplete);
  EXPECT_EQ(packet.body()->read_8(), 2);
  EXPECT_EQ(packet.body()->read_16(), 0x6262);
  EXPECT_THROW(packet.body()->read_8(), i4_err);
  packet.reset();
  EXPECT_EQ(packet.readFrom(&in, n), Packet::kNotYet);
  EXPECT_GT(packet.getBodyCapacity(), 0u);

  receiveBudget = 100;
  i4_ram_file_class again(stream.data(), static_cast<uint32_t>(stream.size()), 0);
  TCPReadPacket budgeted;
  EXPECT_EQ(budgeted.readFrom(&again, n), Packet::kNotYet);
  EXPECT_EQ(budgeted.getBodyCapacity(), 100u);
}

// A frame's header and opcode, then `more` bytes of its body.
std::string frameStart(uint32_t length, uint8_t opcode, size_t more) {
  std::string bytes = frame("").substr(0, 1);
  for (int i = 0; i < 4; ++i) bytes += static_cast<char>((length >> (8 * i)) & 0xFF);
  return bytes + static_cast<char>(opcode) + std::string(more, 'x');
}

uint32_t limitOf(uint8_t opcode) {
  return opcode == 0x46 ? 1000 : 50;
}

// With an opcode limit, a frame longer than its opcode allows is refused as the opcode arrives,
// before its body takes memory, from a stream like a socket and from memory alike; one at its
// limit is taken.
TEST_F(ReadPacketTest, OpcodeLimitRefusesALongerFrameAsItsOpcodeArrives) {
  struct Case {
    uint8_t opcode;
    uint32_t length;
    bool taken;
  };
  const Case cases[] = {
      {0x46, 1000, true}, {0x46, 1001, false}, {0x30, 50, true}, {0x30, 51, false}};
  for (const Case& c : cases) {
    for (bool whole : {false, true}) {
      SCOPED_TRACE(testing::Message() << "opcode " << int{c.opcode} << " length " << c.length
                                      << (whole ? " whole in memory" : " from a socket"));
      std::string bytes = frameStart(c.length, c.opcode, whole ? c.length - 1 : 9);
      TrickleFile trickle(bytes);
      i4_ram_file_class memory(bytes.data(), static_cast<uint32_t>(bytes.size()), 0);
      i4_file* in = whole ? static_cast<i4_file*>(&memory) : &trickle;
      TCPReadPacket packet;
      packet.setOpcodeLimit(&limitOf);
      int n = 0;
      int r = packet.readFrom(in, n);
      if (!c.taken) {
        EXPECT_EQ(r, Packet::kError);
        EXPECT_EQ(packet.getBodyCapacity(), 0u);
        continue;
      }
      EXPECT_EQ(r, whole ? Packet::kComplete : Packet::kNotYet);
      EXPECT_EQ(packet.getBodyBytesRead(), whole ? c.length : 10u);
    }
  }
}

TEST_F(ReadPacketTest, BodyWithinReceiveBudgetCompletesInThirdSlice) {
  TrickleFile in(frame(std::string(300, 'b')));
  TCPReadPacket packet;
  int results[3];
  for (int slice = 0; slice < 3; ++slice) {
    receiveBudget = 100;
    int n = 0;
    results[slice] = packet.readFrom(&in, n);
    // The header is not charged to the budget.
    EXPECT_EQ(receiveBudget, 0);
  }
  EXPECT_EQ(results[0], Packet::kNotYet);
  EXPECT_EQ(results[1], Packet::kNotYet);
  EXPECT_EQ(results[2], Packet::kComplete);
}

TEST_F(ReadPacketTest, ClosedStreamIsAnError) {
  TrickleFile in(frame("abc").substr(0, 6));
  in.close();
  TCPReadPacket packet;
  int n = 0;
  EXPECT_EQ(packet.readFrom(&in, n), Packet::kNotYet);
  EXPECT_EQ(packet.readFrom(&in, n), Packet::kError);
}

using TCPPacketTest = BudgetReset;

TEST_F(TCPPacketTest, BuildsHeaderFinishesAndClones) {
  TCPPacket p(4);
  p.file()->write_8(0x42);
  p.file()->write_16(0x1234);
  p.file()->write_8(9);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p.data()), 9),
            frame(std::string("\x42\x34\x12\x09", 4)));

  // A builder that could not know the length: written, then finished.
  TCPPacket grown(0);
  std::string payload(3000, 'p');
  grown.file()->write_8(0x15);
  grown.file()->write(payload.data(), static_cast<int>(payload.size()));
  grown.finish();
  EXPECT_EQ(grown.getTotalSize(), 5 + 3001);
  std::unique_ptr<Packet> copy(grown.clone());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(copy->data()), 3006),
            frame("\x15" + payload));
}

// A connection with no socket: the frames come from a memory stream.
class Recorder : public TCPConnection {
 public:
  Recorder() : TCPConnection(testsupport::loopbackIP(), 4661) {}
  bool onFirstPacket(uint8_t opcode, i4_file* body) override {
    firsts++;
    return onPacket(opcode, body);
  }
  bool onPacket(uint8_t opcode, i4_file* body) override {
    std::string rest(static_cast<size_t>(body->size() - body->tell()), '\0');
    if (opcode == 0x20) body->read_32();  // reads a u32 whatever the body holds
    if (!rest.empty()) body->readAll(rest.data(), static_cast<unsigned>(rest.size()));
    packets.emplace_back(opcode, rest);
    return opcode != 0x66;
  }
  int firsts = 0;
  std::vector<std::pair<uint8_t, std::string>> packets;
};

TEST(ConnectionDispatch, FramesSplitAnywhereAreDispatchedInOrder) {
  const std::string stream = frame("\x01hello") + frame("\x02") + frame("\x03world");
  for (int chunk : {1, 2, 3, 7, 1000}) {
    SCOPED_TRACE(chunk);
    TrickleFile in(stream, chunk);
    Recorder c;
    for (int i = 0; i < 200 && c.packets.size() < 3; ++i) ASSERT_TRUE(c.readPacketFrom(&in));
    ASSERT_EQ(c.packets.size(), 3u);
    EXPECT_EQ(c.firsts, 1);
    EXPECT_EQ(c.packets[0], std::make_pair(uint8_t{1}, std::string("hello")));
    EXPECT_EQ(c.packets[1], std::make_pair(uint8_t{2}, std::string()));
    EXPECT_EQ(c.packets[2], std::make_pair(uint8_t{3}, std::string("world")));
    EXPECT_EQ(c.getBytesReceived(), static_cast<int>(stream.size()));
  }
}

TEST(ConnectionDispatch, RefusedPacketEndsTheConnectionAndIsNeverDispatchedAgain) {
  TrickleFile in(frame("\x66refused") + frame("\x01later"));
  Recorder c;
  EXPECT_FALSE(c.readPacketFrom(&in));
  EXPECT_TRUE(c.hasEnded());
  EXPECT_FALSE(c.readPacketFrom(&in));
  EXPECT_FALSE(c.readPacketFrom(&in));
  ASSERT_EQ(c.packets.size(), 1u);
  EXPECT_EQ(c.packets[0].first, 0x66);
}

TEST(ConnectionDispatch, EmptyFrameEndsTheConnection) {
  TrickleFile in(frame("") + frame("\x01x"));
  Recorder c;
  EXPECT_FALSE(c.readPacketFrom(&in));
  EXPECT_TRUE(c.hasEnded());
  EXPECT_TRUE(c.packets.empty());
}

TEST(ConnectionDispatch, HandlerReadingPastTheBodyRaises) {
  TrickleFile in(frame(std::string("\x20\x01\x02", 3)));
  Recorder c;
  EXPECT_THROW(c.readPacketFrom(&in), i4_err);
}

// Feeds the bytes, whole in memory, to the connection's frame.
void feedMemory(TCPConnection& c, std::string bytes) {
  i4_ram_file_class in(bytes.data(), static_cast<uint32_t>(bytes.size()), 0);
  c.readPacketFrom(&in);
}

// Connections that each hold part of a 1,000,000-byte frame against a budget of 300,000 bytes: up
// to the limit every one keeps its frame; past it the connection holding the largest is dropped
// and its frame freed, or the growing one itself when it would hold the largest.
TEST(FrameBudgetTotal, PastTheLimitTheLargestUnfinishedFrameIsDropped) {
  FrameBudget budget(300000);
  Recorder a, b, c, d;
  for (Recorder* r : {&a, &b, &c, &d}) r->setFrameBudget(&budget);
  feedMemory(a, frameStart(1000000, 0x10, 100000 - 1));
  feedMemory(b, frameStart(1000000, 0x10, 150000 - 1));
  feedMemory(c, frameStart(1000000, 0x10, 50000 - 1));
  // Exactly the limit.
  EXPECT_EQ(budget.total(), 300000);
  for (Recorder* r : {&a, &b, &c}) EXPECT_FALSE(r->hasEnded());

  // One byte more: b, the largest, goes, and its memory with it.
  feedMemory(d, frameStart(1000000, 0x10, 0));
  EXPECT_TRUE(b.hasEnded());
  EXPECT_EQ(b.getReadPacket().getBodyCapacity(), 0u);
  EXPECT_EQ(budget.total(), 150001);
  for (Recorder* r : {&a, &c, &d}) EXPECT_FALSE(r->hasEnded());

  // a grows to 300,000: with c's and d's it would pass the limit, and it would hold the largest.
  feedMemory(a, std::string(200000, 'y'));
  EXPECT_TRUE(a.hasEnded());
  EXPECT_EQ(a.getReadPacket().getBodyCapacity(), 0u);
  EXPECT_EQ(budget.total(), 50001);
  EXPECT_FALSE(c.hasEnded());
  EXPECT_FALSE(d.hasEnded());
  EXPECT_EQ(budget.holders(), 2u);

  // A frame that completes gives its memory back once handled.
  Recorder e;
  e.setFrameBudget(&budget);
  feedMemory(e, frameStart(200000, 0x10, 100000 - 1));
  EXPECT_EQ(budget.total(), 150001);
  feedMemory(e, std::string(100000, 'z'));
  ASSERT_EQ(e.packets.size(), 1u);
  EXPECT_EQ(e.packets[0].second.size(), 199999u);
  EXPECT_EQ(budget.total(), 50001);
}

}  // namespace
