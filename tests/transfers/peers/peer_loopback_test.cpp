// Peers over real loopback sockets: the fake peer as a downloader at the client's door and as an
// uploader the client connects to, the call-back connection, the door's limit, and two clients
// greeting each other.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/UserMeta.h"
#include "foundation/ConnectRegistry.h"
#include "foundation/SocketPool.h"
#include "support/fake_peer.h"
#include "support/heap_usage.h"
#include "support/loopback.h"
#include "support/peer_bench.h"
#include "support/peer_client.h"
#include "support/pool_helpers.h"
#include "support/temp_dir.h"
#include "transfers/peers/IncomingConnections.h"
#include "transfers/peers/Peer.h"
#include "transfers/peers/PeerDoor.h"
#include "transfers/peers/PeerHandle.h"
#include "transfers/peers/PeerHooks.h"
#include "transfers/peers/PeerList.h"
#include "v4oru/network/address.h"
#include "v4oru/network/socket.h"

namespace {

using namespace peertest;
using testsupport::clientIdOf;
using testsupport::FakePeer;
using testsupport::PeerFrame;
using testsupport::runUntil;
using wire::hash;
using wire::packet;
using wire::u16;
using wire::u32;

bool pingAnswered(Client& c, FakePeer& fake) {
  fake.sendPacket(0x62);
  PeerFrame f;
  return c.next(fake, &f) && f.opcode == 0x63 && f.payload.empty();
}

// The client dials `user`, the fake listening at clientId and its port, which takes the
// connection and reads the hello the client sends first.
::testing::AssertionResult dials(Client& c, FakePeer& listener, uint32_t clientId, UserMeta* user) {
  user->clientId = clientId;
  user->port = listener.port();
  if (c.b.list.connectTo(user, nullptr) != ConnectResult::UnderWay)
    return ::testing::AssertionFailure() << "not dialled";
  if (!c.until([&] { return listener.pollAccept(); }))
    return ::testing::AssertionFailure() << "no connection";
  PeerFrame hello;
  if (!c.next(listener, &hello) || hello.opcode != 0x01)
    return ::testing::AssertionFailure() << "no hello";
  return ::testing::AssertionSuccess();
}

TEST(PeerLoopback, DownloaderIsAnsweredAndHostileBytesCostOnlyItsConnection) {
  Client c(kOwnId);
  ASSERT_NE(c.port, 0);
  std::unique_ptr<FakePeer> fake = greet(c, 0x42);
  EXPECT_TRUE(c.until([&] { return c.b.list.peerCount() == 1; }));
  // Unknown opcodes and a hello on an established connection are ignored.
  fake->send(packet(0x30, "junk") + packet(0x01, "x") + packet(0x64));
  EXPECT_TRUE(pingAnswered(c, *fake));

  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"short body", packet(0x4F, "abc")},
      {"huge count", packet(0x5F, u32(0xFFFFFFFF) + wire::str("a"))},
      {"block range past its bytes", packet(0x46, hash(1) + u32(0) + u32(1000000) + "x")},
      {"garbage", std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8)},
      {"frame too long", wire::u8(0xE3) + u32(0x7FFFFFFF) + "\x62"},
  };
  uint8_t hashByte = 0x50;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::unique_ptr<FakePeer> hostile = greet(c, hashByte++);
    hostile->send(k.bytes);
    EXPECT_TRUE(c.until([&] { return hostile->pollClosed(); }));
    // The client goes on: the first connection still answers.
    EXPECT_TRUE(pingAnswered(c, *fake));
  }
  EXPECT_TRUE(c.until([&] { return c.b.list.peerCount() == 1; }));
}

// A downloader that floods hash-set requests for a 101-part file (each answered with 76 times its
// size) and never reads: the client stops reading it once its answers fill the connection's
// send-queue cap, holds no more than that, and drops it once it has stayed over the cap without
// taking a byte for the stall time. Without the cap every request was read and answered.
TEST(PeerLoopback, APeerThatNeverReadsIsHeldToItsSendQueueCapThenDropped) {
  Client c(kOwnId);
  ASSERT_NE(c.port, 0);
  c.b.services.share(0x77, "big.bin", 101 * 9728000 - 1, 101, true);
  std::unique_ptr<FakePeer> fake = greet(c, 0x42);
  Peer* peer = nullptr;
  ASSERT_TRUE(c.until([&] {
    return (peer =
                c.b.list.findPeerByHash(reinterpret_cast<const uint8_t*>(wire::hash(0x42).data())));
  }));
  constexpr int kRequests = 100000;
  std::string flood;
  for (int i = 0; i < kRequests; ++i) flood += packet(0x51, hash(0x77));
  const size_t before = testsupport::liveHeapBytes();
  // As much of the flood as the sockets take, with the client's slices in between, until the
  // sockets have taken nothing for a while.
  size_t sent = 0;
  for (int still = 0; still < 50 && sent < flood.size();) {
    size_t n = fake->sendSome(flood.substr(sent, 64 * 1024));
    sent += n;
    still = n > 0 ? 0 : still + 1;
    for (int i = 0; i < 200; ++i) c.pool->run(0);
  }
  const auto grown = static_cast<int64_t>(testsupport::liveHeapBytes() - before);
  EXPECT_LE(peer->queuedBytes(), Peer::kMaxQueuedBytes + 4 * 1640);
  EXPECT_LT(grown, 4 * 1024 * 1024) << grown / 1024 << " KiB, " << sent << " bytes sent";
  EXPECT_FALSE(fake->pollClosed());
  // Time passes in the slices' figures: over the cap and taking nothing, it is dropped.
  EXPECT_TRUE(testsupport::runUntil(
      *c.pool, [&] { return c.b.list.peerCount() == 0; }, std::chrono::milliseconds(10000), 1000));
}

