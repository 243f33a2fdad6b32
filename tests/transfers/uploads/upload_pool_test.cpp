// The upload pool and its uploads against peers driven without sockets: the exact 0x55, 0x46,
// 0x48 and 0x57 bytes a downloader receives, blocks clocked by their sending, the uses taken on a
// connection given back on every path, and requests outside the file or a moment late.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "foundation/ConnectRegistry.h"
#include "foundation/SocketPool.h"
#include "support/heap_usage.h"
#include "support/no_thread_registry.h"
#include "support/peer_bench.h"
#include "support/pool_helpers.h"
#include "support/temp_dir.h"
#include "transfers/peers/Peer.h"
#include "transfers/peers/PeerList.h"
#include "transfers/uploads/Upload.h"
#include "transfers/uploads/UploadPool.h"
#include "v4oru/file/file_system.h"

namespace {

using namespace peertest;
using wire::packet;
using wire::u32;

std::string pattern(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return s;
}

struct FakeFiles : UploadFiles {
  std::map<std::string, SharedFile> shared;
  bool findShared(const uint8_t* hash, SharedFile* out) override {
    auto it = shared.find(std::string(reinterpret_cast<const char*>(hash), 16));
    if (it == shared.end()) return false;
    *out = it->second;
    return true;
  }
  PartialFile* findPartial(const uint8_t*) override { return nullptr; }
  float socketUploadRate() override { return socketRate; }
  float socketRate = 0;
};

// Takes what the peer queued, as bytes, and lets each data block "go out" (onSent), which clocks
// the next one; close markers are left out.
std::vector<std::string> flush(Peer& peer) {
  std::vector<std::string> out;
  while (void* item = peer.sendQueue().removeAt(0)) {
    std::unique_ptr<TCPPacket> p(static_cast<TCPPacket*>(item));
    if (p->isCloseAfter()) continue;
    out.emplace_back(reinterpret_cast<const char*>(p->data()),
                     static_cast<size_t>(p->getTotalSize()));
    p->onSent();
  }
  return out;
}

PartRequest request(const std::string& hash, std::vector<std::pair<uint32_t, uint32_t>> ranges) {
  PartRequest r{};
  std::copy(hash.begin(), hash.end(), r.hash);
  for (size_t i = 0; i < ranges.size(); ++i) {
    r.starts[i] = ranges[i].first;
    r.ends[i] = ranges[i].second;
  }
  return r;
}

struct PoolTest : ::testing::Test {
  void SetUp() override {
    b.list.addListener(&pool);
    content = pattern(20000);
    ASSERT_TRUE(testsupport::writeFile(dir.file("shared.bin"), content));
    files.shared[hash] = {dir.file("shared.bin"), "shared.bin", 0};
  }
  std::string block(uint32_t start, uint32_t end) {
    return packet(0x46, hash + u32(start) + u32(end) + content.substr(start, end - start));
  }
  // A downloader that asked for the file and was sent 0x55 by the next slice.
  std::unique_ptr<Peer> accepted(uint8_t hashByte) { return accepted(hashByte, hash); }
  std::unique_ptr<Peer> accepted(uint8_t hashByte, const std::string& file) {
    return accepted(hashByte, file, pool);
  }
  std::unique_ptr<Peer> accepted(uint8_t hashByte, const std::string& file, UploadPool& by) {
    auto peer = b.greeted(std::string("d") + std::to_string(hashByte), hashByte,
                          0x0200000A + hashByte, static_cast<uint16_t>(5000 + hashByte));
    base = peer->getRefCount();
    by.queueUser(peer.get(), reinterpret_cast<const uint8_t*>(file.data()));
    by.run(0);
    EXPECT_EQ(flush(*peer), std::vector<std::string>{packet(0x55)});
    // 0x55 goes with a use of the connection.
    EXPECT_EQ(peer->getRefCount(), base + 1);
    return peer;
  }

  // Closes the connections, twice over two slices, so that no slot holds an upload or a pending
  // user and nobody waits: false when one still does.
  bool closeAll(std::initializer_list<Peer*> peers) {
    for (int pass = 0; pass < 2; ++pass) {
      for (Peer* p : peers) {
        pool.connectionClosed(p);
        flush(*p);
      }
      pool.run(0);
    }
    if (pool.queue().userCount() != 0) return false;
    for (const auto& slot : pool.slots())
      if (slot->hasUpload() || slot->hasPending()) return false;
    return true;
  }

  Bench b;
  testsupport::TempDir dir;
  std::string content;
  std::string hash = wire::hash(0xA1);
  // The uses a greeted peer has before the pool takes any.
  int base = 0;
  FakeFiles files;
  UploadPool pool{b.list, files, b.options};
};

TEST_F(PoolTest, AcceptedUserGetsItsRangesAsExactBlocksAndTheConnectionBack) {
  std::unique_ptr<Peer> peer = accepted(0x42);
  pool.requestParts(peer.get(), request(hash, {{0, 700}, {1000, 1300}, {5, 0}}));
  // 512-byte blocks until the first rate sample; range 0 is cut at its end.
  EXPECT_EQ(flush(*peer),
            (std::vector<std::string>{block(0, 512), block(512, 700), block(1000, 1300)}));
  EXPECT_FALSE(pool.slots()[0]->hasUpload() || pool.slots()[1]->hasUpload());
  // Everything sent: the connection's uses are all given back.
  EXPECT_EQ(peer->getRefCount(), base);
}

TEST_F(PoolTest, RequestsThatCannotBeServedAreAnsweredAndEndWithoutHoldingTheSlot) {
  struct Case {
    const char* name;
    std::string hash;
    std::pair<uint32_t, uint32_t> range;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"not shared", wire::hash(0xB2), {0, 10}, {packet(0x48, wire::hash(0xB2))}},
      {"past the end of the file", hash, {19900, 21000}, {}},
      {"far outside the file", hash, {0xFFFFFF00u, 0xFFFFFFFFu}, {}},
  };
  uint8_t user = 0x50;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Peer> peer = accepted(user++);
    pool.requestParts(peer.get(), request(c.hash, {c.range}));
    EXPECT_EQ(flush(*peer), c.expected);
    EXPECT_FALSE(pool.slots()[0]->hasUpload() || pool.slots()[1]->hasUpload());
    EXPECT_EQ(peer->getRefCount(), base);
  }
}

TEST_F(PoolTest, ALateRequestIsServedWhileTheSlotIsIdleAndToldOtherwise) {
  std::unique_ptr<Peer> first = accepted(0x42);
  first->addRef();  // held elsewhere too (a download of our own on the same connection)
  pool.requestParts(first.get(), request(hash, {{0, 100}}));
  EXPECT_EQ(flush(*first), std::vector<std::string>{block(0, 100)});
  // Its next request comes after the upload ended: still its slot.
  pool.requestParts(first.get(), request(hash, {{100, 200}}));
  EXPECT_EQ(flush(*first), std::vector<std::string>{block(100, 200)});
  // Now both slots go to others; a late request is told the slot is gone.
  std::unique_ptr<Peer> second = accepted(0x43);
  std::unique_ptr<Peer> third = accepted(0x44);
  pool.requestParts(first.get(), request(hash, {{200, 300}}));
  EXPECT_EQ(flush(*first), std::vector<std::string>{packet(0x57)});
  // A request from a connection no slot ever served is dropped.
  pool.requestParts(first.get(), request(hash, {{200, 300}}));
  EXPECT_TRUE(flush(*first).empty());
  EXPECT_EQ(first->getRefCount(), base + 1);
}

// A downloader repeats a request whose blocks crossed it: nothing goes twice, and its next request
// is served as any that comes after its upload sent all it asked for.
TEST_F(PoolTest, ARequestRepeatingRangesAlreadySentLeavesTheNextOneServed) {
  std::unique_ptr<Peer> peer = accepted(0x42);
  pool.requestParts(peer.get(), request(hash, {{0, 100}, {100, 200}}));
  EXPECT_EQ(flush(*peer), (std::vector<std::string>{block(0, 100), block(100, 200)}));
  pool.requestParts(peer.get(), request(hash, {{100, 200}}));
  EXPECT_TRUE(flush(*peer).empty());
  pool.requestParts(peer.get(), request(hash, {{200, 300}}));
  EXPECT_EQ(flush(*peer), std::vector<std::string>{block(200, 300)});
}

TEST_F(PoolTest, ALateRequestGoesOnAtTheMeasuredRateAndBlockSize) {
  std::unique_ptr<Peer> peer = accepted(0x42);
  pool.requestParts(peer.get(), request(hash, {{0, 10000}}));
  Upload* first = nullptr;
  for (const auto& slot : pool.slots())
    if (slot->hasUpload()) first = slot->upload();
  ASSERT_NE(first, nullptr);
  // 100000 bytes went out within one sample: about 50 bytes per ms, 1791-byte blocks.
  first->addBytesSent(100000);
  pool.run(Upload::kSampleMs + 1);
  const float rate = first->getRate();
  const int size = first->getBlockSize();
  ASSERT_GT(size, Upload::kInitialBlockSize);
  flush(*peer);
  ASSERT_FALSE(pool.slots()[0]->hasUpload() || pool.slots()[1]->hasUpload());

  // The next request comes after the last range went out: its upload keeps those figures.
  pool.requestParts(peer.get(), request(hash, {{10000, 14000}}));
  Upload* next = nullptr;
  for (const auto& slot : pool.slots())
    if (slot->hasUpload()) next = slot->upload();
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->getRate(), rate);
  std::vector<std::string> blocks = flush(*peer);
  ASSERT_FALSE(blocks.empty());
  EXPECT_EQ(blocks[0], block(10000, 10000 + size));
}

