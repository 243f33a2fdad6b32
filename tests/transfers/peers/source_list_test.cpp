// The source list: entries per asked user, the expiry of a request, the removals, and use from
// several threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "core/UserMeta.h"
#include "support/peer_bench.h"
#include "transfers/peers/Peer.h"
#include "transfers/peers/SourceList.h"

namespace {

using namespace peertest;
using Lines = std::vector<std::string>;
using wire::hash;
using wire::packet;

// The list reads its clock through this lambda, and tests move time by storing to now; now is
// declared before list, so it is set before the list can read it, starting at 5000 ms.
struct Sources {
  Sources() : list([this] { return now.load(); }) {}
  std::atomic<uint32_t> now{5000};
  SourceList list;
};

// Sixteen bytes of 0x11, which is what hash(0x11) stands for in the expected 0x54 packets.
uint8_t fileHash[16] = {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                        0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11};

// Asking bob twice sends two 0x54 packets but keeps one entry, and the second request restarts its
// time: at 5000 + 2 × (kExpiryMs − 1) it is still found. A null peer adds nothing.
TEST(SourceList, AskingAgainRefreshesTheOneEntry) {
  Bench b;
  Sources s;
  std::unique_ptr<Peer> bob = b.greeted("bob", 0x42, 0x0300000A, 6000);
  s.list.requestUpload(bob.get(), fileHash);
  s.now = 5000 + SourceList::kExpiryMs - 1;
  s.list.requestUpload(bob.get(), fileHash);
  EXPECT_EQ(sent(*bob), (Lines{packet(0x54, hash(0x11)), packet(0x54, hash(0x11))}));
  EXPECT_EQ(s.list.size(), 1);
  s.now = s.now + SourceList::kExpiryMs - 1;
  EXPECT_TRUE(s.list.findRecent(&bob->user()));
  s.list.requestUpload(nullptr, fileHash);
  EXPECT_EQ(s.list.size(), 1);
}

// Only a high ID asked less than kExpiryMs ago is found. An expired high ID is dropped by the
// look-up (none left), while low IDs, 0xFFFFFF included, are never found and their entry stays.
TEST(SourceList, RequestsExpireOnLookUpAndLowIdsAreNeverFound) {
  struct Case {
    const char* name;
    uint32_t id;
    uint32_t age;
    bool found;
    int left;
  };
  const Case cases[] = {
      {"high ID just in time", 0x0300000A, SourceList::kExpiryMs - 1, true, 1},
      {"high ID expired", 0x0300000A, SourceList::kExpiryMs, false, 0},
      {"0xFFFFFF is low here", 0xFFFFFF, 0, false, 1},
      {"low ID asked a moment ago", 0x1234, 0, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bench b;
    Sources s;
    // Each case has a fresh bench and list, so the age is counted from 5000.
    std::unique_ptr<Peer> peer = b.greeted("bob", 0x42, c.id, 6000);
    s.list.requestUpload(peer.get(), fileHash);
    s.now = s.now + c.age;
    UserMeta asked;
    asked.clientId = c.id;
    asked.port = 6000;
    EXPECT_EQ(s.list.findRecent(&asked), c.found);
    EXPECT_EQ(s.list.size(), c.left);
  }
}

TEST(SourceList, RemovalsForgetTheirUserOnly) {
  Bench b;
  std::unique_ptr<Peer> bob = b.greeted("bob", 0x42, 0x0300000A, 6000);
  std::unique_ptr<Peer> eve = b.greeted("eve", 0x43, 0x1234, 6001);
  uint8_t bobHash[16], nobody[16];
  std::memset(bobHash, 0x42, 16);
  std::memset(nobody, 0x99, 16);
  Sources s;
  auto fill = [&] {
    s.list.clear();
    s.list.requestUpload(bob.get(), fileHash);
    s.list.requestUpload(eve.get(), fileHash);
  };
  fill();
  // bob was greeted with user hash 0x42, so sixteen 0x42 bytes find him; 0x99 matches no one.
  EXPECT_TRUE(s.list.findByHash(bobHash));
  EXPECT_FALSE(s.list.findByHash(nobody));
  // Both the ID and the port must match; bob's ID with eve's port removes nothing.
  s.list.removeByAddress(0x0300000A, 6001);  // wrong port
  EXPECT_EQ(s.list.size(), 2);
  s.list.removeByAddress(0x0300000A, 6000);
  EXPECT_FALSE(s.list.findByHash(bobHash));
  fill();
  // Only eve has low ID 0x1234; she goes only when the server IP matches too.
  s.list.removeByServer(0x0900000A, 0x1234);
  EXPECT_EQ(s.list.size(), 2);  // eve's server is another
  s.list.removeByServer(kServerIp, 0x1234);
  EXPECT_EQ(s.list.size(), 1);
  fill();
  s.list.remove(&bob->user());
  EXPECT_FALSE(s.list.findByHash(bobHash));
  // Drains bob's earlier packets, so the check below sees only what cancelling sends.
  sent(*bob);
  // Cancelling forgets the user and always tells it.
  EXPECT_TRUE(s.list.cancelSource(eve.get()));
  EXPECT_TRUE(s.list.cancelSource(bob.get()));
  EXPECT_EQ(s.list.size(), 0);
  EXPECT_EQ(sent(*bob), Lines{packet(0x56)});
  EXPECT_FALSE(s.list.cancelSource(nullptr));
}

// Four threads, 200 rounds each, over peers with IDs 0x0300000A, 0x0400000A, 0x0500000A and
// 0x0600000A; whatever the interleaving, the list holds at most one entry per peer.
TEST(SourceList, SeveralThreadsAtOnce) {
  Bench b;
  Sources s;
  std::vector<std::unique_ptr<Peer>> peers;
  for (int i = 0; i < 4; ++i) {
    peers.push_back(b.greeted("p", static_cast<uint8_t>(i + 1), 0x0300000A + (i << 24), 6000));
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        Peer* peer = peers[static_cast<size_t>((t + i) % 4)].get();
        s.list.requestUpload(peer, fileHash);
        s.list.findRecent(&peer->user());
        s.now = s.now + 1;
        if (i % 3 == 0) s.list.removeByAddress(peer->user().clientId, 6000);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_LE(s.list.size(), 4);
}

}  // namespace