// Two strangers hold data blocks of 184,000 bytes without their last byte, all that the pool's
// frame budget (here 368,000 bytes) lets unfinished frames hold; then the source sends a block of
// 184,320 bytes. The block the client asked that connection for is taken whole and costs the
// strangers nothing; one it did not ask for (any more), or one longer than it asked for, is counted
// as a stranger's: being the largest, it is refused, after its first bytes pushed one stranger out.
TEST(PeerLoopback, AnAskedDataBlockIsNeverDroppedForStrangersFrames) {
  constexpr uint32_t kHeld = 184000;
  constexpr uint32_t kBlock = 184320;
  struct Case {
    const char* name;
    uint32_t askedEnd;  // 0: nothing asked
    bool endedFirst;    // the transfer was ended (0x49) before the block came
    bool arrives;
    int strangersLeft;
  };
  const Case cases[] = {
      {"the block asked for", kBlock, false, true, 2},
      {"nothing asked", 0, false, false, 1},
      {"one byte more than the range asked", kBlock - 1, false, false, 1},
      {"asked, then the transfer was ended", kBlock, true, false, 1},
  };
  const std::string fileHash = hash(0x77);
  const std::string data(kBlock, 'd');
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Client c(kOwnId);
    ASSERT_NE(c.port, 0);
    FrameBudget& budget = c.pool->frameBudget();
    budget.setLimit(2 * kHeld);
    std::unique_ptr<FakePeer> source = greet(c, 0x42);
    Peer* peer = nullptr;
    ASSERT_TRUE(c.until([&] {
      return (peer = c.b.list.findPeerByHash(reinterpret_cast<const uint8_t*>(hash(0x42).data())));
    }));
    std::vector<std::unique_ptr<FakePeer>> strangers;
    for (uint8_t h : {0x51, 0x52}) {
      strangers.push_back(greet(c, h));
      strangers.back()->send(wire::u8(0xE3) + u32(kHeld) + wire::u8(0x46) +
                             std::string(kHeld - 2, 's'));
    }
    ASSERT_TRUE(c.until([&] { return budget.total() == 2 * kHeld; }));
    if (k.askedEnd > 0) {
      const uint32_t starts[3] = {0, 0, 0};
      const uint32_t ends[3] = {k.askedEnd, 0, 0};
      peer->sendPartRequest(reinterpret_cast<const uint8_t*>(fileHash.data()), starts, ends);
      if (k.endedFirst) peer->sendDownloadDone(reinterpret_cast<const uint8_t*>(fileHash.data()));
    }
    const std::string name = peer->getName();
    c.b.log.take();
    source->send(packet(0x46, fileHash + u32(0) + u32(kBlock) + data));
    if (k.arrives) {
      EXPECT_TRUE(c.until([&] {
        for (const std::string& line : c.b.log.lines())
          if (line.starts_with("block ")) return true;
        return false;
      }));
      EXPECT_EQ(c.b.log.take(), std::vector<std::string>{"block 77 0 184320 " + data + " " + name});
    } else {
      EXPECT_TRUE(c.until([&] { return source->pollClosed(); }));
    }
    // What the strangers still hold stays counted; the source's block was not.
    for (int i = 0; i < 20; ++i) c.pool->run(0);
    int left = 0;
    for (auto& stranger : strangers) left += stranger->pollClosed() ? 0 : 1;
    EXPECT_EQ(left, k.strangersLeft);
    EXPECT_EQ(budget.total(), k.strangersLeft * int64_t{kHeld});
  }
}