TEST_F(PoolTest, AnotherFileAskedOnTheUploadsConnectionIsServedFromThatFile) {
  const std::string other = wire::hash(0xA2);
  const std::string otherContent = pattern(1000).substr(500);
  ASSERT_TRUE(testsupport::writeFile(dir.file("other.bin"), otherContent));
  files.shared[other] = {dir.file("other.bin"), "other.bin", 0};
  std::unique_ptr<Peer> peer = accepted(0x42);
  pool.requestParts(peer.get(), request(hash, {{0, 10000}}));
  // An unshared file is refused and the running upload goes on.
  pool.requestParts(peer.get(), request(wire::hash(0xB2), {{0, 10}}));
  pool.requestParts(peer.get(), request(other, {{100, 400}}));
  // The blocks already queued go out; then only the other file, under its own hash.
  EXPECT_EQ(flush(*peer),
            (std::vector<std::string>{
                block(0, 512),
                block(512, 1024),
                packet(0x48, wire::hash(0xB2)),
                packet(0x46, other + u32(100) + u32(400) + otherContent.substr(100, 300)),
            }));
  EXPECT_FALSE(pool.slots()[0]->hasUpload() || pool.slots()[1]->hasUpload());
  EXPECT_EQ(peer->getRefCount(), base);
}

// One user downloading two files over one connection holds two slots. A request for one file
// goes to that file's upload, and when one file is done (0x49 with its hash) the other's upload
// goes on: switching or ending the other would leave the user's source for it waiting for ranges
// that never come.
TEST_F(PoolTest, AConnectionCarryingTwoUploadsKeepsEachToItsOwnFile) {
  const std::string other = wire::hash(0xA2);
  ASSERT_TRUE(testsupport::writeFile(dir.file("other.bin"), pattern(5000)));
  files.shared[other] = {dir.file("other.bin"), "other.bin", 0};
  auto uploading = [&](const std::string& file) {
    for (const auto& slot : pool.slots()) {
      Upload* upload = slot->upload();
      if (upload && std::memcmp(upload->fileHash(), file.data(), 16) == 0) return true;
    }
    return false;
  };
  auto ofFile = [](const std::string& file) {
    return reinterpret_cast<const uint8_t*>(file.data());
  };
  std::unique_ptr<Peer> peer = accepted(0x42);
  // The blocks stay queued, unsent: both uploads are under way.
  pool.requestParts(peer.get(), request(hash, {{0, 10000}}));
  pool.queueUser(peer.get(), ofFile(other));
  pool.run(0);
  pool.requestParts(peer.get(), request(other, {{0, 5000}}));
  ASSERT_TRUE(uploading(hash) && uploading(other));
  pool.requestParts(peer.get(), request(hash, {{10000, 20000}}));
  EXPECT_TRUE(uploading(hash) && uploading(other));
  // A finish naming neither file ends neither, whichever slot comes first.
  pool.transferFinished(peer.get(), ofFile(wire::hash(0xA3)));
  EXPECT_TRUE(uploading(hash) && uploading(other));
  pool.transferFinished(peer.get(), ofFile(other));
  EXPECT_TRUE(uploading(hash));
  EXPECT_FALSE(uploading(other));
  pool.transferFinished(peer.get(), ofFile(hash));
  EXPECT_FALSE(uploading(hash));
  flush(*peer);
  EXPECT_EQ(peer->getRefCount(), base);
}

TEST_F(PoolTest, EndedOrVanishedConnectionsEndTheUploadAndNoUseLeaks) {
  // 0x49 / 0x56 while uploading: the upload's use is given back.
  std::unique_ptr<Peer> closing = accepted(0x42);
  pool.requestParts(closing.get(), request(hash, {{0, 10000}}));
  EXPECT_TRUE(pool.slots()[0]->hasUpload() || pool.slots()[1]->hasUpload());
  pool.connectionClosed(closing.get());
  EXPECT_EQ(closing->getRefCount(), base);
  EXPECT_FALSE(pool.slots()[0]->hasUpload() || pool.slots()[1]->hasUpload());
  flush(*closing);

  // A pending user whose peer goes away, and an uploading one: neither is touched again (ASan
  // would see it), and the slots are free for the next users.
  std::unique_ptr<Peer> pending = accepted(0x43);
  std::unique_ptr<Peer> uploading = accepted(0x44);
  pool.requestParts(uploading.get(), request(hash, {{0, 10000}}));
  pending.reset();
  uploading.reset();
  EXPECT_FALSE(pool.slots()[0]->hasUpload() || pool.slots()[1]->hasUpload());
  EXPECT_FALSE(pool.slots()[0]->hasPending() || pool.slots()[1]->hasPending());
  accepted(0x45);
}

TEST_F(PoolTest, WaitingUsersAreToldTheirRankAndAThirdWaitsForAFreeSlot) {
  std::unique_ptr<Peer> first = accepted(0x42);
  std::unique_ptr<Peer> second = accepted(0x43);
  auto third = b.greeted("d3", 0x44, 0x0200004E, 5044);
  pool.queueUser(third.get(), reinterpret_cast<const uint8_t*>(hash.data()));
  pool.run(0);
  EXPECT_EQ(flush(*third), std::vector<std::string>{packet(0x5C, u32(1))});
  pool.requestParts(first.get(), request(hash, {{0, 10}}));
  flush(*first);
  pool.run(0);
  EXPECT_EQ(flush(*third), std::vector<std::string>{packet(0x55)});
}

// Two downloaders had their ranges handed to the socket, and both slots went to the users waiting
// meanwhile before their next requests came. A user whose request comes after its slot went to
// another is told (0x57) and joins the line of its file again at its end, with a rank notice, so
// it is called in turn; one that asks and leaves in the same breath is not queued again.
TEST_F(PoolTest, AUserWhoseRequestComesAfterItsSlotWentToAnotherIsCalledInTurn) {
  struct Case {
    const char* name;
    // What the second late user does right after its request, before the next slice.
    std::function<void(std::unique_ptr<Peer>&)> after;
    // Whether it is then queued behind the first.
    bool queued;
  };
  const Case cases[] = {
      {"stays", [](std::unique_ptr<Peer>&) {}, true},
      {"its connection goes", [](std::unique_ptr<Peer>& p) { p.reset(); }, false},
      {"it ends the transfer (0x56)",
       [this](std::unique_ptr<Peer>& p) { pool.connectionClosed(p.get()); }, false},
  };
  uint8_t user = 0x40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Peer> first = accepted(user++);
    std::unique_ptr<Peer> second = accepted(user++);
    pool.requestParts(first.get(), request(hash, {{0, 100}}));
    pool.requestParts(second.get(), request(hash, {{0, 100}}));
    flush(*first);
    flush(*second);
    // Two users queue and the freed slots call them; a third waits first in the line.
    std::vector<std::unique_ptr<Peer>> others;
    for (int i = 0; i < 3; ++i, ++user) {
      others.push_back(b.greeted("w", user, 0x0200000A + user, static_cast<uint16_t>(5000 + user)));
      pool.queueUser(others.back().get(), reinterpret_cast<const uint8_t*>(hash.data()));
      if (i == 1) pool.run(0);
    }
    pool.run(0);
    EXPECT_EQ(flush(*others[0]), std::vector<std::string>{packet(0x55)});
    EXPECT_EQ(flush(*others[1]), std::vector<std::string>{packet(0x55)});
    EXPECT_EQ(flush(*others[2]), std::vector<std::string>{packet(0x5C, u32(1))});

    pool.requestParts(first.get(), request(hash, {{100, 200}}));
    pool.requestParts(second.get(), request(hash, {{100, 200}}));
    EXPECT_EQ(flush(*first), std::vector<std::string>{packet(0x57)});
    EXPECT_EQ(flush(*second), std::vector<std::string>{packet(0x57)});
    c.after(second);
    pool.run(0);
    // Places 2 and 3 of the one line, behind the user that waited.
    EXPECT_EQ(flush(*first), std::vector<std::string>{packet(0x5C, u32(2))});
    if (second) {
      EXPECT_EQ(flush(*second), c.queued ? std::vector<std::string>{packet(0x5C, u32(3))}
                                         : std::vector<std::string>{});
    }
    EXPECT_EQ(pool.queue().userCount(), c.queued ? 3 : 2);

    // The called users are served and done: the line is called in its order.
    for (int i = 0; i < 2; ++i) {
      pool.requestParts(others[i].get(), request(hash, {{0, 100}}));
      EXPECT_EQ(flush(*others[i]), std::vector<std::string>{block(0, 100)});
    }
    pool.run(0);
    EXPECT_EQ(flush(*others[2]), std::vector<std::string>{packet(0x55)});
    EXPECT_EQ(flush(*first), std::vector<std::string>{packet(0x55)});
    pool.requestParts(first.get(), request(hash, {{100, 200}}));
    EXPECT_EQ(flush(*first), std::vector<std::string>{block(100, 200)});
    if (second) {
      EXPECT_TRUE(flush(*second).empty());
    }
    EXPECT_EQ(pool.queue().userCount(), c.queued ? 1 : 0);

    std::vector<Peer*> all{first.get(), others[0].get(), others[1].get(), others[2].get()};
    if (second) all.push_back(second.get());
    for (int pass = 0; pass < 2; ++pass) {
      for (Peer* p : all) {
        pool.connectionClosed(p);
        flush(*p);
      }
      pool.run(0);
    }
    // The next row starts with free slots and nobody waiting.
    ASSERT_EQ(pool.queue().userCount(), 0);
    for (const auto& slot : pool.slots()) ASSERT_FALSE(slot->hasUpload() || slot->hasPending());
  }
}

// The same when the slot a user had already serves the next user by the time its request comes:
// it is told and called again.
TEST_F(PoolTest, AUserWhoseSlotAlreadyServesAnotherWhenItAsksIsCalledAgain) {
  std::unique_ptr<Peer> first = accepted(0x60);
  std::unique_ptr<Peer> second = accepted(0x61);
  for (Peer* p : {first.get(), second.get()}) {
    pool.requestParts(p, request(hash, {{0, 100}}));
    EXPECT_EQ(flush(*p), std::vector<std::string>{block(0, 100)});
  }
  // Two others take the slots and are served before the first two ask again.
  std::unique_ptr<Peer> third = accepted(0x62);
  std::unique_ptr<Peer> fourth = accepted(0x63);
  pool.requestParts(third.get(), request(hash, {{0, 100}}));
  EXPECT_EQ(flush(*third), std::vector<std::string>{block(0, 100)});
  pool.requestParts(fourth.get(), request(hash, {{0, 10000}}));
  flush(*fourth);

  pool.requestParts(first.get(), request(hash, {{100, 200}}));
  EXPECT_EQ(flush(*first), std::vector<std::string>{packet(0x57)});
  // The free slot calls it in the next slice.
  pool.run(0);
  EXPECT_EQ(flush(*first), std::vector<std::string>{packet(0x55)});
  pool.requestParts(first.get(), request(hash, {{100, 200}}));
  EXPECT_EQ(flush(*first), std::vector<std::string>{block(100, 200)});
  pool.requestParts(second.get(), request(hash, {{100, 200}}));
  EXPECT_EQ(flush(*second), std::vector<std::string>{packet(0x57)});
  pool.run(0);
  EXPECT_EQ(flush(*second), std::vector<std::string>{packet(0x55)});
  EXPECT_EQ(pool.queue().userCount(), 0);
}

// A waiting user closes its connection, then a slot's holder closes his; the client sees the
// holder's close first (two sockets' closes may arrive in either order), so the freed slot finds
// the waiting user still connected and offers over that connection, which then goes. A user whose
// connection goes while the offer is out keeps its place and is called back where it listens,
// once: the holder first (its call fails), then the waiting user, whose answer gets the slot.
TEST_F(PoolTest, AUserWhoseConnectionGoesAsTheSlotIsOfferedOverItIsCalledBackOnce) {
  std::unique_ptr<Peer> holder = accepted(0x42);
  std::unique_ptr<Peer> other = accepted(0x43);
  const uint32_t id = 0x0200000A + 0x44;
  const uint16_t port = 5000 + 0x44;
  std::unique_ptr<Peer> waiting = b.greeted("d68", 0x44, id, port);
  pool.queueUser(waiting.get(), reinterpret_cast<const uint8_t*>(hash.data()));
  pool.run(0);
  EXPECT_EQ(flush(*waiting), std::vector<std::string>{packet(0x5C, u32(1))});

  holder.reset();
  pool.run(0);
  pool.connectFailed(0x0200000A + 0x42, 5000 + 0x42);
  pool.run(0);
  EXPECT_EQ(flush(*waiting), std::vector<std::string>{packet(0x55)});
  waiting.reset();
  pool.run(0);

  // Our dial to where it listens is answered.
  auto dial = std::make_unique<Peer>(b.list, id, port);
  const std::string record = wire::userRecord(wire::hash(0x44), id, port, "d68");
  ASSERT_TRUE(feed(*dial, packet(0x4C, wire::helloAnswer(record, kServerIp, kServerPort))));
  pool.run(0);
  ASSERT_EQ(flush(*dial), std::vector<std::string>{packet(0x55)})
      << "the waiting user was not called back";
  // It leaves again without asking: an offer over our own dial is not given back.
  dial.reset();
  pool.run(0);
  EXPECT_EQ(pool.queue().userCount(), 0);
  std::string name;
  for (const Ref<UploadSlot>& slot : pool.slots())
    EXPECT_FALSE(slot->getUserName(name) && name != "d67") << name;
}

// A queued user whose connection went is called back over a connection we dial. It asks for its
// parts over it, again after each upload has sent all it asked for: the connection stays open
// between two requests, though no upload holds it then.
TEST_F(PoolTest, AConnectionDialledToCallAUserStaysOpenBetweenItsRequests) {
  std::unique_ptr<Peer> holder = accepted(0x42);
  std::unique_ptr<Peer> other = accepted(0x43);
  const uint32_t id = 0x0200000A + 0x44;
  const uint16_t port = 5000 + 0x44;
  std::unique_ptr<Peer> waiting = b.greeted("d68", 0x44, id, port);
  pool.queueUser(waiting.get(), reinterpret_cast<const uint8_t*>(hash.data()));
  pool.run(0);
  waiting.reset();
  pool.requestParts(holder.get(), request(hash, {{0, 100}}));
  flush(*holder);
  pool.connectionClosed(holder.get());
  pool.run(0);

  auto dial = std::make_unique<Peer>(b.list, id, port);
  const std::string record = wire::userRecord(wire::hash(0x44), id, port, "d68");
  ASSERT_TRUE(feed(*dial, packet(0x4C, wire::helloAnswer(record, kServerIp, kServerPort))));
  pool.run(0);
  ASSERT_EQ(sent(*dial), std::vector<std::string>{packet(0x55)});
  for (uint32_t at : {0u, 100u}) {
    SCOPED_TRACE(at);
    pool.requestParts(dial.get(), request(hash, {{at, at + 100}}));
    // The block goes out, and no close follows it.
    EXPECT_EQ(sent(*dial), std::vector<std::string>{block(at, at + 100)});
  }
}

// A called user that answers our dial and then never asks is given up after the start limit, and
// the connection goes with it: only one that asked is kept open between requests. Else every queued
// user that stays silent, kept alive by a frame now and then, leaves us one more open connection.
TEST_F(PoolTest, AConnectionDialledToCallAUserThatNeverAsksGoesWithItsOffer) {
  struct Case {
    const char* name;
    int waitedMs;
    bool offered;
  };
  const Case cases[] = {
      {"at the start limit", UploadSlot::kStartLimitMs, true},
      {"one ms past it", UploadSlot::kStartLimitMs + 1, false},
  };
  uint8_t user = 0x50;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Peer> holder = accepted(user++);
    std::unique_ptr<Peer> other = accepted(user++);
    const uint32_t id = 0x0200000A + user;
    const uint16_t port = static_cast<uint16_t>(5000 + user);
    std::unique_ptr<Peer> waiting = b.greeted("silent", user, id, port);
    const uint8_t silent = user++;
    pool.queueUser(waiting.get(), reinterpret_cast<const uint8_t*>(hash.data()));
    pool.run(0);
    waiting.reset();
    pool.requestParts(holder.get(), request(hash, {{0, 100}}));
    flush(*holder);
    pool.connectionClosed(holder.get());
    pool.run(0);

    auto dial = std::make_unique<Peer>(b.list, id, port);
    const std::string record = wire::userRecord(wire::hash(silent), id, port, "silent");
    ASSERT_TRUE(feed(*dial, packet(0x4C, wire::helloAnswer(record, kServerIp, kServerPort))));
    pool.run(0);
    ASSERT_EQ(flush(*dial), std::vector<std::string>{packet(0x55)});
    for (int ms = 0; ms < c.waitedMs; ms += 1000) pool.run(std::min(1000, c.waitedMs - ms));
    bool pending = false;
    for (const Ref<UploadSlot>& slot : pool.slots()) pending |= slot->hasPending();
    EXPECT_EQ(pending, c.offered);
    // The close goes out unless the offer still holds the connection.
    EXPECT_EQ(dial->closeMarkerStands(), !c.offered);
    for (Peer* p : {holder.get(), other.get(), dial.get()}) pool.connectionClosed(p);
    dial.reset();
    pool.run(0);
  }
}

// The last packet queued on the peer (blocks are not let out, so uploads stay busy).
std::string lastQueued(Peer& peer) {
  std::string last;
  for (const std::string& bytes : sent(peer)) last = bytes;
  return last;
}

TEST_F(PoolTest, AHigherPriorityFileDisplacesAnUploadWhoseUserIsToldAndQueuedAgain) {
  const std::string urgent = wire::hash(0xC3);
  files.shared[urgent] = {dir.file("shared.bin"), "urgent.bin", 2};
  std::unique_ptr<Peer> first = accepted(0x42);
  std::unique_ptr<Peer> second = accepted(0x43);
  pool.requestParts(first.get(), request(hash, {{0, 10000}}));
  pool.requestParts(second.get(), request(hash, {{0, 10000}}));
  sent(*first);
  sent(*second);
  std::unique_ptr<Peer> third = accepted(0x44, urgent);
  pool.requestParts(third.get(), request(urgent, {{0, 10000}}));
  EXPECT_EQ(lastQueued(*third),
            packet(0x46, urgent + u32(512) + u32(1024) + content.substr(512, 512)));
  // The first slot in list order gave way: its user is told, then told its new rank.
  pool.run(0);
  std::vector<std::string> told = sent(*first);
  std::vector<std::string> other = sent(*second);
  if (told.empty()) told.swap(other);
  EXPECT_EQ(told, (std::vector<std::string>{packet(0x57), packet(0x5C, u32(1))}));
  EXPECT_TRUE(other.empty());
  EXPECT_EQ(pool.queue().userCount(), 1);
}