// Which frame a connection we asked stays out of the frame budget: only a data block no longer
// than the longest part of the asked ranges still to come. The source sends what the row says,
// then all but the last byte of the probe frame; the budget then holds that frame's body, or
// nothing when it is exempt.
TEST(PeerLoopback, OnlyADataBlockThatFitsWhatIsStillAskedStaysOutOfTheFrameBudget) {
  constexpr uint32_t kHeader = 25;  // opcode, file hash, start, end
  constexpr uint32_t kMaxBlock = 180 * 1024;
  struct Range {
    uint32_t start, end;
  };
  // What happens after the blocks arrived and before the probe.
  enum class Then { Nothing, WeEnd, WeCancel, SourceWithdraws };
  constexpr Then kNothing = Then::Nothing;
  struct Case {
    const char* name;
    std::vector<Range> asked;  // empty: no request
    std::vector<Range> blocks;
    bool otherFile;  // the blocks are of another file than the one asked
    Then then;
    uint8_t opcode;   // of the probe
    uint32_t length;  // of the probe, less kHeader
    bool exempt;
  };
  const std::vector<Range> one = {{0, 100000}};
  // The longest is the third.
  const std::vector<Range> three = {{0, 10000}, {20000, 30000}, {40000, 140000}};
  // name, asked, blocks, of another file, then, probe opcode and length less kHeader, exempt
  // clang-format off
  const Case cases[] = {
      {"nothing asked",                         {},    {},                         false, kNothing,              0x46, 1000,      false},
      {"nothing asked, a block's header alone", {},    {},                         false, kNothing,              0x46, 0,         false},
      {"exactly the header and the range",      one,   {},                         false, kNothing,              0x46, 100000,    true},
      {"one byte more",                         one,   {},                         false, kNothing,              0x46, 100001,    false},
      {"another opcode of that length",         one,   {},                         false, kNothing,              0x60, 100000,    false},
      {"a range past the largest block",        {{0, 300000}}, {},                 false, kNothing,              0x46, kMaxBlock, true},
      {"the rest after a first block",          one,   {{0, 40000}},               false, kNothing,              0x46, 60000,     true},
      {"one byte more than that rest",          one,   {{0, 40000}},               false, kNothing,              0x46, 60001,     false},
      {"past the rest after two blocks",        one,   {{0, 3000}, {3000, 70000}}, false, kNothing,              0x46, 30001,     false},
      {"a block of another file trims nothing", one,   {{0, 40000}},               true,  kNothing,              0x46, 100000,    true},
      {"the longest of three ranges",           three, {},                         false, kNothing,              0x46, 100000,    true},
      {"the third trimmed: what is left of it", three, {{40000, 110000}},          false, kNothing,              0x46, 30000,     true},
      {"the third trimmed, one byte more",      three, {{40000, 110000}},          false, kNothing,              0x46, 30001,     false},
      {"every range arrived",                   one,   {{0, 100000}},              false, kNothing,              0x46, 100000,    false},
      {"a block past the range's end",          {{0, 1000}}, {{0, 2000}},          false, kNothing,              0x46, 1000,      false},
      {"an inverted range awaits nothing",      {{5000, 1000}}, {},                false, kNothing,              0x46, 1000,      false},
      {"we ended the transfer (0x49)",          three, {},                         false, Then::WeEnd,           0x46, 100000,    false},
      {"we cancelled it (0x56)",                three, {},                         false, Then::WeCancel,        0x46, 100000,    false},
      {"the source withdrew (0x57)",            three, {},                         false, Then::SourceWithdraws, 0x46, 100000,    false},
  };
  // clang-format on
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Client c(kOwnId);
    ASSERT_NE(c.port, 0);
    FrameBudget& budget = c.pool->frameBudget();
    std::unique_ptr<FakePeer> source = greet(c, 0x42);
    Peer* peer = nullptr;
    ASSERT_TRUE(c.until([&] {
      return (peer = c.b.list.findPeerByHash(reinterpret_cast<const uint8_t*>(hash(0x42).data())));
    }));
    if (!k.asked.empty()) {
      uint32_t starts[3] = {}, ends[3] = {};
      for (size_t i = 0; i < k.asked.size(); ++i) {
        starts[i] = k.asked[i].start;
        ends[i] = k.asked[i].end;
      }
      peer->sendPartRequest(reinterpret_cast<const uint8_t*>(hash(0x77).data()), starts, ends);
    }
    // Sent as the client reads, so no socket buffer fills while it does not.
    auto feed = [&](const std::string& bytes) {
      size_t sent = 0;
      return c.until([&] {
        sent += source->sendSome(bytes.substr(sent));
        return sent == bytes.size();
      });
    };
    c.b.log.take();
    for (const Range& r : k.blocks) {
      ASSERT_TRUE(feed(packet(0x46, hash(k.otherFile ? 0x78 : 0x77) + u32(r.start) + u32(r.end) +
                                        std::string(r.end - r.start, 'd'))));
    }
    if (k.then == Then::WeEnd)
      peer->sendDownloadDone(reinterpret_cast<const uint8_t*>(hash(0x77).data()));
    if (k.then == Then::WeCancel) peer->sendCancelTransfer();
    if (k.then == Then::SourceWithdraws) {
      ASSERT_TRUE(feed(packet(0x57)));
    }
    // Every block and the withdrawal were handled before the probe begins.
    const size_t events = k.blocks.size() + (k.then == Then::SourceWithdraws ? 1 : 0);
    ASSERT_TRUE(c.until([&] { return c.b.log.lines().size() == events; }))
        << c.b.log.lines().size();

    const uint32_t length = kHeader + k.length;
    ASSERT_TRUE(
        feed(wire::u8(0xE3) + u32(length) + wire::u8(k.opcode) + std::string(length - 2, 'p')));
    TCPReadPacket& frame = peer->getReadPacket();
    ASSERT_TRUE(c.until(
        [&] { return frame.getLength() == length && frame.getBodyBytesRead() == length - 1; }));
    EXPECT_EQ(budget.total(), k.exempt ? 0 : int64_t{frame.getBodyCapacity()});
    EXPECT_FALSE(source->pollClosed());
  }
}

TEST(PeerLoopback, AnUnaskedCallbackAddressConnectsNowhere) {
  Client c(kOwnId);
  FakePeer target;
  std::unique_ptr<FakePeer> fake = greet(c, 0x42);
  fake->sendPacket(0x5A, u32(testsupport::loopbackIP()) + u16(target.port()));
  EXPECT_TRUE(pingAnswered(c, *fake));
  EXPECT_EQ(c.connector->pendingCount(), 0);
  EXPECT_FALSE(target.pollAccept());
}

TEST(PeerLoopback, OutgoingConnectionGreetsAndClosesWhenNobodyHoldsIt) {
  Client c(kOwnId);
  FakePeer uploader;
  UserMeta user;
  user.clientId = testsupport::loopbackIP();
  user.port = uploader.port();
  EXPECT_EQ(c.b.list.connectTo(&user, nullptr), 1);
  ASSERT_TRUE(c.until([&] { return uploader.pollAccept(); }));
  PeerFrame hello;
  ASSERT_TRUE(c.next(uploader, &hello));
  EXPECT_EQ(frameBytes(hello), packet(0x01, wire::hello(c.record(), kServerIp, kServerPort)));
  uploader.sendPacket(0x4C, wire::helloAnswer(fakeRecord(0x42, user.clientId), 0, 0));
  EXPECT_TRUE(c.until([&] { return uploader.pollClosed(); }));
  EXPECT_TRUE(c.until([&] { return c.b.list.peerCount() == 0; }));
  EXPECT_EQ(c.b.log.take().size(), 8u);  // added, then removed, to the four listeners
}