// A called user told to start (0x55) that asks for nothing within the start limit (10 s of the
// pool's clock, counted over the slices) gives its turn up, and the slot calls the next one; one
// that asks by then gets its blocks. Two users hold both slots, a third waits.
TEST_F(PoolTest, ACalledUserThatAsksForNothingSoonGivesItsTurnUp) {
  struct Case {
    const char* name;
    std::vector<int> silentMs;
    bool keepsTurn;
  };
  const Case cases[] = {
      {"asks at once", {}, true},
      {"asks at the limit", {5000, 5000}, true},
      {"silent a millisecond past the limit", {5000, 5001}, false},
      {"silent past the limit in one slice", {60000}, false},
  };
  // The line looks full to the slot tester, which then adds no slot for the one waiting.
  b.options.setMaxUpload(100);
  files.socketRate = 1e6f;
  uint8_t user = 0x40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Peer> called = accepted(user++);
    std::unique_ptr<Peer> other = accepted(user++);
    std::unique_ptr<Peer> waiting =
        b.greeted("w", user, 0x0200000A + user, static_cast<uint16_t>(5000 + user));
    ++user;
    pool.queueUser(waiting.get(), reinterpret_cast<const uint8_t*>(hash.data()));
    pool.run(0);
    EXPECT_EQ(flush(*waiting), std::vector<std::string>{packet(0x5C, u32(1))});
    for (int ms : c.silentMs) pool.run(ms);
    pool.run(0);
    pool.requestParts(called.get(), request(hash, {{0, 100}}));
    if (c.keepsTurn) {
      EXPECT_EQ(flush(*called), std::vector<std::string>{block(0, 100)});
      EXPECT_TRUE(flush(*waiting).empty());
    } else {
      // Its request came too late: nothing is sent and the use taken with 0x55 is back.
      EXPECT_TRUE(flush(*called).empty());
      EXPECT_EQ(flush(*waiting), std::vector<std::string>{packet(0x55)});
      EXPECT_EQ(pool.queue().userCount(), 0);
    }
    EXPECT_EQ(called->getRefCount(), base);
    // The next row starts with both slots free and nobody waiting.
    ASSERT_TRUE(closeAll({called.get(), other.get(), waiting.get()}));
  }
}

// While users wait, an upload that sent less than one block (512 bytes here) in the last minute
// gives its slot to the next user: its downloader is told (0x57) and not queued again. Two uploads
// hold both slots; one moves `bytes` every `everyMs` of the pool's clock, the other a plenty.
TEST_F(PoolTest, AnUploadThatMovesNextToNothingGivesItsSlotToAWaitingUser) {
  struct Case {
    const char* name;
    uint64_t bytes;
    int everyMs;
    // Who waits: nobody, another user, or only the slow user itself (it asked again).
    enum { kNobody, kOther, kItself } waiting;
    // The slot goes to the waiting user by then (ms), or 0 when the upload keeps it for good.
    int endedBy;
  };
  const Case cases[] = {
      {"nothing at all, another user waits", 0, 10000, Case::kOther, 70000},
      {"under a block a minute, another user waits", 80, 10000, Case::kOther, 70000},
      {"a block a minute", 90, 10000, Case::kOther, 0},
      // Every minute's window holds exactly one of these.
      {"one byte short of a block, once a minute", 511, 60000, Case::kOther, 60000},
      {"exactly a block, once a minute", 512, 60000, Case::kOther, 0},
      {"nothing at all, nobody waits", 0, 10000, Case::kNobody, 0},
      {"nothing at all, only its own user waits", 0, 10000, Case::kItself, 0},
  };
  // The line looks full to the slot tester, which then neither adds a slot nor drops one.
  b.options.setMaxUpload(100);
  files.socketRate = 1e6f;
  uint8_t user = 0x40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& slot : pool.slots()) ASSERT_FALSE(slot->hasUpload() || slot->hasPending());
    std::unique_ptr<Peer> slow = accepted(user++);
    std::unique_ptr<Peer> fast = accepted(user++);
    pool.requestParts(slow.get(), request(hash, {{0, 20000}}));
    pool.requestParts(fast.get(), request(hash, {{0, 20000}}));
    sent(*slow);
    sent(*fast);
    Upload* slowUpload = nullptr;
    Upload* fastUpload = nullptr;
    for (const auto& slot : pool.slots()) {
      Upload* u = slot->upload();
      ASSERT_NE(u, nullptr);
      (u->isConnection(slow.get()) ? slowUpload : fastUpload) = u;
    }
    std::unique_ptr<Peer> next;
    if (c.waiting == Case::kOther) {
      next = b.greeted("next", user, 0x02000000u + user, 5100);
      ++user;
      pool.queueUser(next.get(), reinterpret_cast<const uint8_t*>(hash.data()));
    } else if (c.waiting == Case::kItself) {
      pool.queueUser(slow.get(), reinterpret_cast<const uint8_t*>(hash.data()));
    }
    int endedAt = 0;
    for (int ms = 1000; ms <= 180000 && !endedAt; ms += 1000) {
      if (ms % c.everyMs == 0) slowUpload->addBytesSent(c.bytes);
      if (ms % 10000 == 0) fastUpload->addBytesSent(100000);
      pool.run(1000);
      bool slowHolds = false;
      for (const auto& slot : pool.slots()) slowHolds |= slot->upload() == slowUpload;
      if (!slowHolds) endedAt = ms;
    }
    if (c.endedBy == 0) {
      EXPECT_EQ(endedAt, 0);
    } else {
      EXPECT_GE(endedAt, 60000);
      EXPECT_LE(endedAt, c.endedBy);
      // Told, not queued again; the waiting user has the slot; the other upload goes on.
      EXPECT_EQ(lastQueued(*slow), packet(0x57));
      EXPECT_EQ(lastQueued(*next), packet(0x55));
      EXPECT_EQ(pool.queue().userCount(), 0);
      bool fastHolds = false;
      for (const auto& slot : pool.slots()) fastHolds |= slot->upload() == fastUpload;
      EXPECT_TRUE(fastHolds);
    }
    // The next row starts with both slots free and nobody waiting.
    for (int pass = 0; pass < 2; ++pass) {
      for (Peer* p : {slow.get(), fast.get(), next.get()}) {
        if (!p) continue;
        pool.connectionClosed(p);
        sent(*p);
      }
      pool.run(0);
    }
    ASSERT_EQ(pool.queue().userCount(), 0);
  }
}

TEST_F(PoolTest, ASlotTheTesterRemovesTellsItsDownloader) {
  b.options.setMaxUpload(100);
  files.socketRate = 50;
  std::unique_ptr<Peer> first = accepted(0x42);
  std::unique_ptr<Peer> second = accepted(0x43);
  pool.requestParts(first.get(), request(hash, {{0, 10000}}));
  pool.requestParts(second.get(), request(hash, {{0, 10000}}));
  // Both slots busy and bandwidth left: a third slot is added.
  pool.run(5001);
  ASSERT_EQ(pool.slots().size(), 3u);
  std::unique_ptr<Peer> third = accepted(0x44);
  pool.requestParts(third.get(), request(hash, {{0, 10000}}));
  EXPECT_EQ(pool.tester().state(), SlotTester::kTestingAdded);
  // The rate did not grow within the test: the slot goes, and its downloader is told at once.
  sent(*third);
  pool.run(30001);
  EXPECT_EQ(pool.slots().size(), 2u);
  EXPECT_EQ(lastQueued(*third), packet(0x57));
  // Its user waits at the head of the line again.
  EXPECT_EQ(pool.queue().userCount(), 1);
  EXPECT_EQ(third->getRefCount(), base);
}

// The upload's blocks count against the connection's send-queue cap: behind more than the cap
// (an answer the downloader has not taken yet) no block is queued, and a block never takes more
// than half the cap, so two fit in it.
TEST_F(PoolTest, BlocksStayWithinTheConnectionsSendQueueCap) {
  std::unique_ptr<Peer> peer = accepted(0x42);
  auto junk = std::make_unique<TCPPacket>(static_cast<int>(Peer::kMaxQueuedBytes));
  peer->sendPacket(std::move(junk));
  pool.requestParts(peer.get(), request(hash, {{0, 10000}}));
  pool.run(0);
  EXPECT_EQ(flush(*peer).size(), 1u);
  EXPECT_TRUE(pool.slots()[0]->hasUpload() || pool.slots()[1]->hasUpload());

  // A rate that would size blocks far beyond the cap.
  const std::string big = wire::hash(0xB7);
  files.shared[big] = {dir.file("big.bin"), "big.bin", 0};
  ASSERT_TRUE(testsupport::writeFile(dir.file("big.bin"), pattern(1024 * 1024)));
  std::unique_ptr<Peer> fast = accepted(0x43, big);
  Upload::Measure m;
  m.blockSize = Upload::kMaxBlockSize;
  Ref<Upload> upload =
      makeRef<Upload>(std::unique_ptr<i4_file>(i4_open_file(dir.file("big.bin").c_str(),
                                                            I4_FILE_READ | I4_FILE_REGULAR)),
                      fast.get(), "big.bin", nullptr);
  upload->setFileHash(reinterpret_cast<const uint8_t*>(big.data()));
  upload->continueMeasure(m);
  const uint32_t starts[3] = {0, 0, 0};
  const uint32_t ends[3] = {1024 * 1024, 0, 0};
  upload->setRanges(starts, ends);
  upload->sendNext();
  std::vector<std::string> blocks = sent(*fast);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_LE(static_cast<int64_t>(blocks[0].size()), Peer::kMaxQueuedBytes / 2);
}

// Blocks are read from disk on the task thread, so all the uploads together read at most an
// allowance in one pass (between two of the pool's slices): with more wanted, the rest is held back
// and follows in the next passes, every byte once and in order.
TEST_F(PoolTest, OnePassReadsAtMostTheAllowanceAndTheRestFollowsInLaterPasses) {
  const uint32_t size = static_cast<uint32_t>(UploadPool::kReadPerPass * 3 / 4);
  content = pattern(size);
  ASSERT_TRUE(testsupport::writeFile(dir.file("shared.bin"), content));
  std::unique_ptr<Peer> peers[] = {accepted(0x42), accepted(0x43)};
  // These connections have no socket to take their queues down: no cap, and blocks of the size a
  // capped connection's fast upload sends.
  for (auto& peer : peers) peer->setSendQueueCap(TCPConnection::kNoSendQueueCap);
  Upload::Measure fast;
  fast.blockSize = static_cast<int>(Peer::kMaxQueuedBytes / 2);
  for (auto& peer : peers) pool.requestParts(peer.get(), request(hash, {{0, size}}));
  for (const auto& slot : pool.slots()) {
    ASSERT_TRUE(slot->hasUpload());
    slot->upload()->continueMeasure(fast);
  }
  std::string got[2];
  int passes = 0;
  for (;;) {
    // The connections take every block they are given (each one sent clocks the next) until
    // nothing more is queued in this pass.
    int64_t read = 0;
    for (bool more = true; more;) {
      more = false;
      for (int i = 0; i < 2; ++i) {
        for (const std::string& b : flush(*peers[i])) {
          const uint32_t start = static_cast<uint32_t>(got[i].size());
          const uint32_t end = start + static_cast<uint32_t>(b.size() - 30);
          ASSERT_EQ(b, block(start, end)) << "pass " << passes;
          got[i] += content.substr(start, end - start);
          read += end - start;
          more = true;
        }
      }
    }
    EXPECT_LE(read, UploadPool::kReadPerPass) << "pass " << passes;
    if (!pool.slots()[0]->hasUpload() && !pool.slots()[1]->hasUpload()) break;
    ASSERT_LT(++passes, 100);
    pool.run(0);
  }
  EXPECT_GE(passes, 1);
  EXPECT_EQ(got[0], content);
  EXPECT_EQ(got[1], content);
}

// Block sizes follow the averaged rate: 512 bytes plus 512 for every 20 bytes per ms.
TEST(UploadBlocks, SizeFollowsTheMeasuredRate) {
  struct Owner : UploadOwner {
    void partCompleted(Upload*) override {}
    void endUpload(Upload*) override {}
    void blockSent(Upload*) override {}
  } owner;
  const std::pair<int, int> cases[] = {{0, 512}, {10, 768}, {50, 1792}, {100, 3072}};
  for (auto [rate, size] : cases) {
    SCOPED_TRACE(rate);
    Ref<Upload> upload = makeRef<Upload>(nullptr, nullptr, "f", &owner);
    EXPECT_EQ(upload->getBlockSize(), 512);
    for (int i = 0; i < Upload::kRateSamples; ++i) {
      upload->addBytesSent(rate * 2500);
      upload->sample(2500);
    }
    EXPECT_FLOAT_EQ(upload->getRate(), static_cast<float>(rate));
    EXPECT_EQ(upload->getBlockSize(), size);
  }
}