// A dial that connected but ended before the greeting completed (the far end refused our hello,
// say because it still holds our last connection, not yet read as closed) is a failed connect to
// everyone waiting for that user, once the user had the time to greet us over a dial of its own
// (two clients dialling each other refuse one of the dials): nothing else would tell them, and
// they would wait it out.
TEST(PeerLoopback, ADialThatEndsBeforeItsGreetingIsAFailedConnect) {
  struct Case {
    const char* name;
    // What the dialled user does once our hello arrived: false closes its end.
    std::function<bool(FakePeer&)> after;
    int elapsedMs;
    // The user then dials us itself.
    bool dialsUs;
  };
  const Case cases[] = {
      {"closed after our hello", [](FakePeer&) { return false; }, 0, false},
      {"a message before its answer", [](FakePeer& f) { return f.sendPacket(0x62); }, 0, false},
      {"silent past the greeting time", [](FakePeer&) { return true; }, 1000, false},
      {"closed, then it dials us", [](FakePeer&) { return false; }, 0, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Client c(kOwnId);
    c.b.chat.holdPeers = true;
    const int base = c.pool->connectionCount();
    auto uploader = std::make_unique<FakePeer>();
    UserMeta user;
    ASSERT_TRUE(dials(c, *uploader, testsupport::loopbackIP(), &user));
    if (!k.after(*uploader)) uploader.reset();
    ASSERT_TRUE(runUntil(
        *c.pool, [&] { return c.pool->connectionCount() == base; }, std::chrono::milliseconds(5000),
        k.elapsedMs));
    std::unique_ptr<FakePeer> own;
    if (k.dialsUs) {
      own = std::make_unique<FakePeer>(c.port);
      own->sendPacket(0x01, wire::hello(wire::userRecord(hash(0x42), user.clientId, user.port, "f"),
                                        kServerIp, kServerPort));
      ASSERT_TRUE(c.until([&] { return c.b.list.peerCount() == 1; }));
    }
    c.b.list.run(PeerList::kDialEndGraceMs - 1);
    const std::vector<std::string> quiet =
        k.dialsUs
            ? std::vector<std::string>{"dl:added f", "ul:added f", "fr:added f", "chat:added f"}
            : std::vector<std::string>{};
    EXPECT_EQ(c.b.log.take(), quiet);
    c.b.list.run(1);
    const std::string failed =
        " " + std::to_string(user.clientId) + " " + std::to_string(user.port);
    const std::vector<std::string> told =
        k.dialsUs ? std::vector<std::string>{}
                  : std::vector<std::string>{"dl:failed" + failed, "ul:failed" + failed,
                                             "fr:failed" + failed, "chat:failed" + failed};
    EXPECT_EQ(c.b.log.take(), told);
  }
}

// A connect registry whose attempts wait for the test before their connect threads start.
class HeldDialRegistry : public ConnectRegistry {
 public:
  using ConnectRegistry::ConnectRegistry;
  ~HeldDialRegistry() override { release(); }
  void release() {
    for (ConnectThread* thread : held_) thread->start();
    held_.clear();
  }

 protected:
  bool startConnectThread(ConnectThread* thread) override {
    held_.push_back(thread);
    return true;
  }

 private:
  std::vector<ConnectThread*> held_;
};

// Our dial to a user is still connecting when the user's own dial greets us; its hash is below
// ours, so its connection stays and our dial gives way. Then our dial fails (refused here; with
// the ephemeral ports used up it fails at once, and is reported at the end of the slice that read
// the greeting). Whoever waited for the user already holds the connection that stays: a failure
// now would make a source holding it give the user up. Without that connection the failure is
// told as always.
TEST(PeerLoopback, ADialThatFailsAfterItsUserGreetedUsOverItsOwnFailsNoOne) {
  for (bool userGreets : {true, false}) {
    SCOPED_TRACE(userGreets ? "the user greeted us" : "no other connection");
    Client c(kOwnId);
    c.b.dl.holdPeers = true;
    auto* held = new HeldDialRegistry(c.pool.get(), 2000);
    c.connector.reset(held);
    c.b.attach(c.pool.get(), held);
    // Bound without a listener: a connect there is refused.
    testsupport::HeldPort refusing;
    UserMeta user;
    user.clientId = testsupport::loopbackIP();
    user.port = refusing.port();
    ASSERT_EQ(c.b.list.connectTo(&user, nullptr), ConnectResult::UnderWay);
    std::unique_ptr<FakePeer> own;
    if (userGreets) {
      // Below our own hash, which is random, whatever it is.
      std::string lowest(16, '\0');
      lowest[15] = 1;
      own = std::make_unique<FakePeer>(c.port);
      own->sendPacket(0x01, wire::hello(wire::userRecord(lowest, user.clientId, user.port, "f"),
                                        kServerIp, kServerPort));
      ASSERT_TRUE(c.until([&] { return c.b.list.peerCount() == 1; }));
      EXPECT_EQ(c.b.log.take(), (std::vector<std::string>{"dl:added f", "ul:added f", "fr:added f",
                                                          "chat:added f"}));
    }
    held->release();
    ASSERT_TRUE(c.until([&] { return c.connector->pendingCount() == 0; }));
    c.pool->run(0);
    const std::string failed =
        " " + std::to_string(user.clientId) + " " + std::to_string(user.port);
    const std::vector<std::string> told =
        userGreets ? std::vector<std::string>{}
                   : std::vector<std::string>{"dl:failed" + failed, "ul:failed" + failed,
                                              "fr:failed" + failed, "chat:failed" + failed};
    EXPECT_EQ(c.b.log.take(), told);
    EXPECT_EQ(c.b.list.peerCount(), userGreets ? 1 : 0);
  }
}

// The last holder of a connection we opened lets go, and before its close has gone out someone
// takes it again (an upload serving a request that came a moment late): the connection stays for
// the new holder, and closes once that one lets go.
TEST(PeerLoopback, AUseTakenAgainBeforeTheCloseWentOutKeepsTheConnection) {
  Client c(kOwnId);
  c.b.chat.holdPeers = true;
  FakePeer uploader;
  UserMeta user;
  ASSERT_TRUE(dials(c, uploader, testsupport::loopbackIP(), &user));
  uploader.sendPacket(0x4C, wire::helloAnswer(fakeRecord(0x42, user.clientId), 0, 0));
  ASSERT_TRUE(c.until([&] { return c.b.list.peerCount() == 1; }));
  Peer* peer = c.b.list.findPeerByHash(reinterpret_cast<const uint8_t*>(hash(0x42).data()));
  ASSERT_NE(peer, nullptr);
  // No slice between the two: the close is queued and not sent.
  peer->release();
  PeerHandle again = PeerHandle::acquired(peer);
  EXPECT_TRUE(pingAnswered(c, uploader));
  EXPECT_FALSE(uploader.pollClosed());
  again.reset();
  EXPECT_TRUE(c.until([&] { return uploader.pollClosed(); }));
}

TEST(PeerLoopback, CallbackConnectionStaysOpenForTheCaller) {
  Client c(0x1234);  // a low ID: others reach us only through call-backs
  c.b.services.share(0x11, "song.mp3", 20000000, 3, true);
  FakePeer caller;
  PeerHooks hooks(c.b.list);
  UserMeta user;
  user.clientId = testsupport::loopbackIP();
  user.port = caller.port();
  hooks.connectToCaller(user);
  ASSERT_TRUE(c.until([&] { return caller.pollAccept(); }));
  PeerFrame hello;
  ASSERT_TRUE(c.next(caller, &hello));
  EXPECT_EQ(hello.opcode, 0x01);
  caller.sendPacket(0x4C, wire::helloAnswer(fakeRecord(0x42, user.clientId), 0, 0));
  EXPECT_TRUE(c.until([&] { return c.b.list.peerCount() == 1; }));
  // The caller now has its say on the same connection.
  caller.sendPacket(0x4F, hash(0x11));
  PeerFrame map;
  ASSERT_TRUE(c.next(caller, &map));
  EXPECT_EQ(frameBytes(map), packet(0x50, hash(0x11) + u16(0)));
  EXPECT_TRUE(pingAnswered(c, caller));
  EXPECT_FALSE(caller.pollClosed());
}

TEST(PeerLoopback, DoorAcceptsBelowTwiceTheConnectionLimit) {
  Client c(kOwnId);
  c.b.options.setMaxCon(1);  // the door itself is one connection
  std::unique_ptr<FakePeer> first = greet(c, 0x42);
  FakePeer second(c.port);
  EXPECT_TRUE(c.until([&] { return second.pollClosed(); }));
  EXPECT_TRUE(pingAnswered(c, *first));
}

// A fake downloader coming from that loopback address, greeted at the client's door with the
// record.
std::unique_ptr<FakePeer> greetFrom(Client& c, const std::string& from, const std::string& record) {
  auto fake = std::make_unique<FakePeer>(c.port, from);
  EXPECT_TRUE(fake->connected());
  fake->sendPacket(0x01, wire::hello(record, kServerIp, kServerPort));
  PeerFrame answer;
  EXPECT_TRUE(c.next(*fake, &answer));
  EXPECT_EQ(answer.opcode, 0x4C);
  return fake;
}

TEST(PeerLoopback, AHighIdClaimedOnAConnectionToTheDoorMustBeWhereItCameFrom) {
  struct Case {
    const char* name;
    const char* from;
    // The claim: the first greeting's (true) or a later message's.
    bool inHello;
    std::function<std::string(const std::string& record)> later;
    bool believed;
  };
  const Case cases[] = {
      {"hello naming the address it came from", "127.0.0.2", true, nullptr, true},
      {"hello naming another address", "127.0.0.1", true, nullptr, false},
      {"client-ID notice naming another address", "127.0.0.1", false,
       [](const std::string&) { return packet(0x4D, u32(clientIdOf("127.0.0.2")) + u32(0)); },
       false},
      {"later hello answer naming another address", "127.0.0.1", false,
       [](const std::string& record) { return packet(0x4C, wire::helloAnswer(record, 0, 0)); },
       false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Client c(kOwnId);
    // The claimed address listens: a dial to it would be seen there.
    FakePeer claimed(FakePeer::ListenOn{"127.0.0.2"});
    const uint32_t claimedId = clientIdOf("127.0.0.2");
    const std::string claim = wire::userRecord(hash(0x42), claimedId, claimed.port(), "fake");
    const std::string honest =
        wire::userRecord(hash(0x42), clientIdOf(k.from), claimed.port(), "fake");
    std::unique_ptr<FakePeer> fake = greetFrom(c, k.from, k.inHello ? claim : honest);
    if (k.later) fake->send(k.later(claim));
    ASSERT_TRUE(pingAnswered(c, *fake));

    Peer* peer = c.b.list.findPeerByHash(reinterpret_cast<const uint8_t*>(hash(0x42).data()));
    ASSERT_NE(peer, nullptr);
    UserMeta user;
    user.clientId = peer->user().clientId;
    user.port = peer->user().port;
    EXPECT_EQ(user.clientId, k.believed ? claimedId : clientIdOf(k.from));
    EXPECT_EQ(user.port, k.believed ? claimed.port() : 0);
    EXPECT_STREQ(peer->getIPText(), k.believed ? "127.0.0.2" : k.from);

    // Gone, the user is dialled only where it showed it listens.
    fake.reset();
    ASSERT_TRUE(c.until([&] { return c.b.list.peerCount() == 0; }));
    EXPECT_EQ(c.b.list.connectTo(&user, nullptr), k.believed ? 1 : 3);
    if (k.believed) {
      EXPECT_TRUE(c.until([&] { return claimed.pollAccept(); }));
    } else {
      EXPECT_EQ(c.connector->pendingCount(), 0);
      EXPECT_FALSE(claimed.pollAccept());
    }
  }
}

// The same rule on a connection the client opened itself (a slot calling a queued user back): the
// address it dialled is the one a claim must name.
TEST(PeerLoopback, AHighIdClaimedOnAConnectionWeOpenedMustBeTheAddressWeDialled) {
  struct Case {
    const char* name;
    // What the called user sends after the record of its answer.
    std::function<std::string(uint32_t claimedId, uint16_t port)> later;
    // The answer's record names the claimed address (true) or the one dialled.
    bool inAnswer;
    bool believed;
  };
  const Case cases[] = {
      {"answer naming the address dialled", nullptr, false, true},
      {"answer naming another address", nullptr, true, false},
      {"client-ID notice naming another address",
       [](uint32_t id, uint16_t) { return packet(0x4D, u32(id) + u32(0)); }, false, false},
      {"later hello answer naming another address",
       [](uint32_t id, uint16_t port) {
         return packet(0x4C, wire::helloAnswer(wire::userRecord(hash(0x42), id, port, "f"), 0, 0));
       },
       false, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Client c(kOwnId);
    // A listener at the claimed address sees any dial made to it; both listen on one port, as a
    // notice names only an address.
    FakePeer claimed(FakePeer::ListenOn{"127.0.0.9"});
    const uint32_t claimedId = clientIdOf("127.0.0.9");
    FakePeer called(FakePeer::ListenOn{"127.0.0.7", claimed.port()});
    const uint32_t calledId = clientIdOf("127.0.0.7");
    // Held open by a listener, as an upload slot holds the user it calls back.
    c.b.chat.holdPeers = true;
    UserMeta queued;
    ASSERT_TRUE(dials(c, called, calledId, &queued));
    called.sendPacket(
        0x4C, wire::helloAnswer(wire::userRecord(hash(0x42), k.inAnswer ? claimedId : calledId,
                                                 called.port(), "fake"),
                                0, 0));
    if (k.later) called.send(k.later(claimedId, called.port()));
    ASSERT_TRUE(pingAnswered(c, called));

    Peer* peer = c.b.list.findPeerByHash(reinterpret_cast<const uint8_t*>(hash(0x42).data()));
    ASSERT_NE(peer, nullptr);
    UserMeta user;
    user.clientId = peer->user().clientId;
    user.port = peer->user().port;
    EXPECT_EQ(user.clientId, calledId);
    EXPECT_EQ(user.port, k.believed ? called.port() : 0);
    EXPECT_STREQ(peer->getIPText(), "127.0.0.7");

    // Let go, the user is dialled again only where it was reached.
    peer->release();
    ASSERT_TRUE(c.until([&] { return c.b.list.peerCount() == 0; }));
    EXPECT_EQ(c.b.list.connectTo(&user, nullptr), k.believed ? 1 : 3);
    EXPECT_TRUE(c.until([&] { return c.connector->pendingCount() == 0; }));
    EXPECT_FALSE(claimed.pollAccept());
  }
}

TEST(PeerLoopback, OneAddressHoldsOnlyItsShareOfTheDoor) {
  Client c(kOwnId);
  const int share = IncomingConnections::kMaxPerAddress;
  const uint32_t host = clientIdOf("127.0.0.3");
  std::vector<std::unique_ptr<FakePeer>> silent;
  for (int i = 0; i < share; ++i) silent.push_back(std::make_unique<FakePeer>(c.port, "127.0.0.3"));
  ASSERT_TRUE(c.until([&] { return c.b.list.incoming().countFrom(host) == share; }));
  FakePeer over(c.port, "127.0.0.3");
  EXPECT_TRUE(c.until([&] { return over.pollClosed(); }));
  // Another host still gets in and is greeted.
  std::unique_ptr<FakePeer> other =
      greetFrom(c, "127.0.0.4", wire::userRecord(hash(0x44), clientIdOf("127.0.0.4"), 6000, "o"));
  EXPECT_TRUE(pingAnswered(c, *other));
  // A connection that goes makes room for the next one.
  silent.pop_back();
  ASSERT_TRUE(c.until([&] { return c.b.list.incoming().countFrom(host) == share - 1; }));
  FakePeer again(c.port, "127.0.0.3");
  EXPECT_TRUE(c.until([&] { return c.b.list.incoming().countFrom(host) == share; }));
  EXPECT_FALSE(again.pollClosed());
}

TEST(PeerLoopback, ConnectionsToTheDoorLeaveRoomForTheClientsOwnDials) {
  Client c(kOwnId);
  const int maxCon = PeerList::kOutgoingReserve + 2;
  c.b.options.setMaxCon(maxCon);
  // Silent connections from several hosts, until the door takes no more (twice the limit).
  const int share = IncomingConnections::kMaxPerAddress;
  std::vector<std::unique_ptr<FakePeer>> silent;
  for (int i = 0; i < 2 * maxCon; ++i)
    silent.push_back(
        std::make_unique<FakePeer>(c.port, "127.0.1." + std::to_string(1 + i / share)));
  ASSERT_TRUE(c.until([&] { return c.pool->connectionCount() == 2 * maxCon; }));
  ASSERT_GE(c.b.list.incoming().count(), maxCon);

  FakePeer uploader;
  UserMeta user;
  user.clientId = testsupport::loopbackIP();
  user.port = uploader.port();
  EXPECT_EQ(c.b.list.connectTo(&user, nullptr), 1);
  EXPECT_TRUE(c.until([&] { return uploader.pollAccept(); }));
}

// At a full door, a host that holds nothing there yet gets in: the connection that has done least
// makes room (one that never greeted, the oldest; else one greeted, from the address holding the
// most, quiet before talking, the longest silent), and the flood's next connection does not take
// the newcomer's place while its hello is on the way. Time passes in the slices' figures.
TEST(PeerLoopback, AFullDoorMakesRoomForAHostThatHoldsNothingThere) {
  struct Case {
    const char* name;
    bool greeted;
    // Of the client's clock, after the door filled.
    int quietMs;
    const char* newcomer;
    // The flood connection closed for the newcomer, in the order they came; -1: the newcomer is
    // refused instead.
    int closed;
    // A flood connection something of ours holds (a transfer); -1: none.
    int inUse = -1;
  };
  // 127.0.1.2 comes first with 3, then 127.0.1.1 with 8: the oldest connection is 127.0.1.2's
  // first, the address holding the most is 127.0.1.1, whose longest silent is the fourth.
  const std::vector<std::string> from = {"127.0.1.2", "127.0.1.2", "127.0.1.2", "127.0.1.1",
                                         "127.0.1.1", "127.0.1.1", "127.0.1.1", "127.0.1.1",
                                         "127.0.1.1", "127.0.1.1", "127.0.1.1"};
  const Case cases[] = {
      {"never greeted: the oldest goes", false, 0, "127.0.2.1", 0},
      {"greeted and quiet: the longest silent of the address holding most goes", true,
       IncomingConnections::kQuietMs, "127.0.2.1", 3},
      {"greeted and still talking: the longest silent of the address holding most goes", true, 100,
       "127.0.2.1", 3},
      {"greeted and still talking, the longest silent held by a transfer: the next one goes", true,
       100, "127.0.2.1", 4, 3},
      {"greeted and still talking, for a host that holds some there: all keep their places", true,
       100, "127.0.1.2", -1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Client c(kOwnId);
    const int maxCon = 6;
    c.b.options.setMaxCon(maxCon);  // the door itself and 11 connections fill the pool
    std::vector<std::unique_ptr<FakePeer>> flood;
    uint8_t user = 0x50;
    for (const std::string& host : from) {
      if (k.greeted) {
        // Users behind one address listen on ports of their own.
        const std::string record = wire::userRecord(hash(user), clientIdOf(host), 6000 + user, "f");
        ++user;
        flood.push_back(greetFrom(c, host, record));
      } else {
        flood.push_back(std::make_unique<FakePeer>(c.port, host));
      }
      ASSERT_TRUE(c.until([&] { return c.b.list.incoming().count() == int(flood.size()); }));
      c.pool->run(100);
    }
    ASSERT_EQ(c.pool->connectionCount(), 2 * maxCon);
    if (k.inUse >= 0) {
      Peer* held = c.b.list.findPeerByHash(
          reinterpret_cast<const uint8_t*>(hash(uint8_t(0x50 + k.inUse)).data()));
      ASSERT_NE(held, nullptr);
      held->addRef();
    }
    c.pool->run(k.quietMs);

    const std::string newHost = k.newcomer;
    FakePeer newcomer(c.port, newHost);
    ASSERT_TRUE(c.until([&] {
      return newcomer.pollClosed() || c.b.list.incoming().countFrom(clientIdOf(newHost)) == 1;
    }));
    if (k.closed < 0) {
      EXPECT_TRUE(c.until([&] { return newcomer.pollClosed(); }));
    } else {
      EXPECT_TRUE(c.until([&] { return flood[size_t(k.closed)]->pollClosed(); }));
      // The flood comes back at once from the address that holds the most, before the
      // newcomer's hello is read: it is refused.
      FakePeer again(c.port, "127.0.1.1");
      EXPECT_TRUE(c.until([&] { return again.pollClosed(); }));
      newcomer.sendPacket(
          0x01, wire::hello(wire::userRecord(hash(0x44), clientIdOf(newHost), 6000, "new"),
                            kServerIp, kServerPort));
      PeerFrame answer;
      ASSERT_TRUE(c.next(newcomer, &answer));
      EXPECT_EQ(answer.opcode, 0x4C);
      EXPECT_TRUE(pingAnswered(c, newcomer));
    }
    for (size_t i = 0; i < flood.size(); ++i) {
      if (int(i) != k.closed) {
        EXPECT_FALSE(flood[i]->pollClosed()) << i;
      }
    }
  }
}

// Hosts that each hold 8 greeted connections at a full door and keep every one of them talking,
// a frame every 4 s of the client's clock (inside the 5 s after which a silent one may give its
// place), and take back at once each place they lose. Another host that holds nothing there
// greets 20 times, one connection after the other: each hello must be answered. Talking costs the
// flood nothing, so it must not keep the door shut. Time passes in the slices' figures.
TEST(PeerLoopback, HostsTalkingOnEveryConnectionStillLeaveRoomForAnotherHost) {
  struct Case {
    const char* name;
    int hosts;
    // The n-th host's address.
    std::function<std::string(int n)> address;
    std::string chatter;
  };
  const auto oneNetwork = [](int n) { return "127.0.3." + std::to_string(1 + n); };
  const Case cases[] = {
      {"15 hosts of one network ping", 15, oneNetwork, packet(0x62)},
      {"15 hosts repeat a part-map request", 15, oneNetwork, packet(0x4F, hash(0x11))},
      {"15 hosts repeat a file-name request", 15, oneNetwork, packet(0x58, hash(0x11))},
      {"45 hosts on 45 networks ping", 45,
       [](int n) { return "127." + std::to_string(10 + n) + ".0.1"; }, packet(0x62)},
  };
  constexpr int kPerHost = 8;
  constexpr int kChatterEveryMs = 4000;
  constexpr int kHellos = 20;
  const std::string newHost = "127.0.200.1";
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Client c(kOwnId);
    ASSERT_EQ(c.b.options.getMaxCon(), 60);  // the door and 119 connections fill it
    c.b.services.share(0x11, "small.bin", 1000000, 1, true);
    // Every connection greets as a user of its own.
    uint32_t users = 0;
    auto record = [&](const std::string& from) {
      const std::string userHash = std::string(12, '\xA5') + u32(++users);
      // Users behind one address listen on ports of their own.
      return wire::userRecord(userHash, clientIdOf(from), static_cast<uint16_t>(6000 + users), "u");
    };
    // Connects and greets; true when answered, false when the door closed it.
    auto greets = [&](FakePeer& fake, const std::string& from) {
      fake.sendPacket(0x01, wire::hello(record(from), kServerIp, kServerPort));
      PeerFrame answer;
      bool answered = false;
      EXPECT_TRUE(c.until([&] {
        answered = fake.poll(&answer) && answer.opcode == 0x4C;
        return answered || fake.pollClosed();
      }));
      return answered;
    };
    std::vector<std::pair<std::string, std::unique_ptr<FakePeer>>> flood;
    for (int h = 0; h < k.hosts; ++h)
      for (int i = 0; i < kPerHost; ++i) flood.emplace_back(k.address(h), nullptr);

    int answered = 0;
    for (int round = 0; round < kHellos; ++round) {
      // The flood takes back its places, then talks on each; the newcomer greets a while later.
      for (auto& [from, fake] : flood) {
        if (fake && !fake->pollClosed()) continue;
        fake = std::make_unique<FakePeer>(c.port, from);
        greets(*fake, from);
      }
      for (auto& [from, fake] : flood)
        if (!fake->pollClosed()) fake->send(k.chatter);
      ASSERT_TRUE(c.until([&] {
        for (const auto& o : c.b.list.incoming().occupants())
          if (o.peer->getIdleMs() > 1) return false;
        return true;
      }));
      ASSERT_EQ(c.pool->connectionCount(), 120);
      c.pool->run(kChatterEveryMs);

      {
        FakePeer newcomer(c.port, newHost);
        if (greets(newcomer, newHost)) ++answered;
      }
      ASSERT_TRUE(c.until([&] { return c.b.list.incoming().countFrom(clientIdOf(newHost)) == 0; }));
    }
    EXPECT_EQ(answered, 20);
  }
}

TEST(PeerLoopback, TwoClientsGreetEachOtherAndPing) {
  // Both on 127.0.0.1, the address each one's connection comes from, told apart by their ports.
  Client a(testsupport::loopbackIP());
  Client b(testsupport::loopbackIP());
  b.b.chat.holdPeers = true;  // like a chat conversation holding its connection
  UserMeta userA;
  userA.clientId = a.b.options.getOwnID();
  userA.port = a.port;
  ASSERT_EQ(b.b.list.connectTo(&userA, nullptr), 1);
  uint8_t hashA[16], hashB[16];
  a.b.options.getUserHash(hashA);
  b.b.options.getUserHash(hashB);
  Peer* atA = nullptr;
  Peer* atB = nullptr;
  auto both = [&](const std::function<bool()>& predicate) {
    return testsupport::waitFor([&] {
      a.pool->run(0);
      b.pool->run(0);
      return predicate();
    });
  };
  ASSERT_TRUE(both([&] {
    atA = a.b.list.findPeerByHash(hashB);
    atB = b.b.list.findPeerByHash(hashA);
    return atA && atB;
  }));
  EXPECT_EQ(atA->user().port, b.port);
  EXPECT_EQ(atB->user().clientId, a.b.options.getOwnID());
  EXPECT_STREQ(atB->getName(), "me");

  // The ping goes out and its answer (one 6-byte frame) comes back.
  int receivedA = atA->getBytesReceived();
  int receivedB = atB->getBytesReceived();
  atB->sendPing();
  EXPECT_TRUE(both([&] { return atB->getBytesReceived() == receivedB + 6; }));
  EXPECT_EQ(atA->getBytesReceived(), receivedA + 6);
  atB->release();
}

// Each client dials the other on its own task thread at the same moment (a barrier), so their
// hellos cross: each must end with one connection to the other, the one opened by the lower user
// hash, and the listener that held a connection holds that one. Every round has new random
// identities.
TEST(PeerLoopback, ClientsDiallingEachOtherAtOnceKeepOneConnection) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    // Both on 127.0.0.1, the address each one's connection comes from.
    Client a(testsupport::loopbackIP());
    Client b(testsupport::loopbackIP());
    ASSERT_TRUE(a.port != 0 && b.port != 0);
    a.b.dl.holdPeers = true;
    b.b.dl.holdPeers = true;
    const int aBase = a.pool->connectionCount();
    const int bBase = b.pool->connectionCount();
    UserMeta userA, userB;
    userA.clientId = a.b.options.getOwnID();
    userA.port = a.port;
    userB.clientId = b.b.options.getOwnID();
    userB.port = b.port;

    std::atomic<int> ready{0};
    std::atomic<bool> stop{false};
    std::atomic<int> dialled{0};
    auto taskThread = [&](Client& self, UserMeta& other) {
      return std::thread([&] {
        TaskThreadScope standIn;  // this client's task thread
        ready.fetch_add(1);
        while (ready.load() < 2) std::this_thread::yield();
        if (self.b.list.connectTo(&other, nullptr) == ConnectResult::UnderWay) dialled.fetch_add(1);
        // A second dial while the first greets starts nothing.
        if (self.b.list.connectTo(&other, nullptr) == ConnectResult::UnderWay) dialled.fetch_add(1);
        while (!stop.load()) self.pool->run(0);
      });
    };
    auto settled = [&] {
      return a.b.list.peerCount() == 1 && b.b.list.peerCount() == 1 &&
             a.pool->connectionCount() == aBase + 1 && b.pool->connectionCount() == bBase + 1 &&
             a.connector->pendingCount() == 0 && b.connector->pendingCount() == 0;
    };
    std::thread ta = taskThread(a, userB);
    std::thread tb = taskThread(b, userA);
    bool done = testsupport::waitFor(settled);
    stop = true;
    ta.join();
    tb.join();
    ASSERT_TRUE(done) << "registered " << a.b.list.peerCount() << " and " << b.b.list.peerCount();
    EXPECT_EQ(dialled.load(), 4);

    uint8_t hashA[16], hashB[16];
    a.b.options.getUserHash(hashA);
    b.b.options.getUserHash(hashB);
    Peer* atA = a.b.list.findPeerByHash(hashB);
    Peer* atB = b.b.list.findPeerByHash(hashA);
    ASSERT_TRUE(atA && atB);
    // Both ends kept the connection opened by the lower hash.
    const bool aLower = std::memcmp(hashA, hashB, 16) < 0;
    EXPECT_EQ(atA->isOutgoing(), aLower);
    EXPECT_EQ(atB->isOutgoing(), !aLower);
    EXPECT_EQ(a.b.dl.held, std::vector<Peer*>{atA});
    EXPECT_EQ(b.b.dl.held, std::vector<Peer*>{atB});
    // The dial that gave way or was refused failed nothing: its user is connected.
    for (Client* side : {&a, &b}) {
      side->b.list.run(PeerList::kDialEndGraceMs);
      for (const std::string& line : side->b.log.take())
        EXPECT_EQ(line.find(":failed"), std::string::npos) << line;
    }

    // It carries traffic both ways, and stays the only one.
    int receivedB = atB->getBytesReceived();
    atB->sendPing();
    EXPECT_TRUE(testsupport::waitFor([&] {
      a.pool->run(0);
      b.pool->run(0);
      return atB->getBytesReceived() == receivedB + 6;
    }));
    EXPECT_TRUE(settled());
  }
}

}  // namespace