// The rate is the mean of the samples taken so far, up to the last eight: a measure of a few
// seconds shows what went out in them. An upload's samples and those of a finished upload's
// measure (sampled until its user asks again) agree.
TEST(UploadBlocks, TheRateIsTheMeanOfTheSamplesTaken) {
  struct Owner : UploadOwner {
    void partCompleted(Upload*) override {}
    void endUpload(Upload*) override {}
    void blockSent(Upload*) override {}
  } owner;
  struct Case {
    const char* name;
    // Bytes sent in each sample of 2500 ms.
    std::vector<int> bytes;
    float rate;
  };
  const Case cases[] = {
      {"one sample", {100000}, 40.0f},
      {"two samples", {100000, 100000}, 40.0f},
      {"then nothing", {100000, 100000, 0}, 80.0f / 3},
      {"eight samples", {0, 0, 0, 0, 0, 0, 0, 100000}, 5.0f},
      // The ninth sample takes the first one's place.
      {"nine samples", {100000, 0, 0, 0, 0, 0, 0, 0, 50000}, 2.5f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ref<Upload> upload = makeRef<Upload>(nullptr, nullptr, "f", &owner);
    Upload::Measure finished;
    for (int bytes : c.bytes) {
      upload->addBytesSent(bytes);
      upload->sample(2500);
      finished.unsampledBytes += static_cast<uint64_t>(bytes);
      Upload::sampleFinished(finished, 2500);
    }
    EXPECT_FLOAT_EQ(upload->getRate(), c.rate);
    EXPECT_FLOAT_EQ(finished.rate, c.rate);
  }
}

// A downloader that reads slower than its blocks are handed to the socket asks again only after
// each upload has sent everything: between its requests the finished upload stays in the views
// with its file, its user and the rate of its last samples, and in the total, until its user
// took nothing for a whole window of samples, or leaves.
TEST_F(PoolTest, AFinishedUploadStaysInTheViewsWhileItsUserIsStillDownloading) {
  std::unique_ptr<Peer> peer = accepted(0x42);
  auto shown = [&] {
    std::vector<std::string> out;
    for (const UploadSlotView& v : pool.slotViews()) {
      char rate[32];
      std::snprintf(rate, sizeof rate, "%.2f", static_cast<double>(v.rate));
      out.push_back(v.hasUser ? v.fileName + "|" + v.user + "|" + rate : std::string("-"));
    }
    std::sort(out.begin(), out.end());
    char total[32];
    std::snprintf(total, sizeof total, "%.2f", static_cast<double>(b.options.getUploadRate()));
    out.push_back(std::string("total ") + total);
    return out;
  };
  auto upload = [&]() -> Upload* {
    for (const auto& slot : pool.slots())
      if (slot->hasUpload()) return slot->upload();
    return nullptr;
  };
  pool.requestParts(peer.get(), request(hash, {{0, 10000}}));
  ASSERT_NE(upload(), nullptr);
  // 100000 bytes in one sample of 2001 ms.
  upload()->addBytesSent(100000);
  pool.run(Upload::kSampleMs + 1);
  EXPECT_EQ(shown(), (std::vector<std::string>{"-", "shared.bin|d66|49.98", "total 49.98"}));
  flush(*peer);
  ASSERT_EQ(upload(), nullptr);
  pool.run(0);
  EXPECT_EQ(shown(), (std::vector<std::string>{"-", "shared.bin|d66|49.98", "total 49.98"}));
  // Samples of nothing follow; seven of them leave one sample in eight with bytes.
  pool.run(Upload::kSampleMs + 1);
  EXPECT_EQ(shown(), (std::vector<std::string>{"-", "shared.bin|d66|24.99", "total 24.99"}));
  for (int i = 0; i < 6; ++i) pool.run(Upload::kSampleMs + 1);
  EXPECT_EQ(shown(), (std::vector<std::string>{"-", "shared.bin|d66|6.25", "total 6.25"}));
  // The eighth: nothing taken over the whole window.
  pool.run(Upload::kSampleMs + 1);
  EXPECT_EQ(shown(), (std::vector<std::string>{"-", "-", "total 0.00"}));

  // Its next request is still served, and a user who leaves after it is shown no more.
  pool.requestParts(peer.get(), request(hash, {{10000, 12000}}));
  ASSERT_NE(upload(), nullptr);
  upload()->addBytesSent(2000);
  flush(*peer);
  ASSERT_EQ(upload(), nullptr);
  pool.run(0);
  EXPECT_EQ(shown(), (std::vector<std::string>{"-", "shared.bin|d66|0.00", "total 0.00"}));
  pool.connectionClosed(peer.get());
  EXPECT_EQ(shown(), (std::vector<std::string>{"-", "-", "total 0.00"}));
}

// The pool's upload rate (the views' total, the learned line speed it raises, and with no upload
// limit the slot tester's target) is what went out: on a line of 100 bytes per ms shared evenly by
// the uploads running it reads the line at every step, never more, while a second upload comes to
// share it and after the first hands it over (its user still downloading, its row fading in the
// views), counting the blocks that go out after an upload ended. A line the socket pool sees full
// gets no slot added.
TEST_F(PoolTest, TheUploadRateIsWhatWentOutAtEveryStep) {
  constexpr int kLine = 100;
  // One rate sample a step.
  constexpr int kStepMs = Upload::kSampleMs + 1;
  enum Next { kNobody, kOtherUser, kSameUser };
  struct Case {
    const char* name;
    // Steps with nothing to send, then of the first upload alone, then sharing the line with a
    // second.
    int idle, alone, shared;
    // Once the first sent every range it was asked, the line goes to the second, or to the first
    // user's next request, for that many steps; the ended upload's last blocks go out in the
    // first of them, beside the new upload's.
    Next next;
    int after;
    bool lastBlocksLate;
  };
  const Case cases[] = {
      {"steady", 0, 16, 0, kNobody, 0, false},
      {"after a long idle time", 20, 3, 0, kNobody, 0, false},
      {"two sharing", 0, 8, 8, kNobody, 0, false},
      {"handover", 0, 8, 0, kOtherUser, 8, false},
      {"handover after one sample", 0, 1, 0, kOtherUser, 8, false},
      {"sharing, then handover", 0, 8, 4, kOtherUser, 8, false},
      {"handover, the last blocks going out after the end", 0, 8, 0, kOtherUser, 8, true},
      {"the same user asking again", 0, 8, 0, kSameUser, 8, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    b.options.setUploadRate(0);
    b.options.setMaxUpSpeed(CoreOptions::kDefaultLearnedSpeed);
    files.socketRate = kLine;
    std::unique_ptr<Peer> first, second;
    UploadPool line(b.list, files, b.options);
    for (int i = 0; i < c.idle; ++i) line.run(kStepMs);
    first = accepted(0x42, hash, line);
    line.requestParts(first.get(), request(hash, {{0, 10000}}));
    Ref<Upload> ended;
    float highest = 0, lowest = kLine;
    auto run = [&](int steps) {
      for (int i = 0; i < steps; ++i) {
        std::vector<Upload*> running;
        for (const auto& slot : line.slots())
          if (slot->upload()) running.push_back(slot->upload());
        if (ended) running.push_back(ended.get());
        ASSERT_FALSE(running.empty());
        for (Upload* u : running)
          u->addBytesSent(kLine * kStepMs / static_cast<int>(running.size()));
        ended.reset();
        line.run(kStepMs);
        highest = std::max(highest, b.options.getUploadRate());
        lowest = std::min(lowest, b.options.getUploadRate());
      }
    };
    run(c.alone);
    if (c.shared > 0 || c.next == kOtherUser) second = accepted(0x43, hash, line);
    if (c.shared > 0) {
      line.requestParts(second.get(), request(hash, {{0, 10000}}));
      run(c.shared);
    }
    if (c.next != kNobody) {
      for (const auto& slot : line.slots())
        if (c.lastBlocksLate && slot->upload() && slot->upload()->isConnection(first.get()))
          ended = Ref<Upload>(slot->upload());
      // Every range of the first goes out: its upload ends, its user goes on downloading.
      flush(*first);
      if (c.next == kSameUser) line.requestParts(first.get(), request(hash, {{10000, 20000}}));
      if (c.next == kOtherUser && c.shared == 0)
        line.requestParts(second.get(), request(hash, {{0, 10000}}));
      run(c.after);
    }
    EXPECT_LE(highest, kLine);
    EXPECT_GE(lowest, kLine * 0.97f);
    // The learned line speed, saved with the options, is the line.
    EXPECT_FLOAT_EQ(b.options.getMaxUpSpeed(), kLine);
    EXPECT_EQ(line.slots().size(), 2u);
  }
}

// The console's views: an idle slot has no user, a contacted one its user, a serving one the
// file too; queue entries in order with the users of each, an entry whose file is no longer
// shared marked as such.
TEST_F(PoolTest, ViewsShowTheSlotsAndTheQueueEntriesInOrder) {
  for (const UploadSlotView& v : pool.slotViews()) {
    EXPECT_FALSE(v.hasUser);
    EXPECT_EQ(v.fileName, "");
  }
  std::unique_ptr<Peer> peer = accepted(0x42);
  auto users = [&] {
    std::vector<std::string> out;
    for (const UploadSlotView& v : pool.slotViews())
      out.push_back(v.hasUser ? v.fileName + "|" + v.user : "-");
    return out;
  };
  EXPECT_EQ(users(), (std::vector<std::string>{"|d66", "-"}));
  // A range longer than the first block: the upload goes on, its slot sorted after the idle one.
  pool.requestParts(peer.get(), request(hash, {{0, 5000}}));
  EXPECT_EQ(users(), (std::vector<std::string>{"-", "shared.bin|d66"}));

  const std::string gone = wire::hash(0xC3);
  files.shared[gone] = {"", "gone.bin", 7};
  queueWaiting(pool, "ann", 1, gone);
  queueWaiting(pool, "cy", 2, hash);
  queueWaiting(pool, "bo", 3, gone);
  files.shared.erase(gone);

  UploadQueueView view = pool.queueView();
  EXPECT_EQ(view.waiting, 3);
  ASSERT_EQ(view.entries.size(), 2u);
  EXPECT_FALSE(view.entries[0].shared);
  EXPECT_EQ(view.entries[0].priority, 7);
  EXPECT_EQ(view.entries[0].users, (std::vector<std::string>{"ann", "bo"}));
  EXPECT_TRUE(view.entries[1].shared);
  EXPECT_EQ(view.entries[1].fileName, "shared.bin");
  EXPECT_EQ(view.entries[1].users, std::vector<std::string>{"cy"});
  flush(*peer);
}

// Requesters whose hello was packed with tags ask and leave: the queue keeps each one's identity
// only, and forgets those that stay away past the absence limit.
TEST_F(PoolTest, RequestersWithHugeHellosThatAskAndLeaveCostLittleAndAreForgotten) {
  constexpr int kRequesters = 20;
  // What a 480 KB hello of nameless bool tags leaves on the connection's record.
  constexpr uint32_t kTags = 480 * 1024 / 4;
  std::string tags;
  for (uint32_t i = 0; i < kTags; ++i) tags += std::string("\x05\x00\x00\x01", 4);
  const size_t before = testsupport::liveHeapBytes();
  for (int i = 0; i < kRequesters; ++i) {
    const auto id = static_cast<uint8_t>(0x60 + i);
    const uint32_t clientId = 0x0200000A + id;
    const auto port = static_cast<uint16_t>(5000 + id);
    std::unique_ptr<Peer> peer = b.greeted("r" + std::to_string(i), id, clientId, port);
    std::string record = wire::hash(id) + u32(clientId) + wire::u16(port) + u32(kTags) + tags;
    i4_ram_file_class in(record.data(), static_cast<uint32_t>(record.size()), 0);
    ASSERT_TRUE(peer->user().fromNetwork(&in));
    pool.queueUser(peer.get(), reinterpret_cast<const uint8_t*>(hash.data()));
  }
  const auto grown = static_cast<int64_t>(testsupport::liveHeapBytes() - before);
  EXPECT_EQ(pool.queue().userCount(), kRequesters);
  EXPECT_LT(grown, 256 * 1024) << grown << " B";
  // Past the limit the two users the idle slots took are being contacted; the rest are gone.
  pool.run(UploadQueue::kAbsentLimitMs + 1);
  EXPECT_EQ(pool.queue().userCount(), 0);
  EXPECT_EQ(pool.queue().entryCount(), 0);
}

// A user hash above our own (which is random), so at crossing greetings our dial to that user
// is the connection that stays.
std::string highHash(uint8_t last) {
  std::string h(16, '\xFF');
  h[15] = static_cast<char>(last);
  return h;
}

// The peer dialled us as the user of that hash and id and greeted.
void greetAs(Peer& peer, const std::string& userHash, uint32_t id) {
  std::string record = wire::userRecord(userHash, id, 6000, "u" + std::to_string(id & 0xFF));
  EXPECT_TRUE(feed(peer, packet(0x01, wire::hello(record, kServerIp, kServerPort))));
  sent(peer);
}

// Our own dial to the user of a registered peer is answered: with the user's hash above ours the
// dial stays and the pool's holders of the peer move to it.
void answerAsUserOf(Peer& dial, Peer& peer) {
  std::string record =
      wire::userRecord(std::string(reinterpret_cast<const char*>(peer.user().hash), 16),
                       peer.user().clientId, peer.user().port, peer.getName());
  EXPECT_TRUE(feed(dial, packet(0x4C, wire::helloAnswer(record, kServerIp, kServerPort))));
  EXPECT_TRUE(peer.isClosing());
}

std::unique_ptr<Peer> crossingDial(PeerList& list, Peer& peer) {
  auto dial = std::make_unique<Peer>(list, peer.user().clientId, peer.user().port);
  answerAsUserOf(*dial, peer);
  return dial;
}

// Room for one peer, so that a new one can be built at the very address of a freed one.
struct PeerStorage {
  alignas(Peer) unsigned char bytes[sizeof(Peer)];
  Peer* greeted(PeerList& list, const std::string& userHash, uint32_t id) {
    Peer* peer = new (bytes) Peer(list, id, 6000);
    greetAs(*peer, userHash, id);
    return peer;
  }
};

// The pool holds a connection in a rank notice, a contact, an upload, or the last upload that
// sent all it was asked for (a block of it still queued on the connection). The connection is
// freed: from its destructor on nothing gives a use of it back, and a new connection built at its
// very address is neither sent anything nor released, whatever the pool does next.
TEST_F(PoolTest, AFreedConnectionIsNotTouchedNorIsTheOneAtItsAddress) {
  const uint8_t* file = reinterpret_cast<const uint8_t*>(hash.data());
  auto contact = [&](Peer* p) {
    pool.queueUser(p, file);
    pool.run(0);
    EXPECT_EQ(flush(*p), std::vector<std::string>{packet(0x55)});
  };
  struct Case {
    const char* name;
    std::function<void(Peer*)> hold;
  };
  const Case cases[] = {
      {"rank notice", [&](Peer* p) { pool.queueUser(p, file); }},
      {"contact", contact},
      {"running upload",
       [&](Peer* p) {
         contact(p);
         pool.requestParts(p, request(hash, {{0, 10000}}));
         EXPECT_TRUE(pool.slots()[0]->hasUpload() || pool.slots()[1]->hasUpload());
       }},
      {"finished upload with a block queued",
       [&](Peer* p) {
         contact(p);
         pool.requestParts(p, request(hash, {{0, 100}}));
         EXPECT_FALSE(pool.slots()[0]->hasUpload() || pool.slots()[1]->hasUpload());
       }},
  };
  uint8_t user = 0x60;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PeerStorage storage;
    Peer* gone = storage.greeted(b.list, wire::hash(user), 0x03000000u + user);
    ++user;
    c.hold(gone);
    gone->~Peer();
    Peer* next = storage.greeted(b.list, wire::hash(user), 0x03000000u + user);
    ++user;
    ASSERT_EQ(static_cast<void*>(next), static_cast<void*>(gone));
    const int uses = next->getRefCount();
    pool.run(0);
    pool.run(UploadSlot::kContactLimitMs + 1);
    // Nor is it taken for the freed connection when it asks for parts.
    pool.requestParts(next, request(hash, {{100, 200}}));
    EXPECT_TRUE(sent(*next).empty());
    EXPECT_EQ(next->getRefCount(), uses);
    next->~Peer();
  }
}

// After crossing greetings the upload goes on over our dial while two of its blocks are still
// queued on the connection that gave way. It ends when the first of those goes out; the dial is
// freed next and a new connection lives at its address. When the last block goes with the old
// connection, the upload must give no use back to the new one.
TEST_F(PoolTest, AnUploadMovedToACrossingDialLeavesTheOneAtItsAddressAlone) {
  auto peer = std::make_unique<Peer>(b.list, 0x03000011, 6000);
  greetAs(*peer, highHash(1), 0x03000011);
  pool.queueUser(peer.get(), reinterpret_cast<const uint8_t*>(hash.data()));
  pool.run(0);
  ASSERT_EQ(flush(*peer), std::vector<std::string>{packet(0x55)});
  pool.requestParts(peer.get(), request(hash, {{0, 700}}));
  PeerStorage storage;
  Peer* dial = new (storage.bytes) Peer(b.list, 0x03000011, 6000);
  answerAsUserOf(*dial, *peer);
  std::unique_ptr<TCPPacket> head(static_cast<TCPPacket*>(peer->sendQueue().removeAt(0)));
  ASSERT_NE(head, nullptr);
  head->onSent();
  head.reset();
  ASSERT_FALSE(pool.slots()[0]->hasUpload() || pool.slots()[1]->hasUpload());
  dial->~Peer();
  Peer* next = storage.greeted(b.list, wire::hash(0x62), 0x03000062);
  ASSERT_EQ(static_cast<void*>(next), static_cast<void*>(dial));
  const int uses = next->getRefCount();
  peer.reset();
  EXPECT_TRUE(sent(*next).empty());
  EXPECT_EQ(next->getRefCount(), uses);
  next->~Peer();
}

// Crossing greetings replace a connection the pool holds: its contact (with the use taken for
// 0x55), its upload, its finished upload and its rank notice all go on over the connection that
// stays.
TEST_F(PoolTest, EveryHolderMovesToTheConnectionThatStaysAfterCrossingGreetings) {
  const uint8_t* file = reinterpret_cast<const uint8_t*>(hash.data());
  auto greeted = [&](uint8_t k) {
    auto p = std::make_unique<Peer>(b.list, 0x03000010u + k, 6000);
    greetAs(*p, highHash(k), 0x03000010u + k);
    return p;
  };
  auto contact = [&](Peer& p) {
    pool.queueUser(&p, file);
    pool.run(0);
    EXPECT_EQ(flush(p), std::vector<std::string>{packet(0x55)});
  };

  // The contact's use moves, and the user's request over the dial is served.
  std::unique_ptr<Peer> contacted = greeted(1);
  contact(*contacted);
  const int own = contacted->getRefCount() - 1;
  std::unique_ptr<Peer> contactDial = crossingDial(b.list, *contacted);
  EXPECT_EQ(contacted->getRefCount(), own);
  EXPECT_EQ(contactDial->getRefCount(), 1);
  // Registered, the dial is offered to the slot like any connection of its user: 0x55 again.
  pool.requestParts(contactDial.get(), request(hash, {{0, 100}}));
  EXPECT_EQ(flush(*contactDial), (std::vector<std::string>{packet(0x55), block(0, 100)}));

  // The upload: what was queued on the old connection goes out there, the next blocks over the
  // dial.
  std::unique_ptr<Peer> uploading = greeted(2);
  contact(*uploading);
  pool.requestParts(uploading.get(), request(hash, {{0, 10000}}));
  std::unique_ptr<Peer> uploadDial = crossingDial(b.list, *uploading);
  EXPECT_EQ(flush(*uploading), (std::vector<std::string>{block(0, 512), block(512, 1024)}));
  EXPECT_EQ(sent(*uploadDial), (std::vector<std::string>{block(1024, 1536), block(1536, 2048)}));

  // The finished upload: a request a moment late over the dial is still served.
  std::unique_ptr<Peer> finished = greeted(3);
  contact(*finished);
  pool.requestParts(finished.get(), request(hash, {{0, 100}}));
  EXPECT_EQ(flush(*finished), std::vector<std::string>{block(0, 100)});
  std::unique_ptr<Peer> finishedDial = crossingDial(b.list, *finished);
  pool.requestParts(finishedDial.get(), request(hash, {{100, 200}}));
  EXPECT_EQ(flush(*finishedDial), std::vector<std::string>{block(100, 200)});

  // The rank notice, while both slots are busy.
  std::unique_ptr<Peer> busy = accepted(0x44);
  std::unique_ptr<Peer> ranked = greeted(4);
  pool.queueUser(ranked.get(), file);
  std::unique_ptr<Peer> rankedDial = crossingDial(b.list, *ranked);
  pool.run(0);
  EXPECT_TRUE(sent(*ranked).empty());
  EXPECT_EQ(flush(*rankedDial), std::vector<std::string>{packet(0x5C, u32(1))});
}

// A called user has 10 s from the first 0x55 it is sent to ask for its parts, however often it
// comes back on a new connection meanwhile: each new connection is told to start again (0x55), but
// the time is not given again. It leaves and greets anew every 9 s (given back to the head of its
// line when the connection the offer went over goes, and called again on the new one), or our dial
// crossing its connection takes over. One that asks over its new connection in time is served.
// An upload holds the second slot and a third user waits for the first.
TEST_F(PoolTest, ACalledUserThatComesBackOnNewConnectionsHasTenSecondsFromTheFirstOffer) {
  enum class Back { Never, NewConnectionEvery9s, CrossingDialAt9s, NewConnectionBeforeEverySlice };
  struct Case {
    const char* name;
    Back back;
    // When it asks for parts over its connection of the moment (0: never).
    int asksAtMs;
    // When the slot gave it up (-1: it was served).
    int lostAtMs;
  };
  const Case cases[] = {
      {"no new connection, asks for nothing", Back::Never, 0, 10001},
      {"a new connection every 9 s, asks for nothing", Back::NewConnectionEvery9s, 0, 10001},
      {"a crossing dial at 9 s, asks for nothing", Back::CrossingDialAt9s, 0, 10001},
      {"a new connection at 9 s, asks over it at 10 s", Back::NewConnectionEvery9s, 10000, -1},
      {"a crossing dial at 9 s, asks over it at 10 s", Back::CrossingDialAt9s, 10000, -1},
      {"a new connection at 9 s, asks over it at 10.001 s", Back::NewConnectionEvery9s, 10001,
       10001},
      // Between two slices no time passes on the slot's clock: it is given back once only.
      {"a new connection before every slice, asks for nothing", Back::NewConnectionBeforeEverySlice,
       0, 2},
  };
  // The line looks full to the slot tester, which then adds no slot for the one waiting.
  b.options.setMaxUpload(100);
  files.socketRate = 1e6f;
  const uint8_t* file = reinterpret_cast<const uint8_t*>(hash.data());
  uint8_t user = 0x70;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint8_t k = user++;
    const uint32_t id = 0x03000000u + k;
    std::unique_ptr<Peer> called = std::make_unique<Peer>(b.list, id, 6000);
    greetAs(*called, highHash(k), id);
    pool.queueUser(called.get(), file);
    pool.run(0);
    ASSERT_EQ(flush(*called), std::vector<std::string>{packet(0x55)});
    // Its blocks are not let out: the upload holds the slot.
    std::unique_ptr<Peer> other = accepted(user++);
    pool.requestParts(other.get(), request(hash, {{0, 10000}}));
    sent(*other);
    std::unique_ptr<Peer> waiting =
        b.greeted("w", user, 0x0200000A + user, static_cast<uint16_t>(5000 + user));
    ++user;
    pool.queueUser(waiting.get(), file);
    pool.run(0);
    EXPECT_EQ(flush(*waiting), std::vector<std::string>{packet(0x5C, u32(1))});

    std::vector<std::unique_ptr<Peer>> gone;
    auto holdsSlot = [&] {
      for (const auto& slot : pool.slots()) {
        UserMeta held;
        if (slot->getUser(held) && std::memcmp(held.hash, highHash(k).data(), 16) == 0) return true;
      }
      return false;
    };
    int lostAt = -1;
    std::vector<std::string> answer;
    auto comeBack = [&] {
      called.reset();
      called = std::make_unique<Peer>(b.list, id, 6000);
      greetAs(*called, highHash(k), id);
    };
    for (int ms = 1; ms <= 100000; ++ms) {
      if (c.back == Back::NewConnectionBeforeEverySlice) comeBack();
      pool.run(1);
      if (ms % 9000 == 0 && c.back == Back::NewConnectionEvery9s) {
        comeBack();
        pool.run(0);
      }
      if (ms == 9000 && c.back == Back::CrossingDialAt9s) {
        gone.push_back(std::move(called));
        called = crossingDial(b.list, *gone.back());
      }
      if (ms == c.asksAtMs) {
        flush(*called);
        pool.requestParts(called.get(), request(hash, {{0, 100}}));
        answer = flush(*called);
        if (!answer.empty()) break;
      }
      if (!holdsSlot()) {
        lostAt = ms;
        break;
      }
    }
    EXPECT_EQ(lostAt, c.lostAtMs);
    if (c.lostAtMs < 0) {
      EXPECT_EQ(answer, std::vector<std::string>{block(0, 100)});
    } else {
      // Given up, not put back: the slot calls the one that waited in its next slice, and a
      // request that comes later is not served.
      pool.run(0);
      EXPECT_EQ(flush(*waiting), std::vector<std::string>{packet(0x55)});
      EXPECT_EQ(pool.queue().userCount(), 0);
      flush(*called);
      pool.requestParts(called.get(), request(hash, {{0, 100}}));
      EXPECT_TRUE(flush(*called).empty());
    }
    // The next row starts with both slots free and nobody waiting.
    ASSERT_TRUE(closeAll({called.get(), other.get(), waiting.get()}));
  }
}

// A slot that goes (the pool stops, or the tester removes it) while a use of it is held elsewhere
// is destroyed when that use goes: its user goes back to the head of its line, counted at the
// address its connection came from, also for a low ID (which names no address) and when that
// connection went meanwhile, unheard by the slot that had left the pool. Not at no address, as
// one "network" that all such users would share and that a newcomer would displace first.
TEST(UploadSlots, ASlotThatGoesGivesItsUserBackAtTheAddressItCameFrom) {
  struct Case {
    const char* name;
    bool uploading;
    bool connectionGoes;
  };
  const Case cases[] = {
      {"called", false, false},
      {"called, its connection gone after the slot left", false, true},
      {"uploading", true, false},
      {"uploading, its connection gone after the slot left", true, true},
  };
  testsupport::TempDir dir;
  ASSERT_TRUE(testsupport::writeFile(dir.file("shared.bin"), pattern(20000)));
  const std::string hash = wire::hash(0xA1);
  uint8_t n = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bench b;
    FakeFiles files;
    files.shared[hash] = {dir.file("shared.bin"), "shared.bin", 0};
    UploadPool pool{b.list, files, b.options};
    b.list.addListener(&pool);
    // 10.9.8.n, a user with a low ID of one index server.
    const uint32_t address = 0x0008090Au + (uint32_t{n} << 24);
    const uint32_t lowId = 0x1000u + n;
    auto peer = std::make_unique<Peer>(b.list, address, 6000);
    greetAs(*peer, highHash(n), lowId);
    ++n;
    ASSERT_EQ(peer->user().clientId, lowId);
    pool.queueUser(peer.get(), reinterpret_cast<const uint8_t*>(hash.data()));
    pool.run(0);
    ASSERT_EQ(flush(*peer), std::vector<std::string>{packet(0x55)});
    if (c.uploading) {
      pool.requestParts(peer.get(), request(hash, {{0, 10000}}));
      sent(*peer);
    }
    std::vector<Ref<UploadSlot>> held = pool.slots();
    pool.releaseSlots();
    if (c.connectionGoes) peer.reset();
    held.clear();
    EXPECT_EQ(pool.queue().userCount(), 1);
    EXPECT_EQ(pool.queue().placesAt(address), 1);
    EXPECT_EQ(pool.queue().placesInNetworkOf(address), 1);
    EXPECT_EQ(pool.queue().placesAt(0), 0);
    EXPECT_EQ(pool.queue().placesInNetworkOf(0), 0);
  }
}

// An upload runs when crossing greetings move it to our dial. The connection that gave way closes
// at once and its queued blocks go with it, unsent: the upload sends them again over the dial in
// the next slice, then goes on, instead of waiting for ever for blocks that will not go out.
TEST_F(PoolTest, BlocksLostWithTheConnectionACrossingClosedAreSentAgainOverTheDial) {
  auto peer = std::make_unique<Peer>(b.list, 0x03000011, 6000);
  greetAs(*peer, highHash(1), 0x03000011);
  pool.queueUser(peer.get(), reinterpret_cast<const uint8_t*>(hash.data()));
  pool.run(0);
  ASSERT_EQ(flush(*peer), std::vector<std::string>{packet(0x55)});
  pool.requestParts(peer.get(), request(hash, {{0, 1200}}));
  std::unique_ptr<Peer> dial = crossingDial(b.list, *peer);
  peer.reset();
  pool.run(0);
  EXPECT_EQ(flush(*dial),
            (std::vector<std::string>{block(0, 512), block(512, 1024), block(1024, 1200)}));
  EXPECT_FALSE(pool.slots()[0]->hasUpload() || pool.slots()[1]->hasUpload());
}

// The views (the console's, and any thread's through the slot) read what an upload shows of its
// user while the task thread changes the connection's record (0x4D, a new client ID and server):
// they read no connection at all.
TEST_F(PoolTest, ViewsOnAnotherThreadReadNoConnectionWhileItsRecordChanges) {
  std::unique_ptr<Peer> peer = accepted(0x42);
  pool.requestParts(peer.get(), request(hash, {{0, 10000}}));
  Ref<UploadSlot> slot = pool.slots()[0]->hasUpload() ? pool.slots()[0] : pool.slots()[1];
  ASSERT_TRUE(slot->hasUpload());
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::thread viewer([&] {
    while (!stop.load()) {
      UserMeta user;
      EXPECT_TRUE(slot->getUser(user));
      EXPECT_EQ(pool.slotViews().size(), 2u);
      reads.fetch_add(1);
    }
  });
  ASSERT_TRUE(testsupport::waitFor([&] { return reads.load() > 0; }));
  const int before = reads.load();
  for (uint32_t i = 0; i < 200; ++i) {
    EXPECT_TRUE(feed(*peer, packet(0x4D, u32(0x02000100 + i) + u32(kServerIp + i))));
  }
  EXPECT_TRUE(testsupport::waitFor([&] { return reads.load() > before + 20; }));
  stop = true;
  viewer.join();
  std::string name;
  EXPECT_TRUE(slot->getUserName(name));
  EXPECT_EQ(name, "d66");
  flush(*peer);
}

// The slots' own readers, on another thread, while uploads of one user finish and go on, their
// finished measure sampled between requests.
TEST_F(PoolTest, ViewsOnAnotherThreadFollowUploadsThatFinishAndGoOn) {
  std::unique_ptr<Peer> peer = accepted(0x42);
  const std::vector<Ref<UploadSlot>> slots = pool.slots();
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::thread viewer([&] {
    while (!stop.load()) {
      for (const Ref<UploadSlot>& slot : slots) {
        UserMeta user;
        std::string name;
        slot->getUser(user);
        slot->getUserName(name);
        EXPECT_TRUE(name.empty() || name == "d66") << name;
        const std::string file = slot->getFileName();
        EXPECT_TRUE(file.empty() || file == "shared.bin") << file;
        EXPECT_GE(slot->getRate(), 0.0f);
      }
      reads.fetch_add(1);
    }
  });
  ASSERT_TRUE(testsupport::waitFor([&] { return reads.load() > 0; }));
  for (uint32_t i = 0; i < 100; ++i) {
    pool.requestParts(peer.get(), request(hash, {{i * 100, i * 100 + 100}}));
    for (const Ref<UploadSlot>& slot : slots)
      if (Upload* upload = slot->upload()) upload->addBytesSent(100);
    flush(*peer);
    pool.run(i % 3 == 0 ? Upload::kSampleMs + 1 : 0);
  }
  const int before = reads.load();
  EXPECT_TRUE(testsupport::waitFor([&] { return reads.load() > before + 5; }));
  stop = true;
  viewer.join();
  EXPECT_EQ(pool.slotViews().size(), 2u);
}

// A slot contacting a queued user gives the upload to that user's connection alone: not to a user
// whose hash differs from it only in the last byte.
TEST_F(PoolTest, AContactedUsersSlotGoesOnlyToThatUsersConnection) {
  queueWaiting(pool, "ann", 1, hash);
  pool.run(0);
  ASSERT_TRUE(pool.slots()[0]->hasPending() || pool.slots()[1]->hasPending());
  // Whether the user that greets with that last hash byte is granted the slot (0x55).
  std::vector<std::unique_ptr<Peer>> peers;
  auto granted = [&](uint8_t lastHashByte, uint32_t id) {
    std::string userHash(16, '\0');
    userHash[0] = 1;
    userHash[15] = static_cast<char>(lastHashByte);
    peers.push_back(std::make_unique<Peer>(b.list, id, 5000));
    Peer& peer = *peers.back();
    EXPECT_TRUE(feed(peer, packet(0x01, wire::hello(wire::userRecord(userHash, id, 5000, "u"),
                                                    kServerIp, kServerPort))));
    pool.run(0);
    std::vector<std::string> out = flush(peer);
    return std::find(out.begin(), out.end(), packet(0x55)) != out.end();
  };
  EXPECT_FALSE(granted(1, 0x0300000B));
  EXPECT_TRUE(granted(0, 0x0300000C));
}

// A slot that contacts a queued user dials under the pool's lock; when the attempt cannot even
// start, the failure still reaches the pool in the socket pool's next slice (the pool takes its
// lock again there) and the slot lets the user go. Run in a child process: a report on the
// dialler's own stack would block that child for ever.
TEST_F(PoolTest, AConnectThatCannotStartReachesThePoolInTheNextSlice) {
  testsupport::installPlainProtocol();
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(20);
    SocketPool sockets{testsupport::protocols()};
    testsupport::NoThreadRegistry registry(&sockets);
    b.attach(&sockets, &registry);
    queueWaiting(pool, "ann", 1, hash);
    pool.run(0);
    bool contacting = pool.slots()[0]->hasPending() || pool.slots()[1]->hasPending();
    sockets.run(0);
    bool released = !pool.slots()[0]->hasPending() && !pool.slots()[1]->hasPending();
    _exit(contacting && released ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child was killed (signal "
                                 << (WIFSIGNALED(status) ? WTERMSIG(status) : 0) << ")";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
