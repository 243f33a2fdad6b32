// The peer registry: how a user is reached, registration and its events, look-ups, the broadcast
// and the server side's hooks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "core/MessageQ.h"
#include "core/UserMeta.h"
#include "foundation/ConnectRegistry.h"
#include "foundation/SocketPool.h"
#include "support/capture_ui.h"
#include "support/loopback.h"
#include "support/peer_bench.h"
#include "support/pool_helpers.h"
#include "support/temp_dir.h"
#include "transfers/downloads/DLPool.h"
#include "transfers/peers/Peer.h"
#include "transfers/peers/PeerDoor.h"
#include "transfers/peers/PeerHandle.h"
#include "transfers/peers/PeerHooks.h"
#include "transfers/peers/PeerList.h"

namespace {

using namespace peertest;
using Lines = std::vector<std::string>;
using testsupport::waitFor;
using wire::packet;
using wire::u32;

constexpr uint32_t kLowOwnId = 0x1234;
constexpr uint32_t kOtherServer = 0x0200A8C0;

class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::installPlainProtocol();
    pool = std::make_unique<SocketPool>(testsupport::protocols());
    connector = std::make_unique<ConnectRegistry>(pool.get(), 500);
    b.attach(pool.get(), connector.get(), &gateway);
    // One live connection, so a limit of 1 is reached.
    auto* door = new PeerDoor(b.list, 0, std::make_shared<std::atomic<PeerDoor*>>());
    ASSERT_TRUE(door->listen(testsupport::protocols().get(), 0));
    pool->add(door);
    pool->run(0);
  }
  void TearDown() override {
    connector.reset();
    pool.reset();
  }
  Bench b;
  testsupport::RecordingNetworkGateway gateway{b.options};
  std::unique_ptr<SocketPool> pool;
  std::unique_ptr<ConnectRegistry> connector;
};

Lines failedLines(uint32_t ip, int port) {
  std::string tail = std::to_string(ip) + " " + std::to_string(port);
  return {"dl:failed " + tail, "ul:failed " + tail, "fr:failed " + tail, "chat:failed " + tail};
}

TEST_F(Registry, ConnectToDecidesHowAUserIsReached) {
  testsupport::HeldPort closed;
  const uint16_t closedPort = closed.port();
  const uint32_t loopback = testsupport::loopbackIP();
  struct Case {
    const char* name;
    uint32_t ownId;
    uint32_t userId;
    uint16_t userPort;
    uint32_t userServer;
    int maxCon;
    bool gatewayAnswer;
    int result;
    int callbackRequests;
    // An outgoing connect started (it fails: nothing listens there).
    bool started;
  };
  const Case cases[] = {
      {"self with a high ID", kOwnId, kOwnId, kOwnPort, 0, 60, true, 3, 0, false},
      {"self with a low ID", kLowOwnId, kLowOwnId, 9, kServerIp, 60, true, 3, 0, false},
      {"own low ID at another server is someone else", kLowOwnId, kLowOwnId, 9, kOtherServer, 60,
       true, 2, 0, false},
      {"connection limit", kOwnId, loopback, closedPort, 0, 1, true, 4, 0, false},
      {"high-ID user", kOwnId, loopback, closedPort, 0, 60, true, 1, 0, true},
      // A user whose claimed address was not taken (Peer::takeClaimedId) has no port.
      {"high-ID user without a port", kOwnId, loopback, 0, 0, 60, true, 3, 0, false},
      // Read as an address, 0xFFFFFF is not on this machine: without a port, a high ID is not
      // dialled, where a low one would be called back.
      {"user 0xFFFFFF counts as high", kOwnId, 0xFFFFFF, 0, kServerIp, 60, true, 3, 0, false},
      {"both low IDs", kLowOwnId, 0x5678, 9, kServerIp, 60, true, 2, 0, false},
      {"low-ID user called back", kOwnId, 0x5678, 9, kServerIp, 60, true, 1, 1, false},
      {"own 0xFFFFFF counts as high", 0xFFFFFF, 0x5678, 9, kServerIp, 60, true, 1, 1, false},
      {"call-back refused", kOwnId, 0x5678, 9, kServerIp, 60, false, 3, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    b.options.setOwnID(c.ownId);
    b.options.setMaxCon(c.maxCon);
    gateway.answer = c.gatewayAnswer;
    gateway.requests = 0;
    UserMeta user;
    user.clientId = c.userId;
    user.port = c.userPort;
    user.serverIp = c.userServer;
    testsupport::CaptureUI ui;
    Peer* out = nullptr;
    EXPECT_EQ(b.list.connectTo(&user, &out), c.result);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(gateway.requests.load(), c.callbackRequests);
    EXPECT_EQ(ui.debugOut, c.result == 4 ? "Can't accept more connections.\n" : "");
    EXPECT_TRUE(ui.out.empty());  // the limit's line is a debug line
    if (c.started) {
      // The failure reaches the listeners in one of the pool's slices.
      EXPECT_TRUE(testsupport::runUntil(*pool, [&] { return b.log.lines().size() == 4; }));
      EXPECT_EQ(b.log.take(), failedLines(c.userId, c.userPort));
    } else {
      EXPECT_EQ(connector->pendingCount(), 0);
      EXPECT_TRUE(b.log.take().empty());
    }
  }
}

// A source an index server named is dialled again only once the dial guard lets it: a target that
// refused is held back (the source is told to wait out the 5 minutes), while a connect that
// failed before anything went out (here the broadcast address, which a connect refuses at once)
// neither holds its target back nor counts against the address's two dials a minute.
TEST_F(Registry, ADialThatFailedBeforeAnythingWentOutCountsNothingAgainstItsTarget) {
  testsupport::HeldPort closed;
  struct Case {
    const char* name;
    uint32_t ip;
    uint16_t port;
    std::vector<int> results;
  };
  const Case cases[] = {
      {"refused", testsupport::loopbackIP(), closed.port(), {1, 5}},
      {"failed at once", 0xFFFFFFFF, 9, {1, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UserMeta user;
    user.clientId = c.ip;
    user.port = c.port;
    for (int result : c.results) {
      int64_t waitMs = 0;
      ASSERT_EQ(b.list.connectToSource(&user, nullptr, false, &waitMs), result);
      if (result == ConnectResult::Later) {
        EXPECT_EQ(waitMs, 300000);
      }
      if (result != 1) continue;
      ASSERT_TRUE(testsupport::runUntil(*pool, [&] { return b.log.lines().size() == 4; }));
      EXPECT_EQ(b.log.take(), failedLines(c.ip, c.port));
    }
  }
}

TEST_F(Registry, ARegisteredUserIsReusedEvenAtTheLimit) {
  std::unique_ptr<Peer> bob = b.greeted("bob", 0x42, 0x0300000A, 6000);
  b.options.setMaxCon(1);
  UserMeta user;
  user.clientId = 0x0300000A;
  user.port = 6000;
  Peer* out = nullptr;
  EXPECT_EQ(b.list.connectTo(&user, &out), 0);
  EXPECT_EQ(out, bob.get());
}

TEST_F(Registry, LookUpsFindOnlyRegisteredPeers) {
  std::unique_ptr<Peer> bob = b.greeted("bob", 0x42, 0x0300000A, 6000);
  Peer stranger(b.list, 0x0400000A, 7000);
  uint8_t hash[16];
  for (uint8_t& x : hash) x = 0x42;
  EXPECT_EQ(b.list.findPeerByHash(hash), bob.get());
  hash[0] = 0x43;
  EXPECT_EQ(b.list.findPeerByHash(hash), nullptr);
  EXPECT_EQ(b.list.findSamePeer(bob.get()), bob.get());
  EXPECT_EQ(b.list.findSamePeer(&stranger), nullptr);
  EXPECT_EQ(b.list.findPeer(&stranger.user()), nullptr);
  EXPECT_EQ(b.list.hasPeer(&bob->user()), bob.get());
}

TEST_F(Registry, OnlyARegisteredPeerRaisesPeerRemoved) {
  auto stranger = std::make_unique<Peer>(b.list, 0x0400000A, 7000);
  stranger.reset();
  EXPECT_TRUE(b.log.take().empty());
  std::unique_ptr<Peer> bob = b.greeted();
  bob.reset();
  EXPECT_EQ(b.log.take(),
            (Lines{"dl:removed bob", "ul:removed bob", "fr:removed bob", "chat:removed bob"}));
  EXPECT_EQ(b.list.peerCount(), 0);
}

TEST_F(Registry, AddingTheSamePeerTwiceIsReportedWithoutAnEvent) {
  std::unique_ptr<Peer> bob = b.greeted();
  testsupport::CaptureUI ui;
  b.list.addPeer(bob.get());
  EXPECT_EQ(ui.out, "Peer already on list\n");
  EXPECT_TRUE(b.log.take().empty());
  EXPECT_EQ(b.list.peerCount(), 1);
}

TEST_F(Registry, ClientIdNoticeGoesToEveryRegisteredPeer) {
  PeerHooks hooks(b.list);
  hooks.broadcastClientId(0x0A0B0C0D, kServerIp);  // nobody registered: the packet just goes
  std::unique_ptr<Peer> bob = b.greeted("bob", 0x42, 0x0300000A, 6000);
  std::unique_ptr<Peer> eve = b.greeted("eve", 0x43, 0x0400000A, 6001);
  Peer stranger(b.list, 0x0500000A, 7000);
  hooks.broadcastClientId(0x0A0B0C0D, kServerIp);
  Lines notice{packet(0x4D, u32(0x0A0B0C0D) + u32(kServerIp))};
  EXPECT_EQ(sent(*bob), notice);
  EXPECT_EQ(sent(*eve), notice);
  EXPECT_TRUE(sent(stranger).empty());
}

TEST_F(Registry, CallerAlreadyConnectedGetsOurClientId) {
  std::unique_ptr<Peer> bob = b.greeted("bob", 0x42, 0x0300000A, 6000);
  PeerHooks hooks(b.list);
  UserMeta caller;
  caller.clientId = 0x0300000A;
  caller.port = 6000;
  EXPECT_TRUE(hooks.connectToCaller(caller));
  EXPECT_EQ(sent(*bob), Lines{packet(0x4D, u32(kOwnId) + u32(kServerIp))});
  // A low ID is no address to call.
  caller.clientId = 0x00FFFFFF;
  EXPECT_EQ(b.list.connectForCallback(caller.clientId, caller.port), 3);
  EXPECT_FALSE(hooks.connectToCaller(caller));
  EXPECT_EQ(gateway.requests.load(), 0);

  // A caller dialled and not answered yet is not dialled again, and the hook says it did nothing.
  testsupport::FullListener full;
  caller.clientId = testsupport::loopbackIP();
  caller.port = full.port();
  EXPECT_TRUE(hooks.connectToCaller(caller));
  EXPECT_FALSE(hooks.connectToCaller(caller));
  EXPECT_EQ(connector->pendingCount(), 1);
}

// A user at port 4662 of an address greets; services at its other ports take a dial and never
// answer (or close at once). A server asks a call-back every 100 ms, to the user once every 12 s
// and otherwise to the next service port: the services are dialled at most twice in any 60 s,
// also while the user's own connection is registered, and the user is dialled each time it is
// asked. The dials are made by the registry's own path; a service's dial ends the way the socket
// pool tells it, after its greeting time-out or at once.
TEST(RegistryDials, AGreetingAtAnAddressOpensNoOtherPortThere) {
  constexpr uint32_t kVictim = 0x0900000A;  // 10.0.0.9
  constexpr uint16_t kUserPort = 4662;
  struct Case {
    const char* name;
    int serviceEndsAfterMs;
    bool userConnected;
  };
  const Case cases[] = {
      {"silent services", Peer::kGreetingTimeoutMs, false},
      {"silent services, the user's own connection held open", Peer::kGreetingTimeoutMs, true},
      {"services that close at once", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bench b;
    std::unique_ptr<Peer> held;
    if (c.userConnected) held = b.greeted("v", 0x51, kVictim, kUserPort);
    struct Dial {
      int atMs;
      uint16_t port;
    };
    std::vector<Dial> serviceDials, open;
    int userAsks = 0, userDials = 0, userReached = 0;
    uint16_t nextService = 5000;
    for (int now = 0; now < 150000; now += 100) {
      b.list.run(100);
      for (auto it = open.begin(); it != open.end();) {
        if (now - it->atMs < c.serviceEndsAfterMs) {
          ++it;
          continue;
        }
        Peer dial(b.list, kVictim, it->port);
        b.list.dialEnded(&dial, kVictim, it->port);
        it = open.erase(it);
      }
      if (now % 12000 == 0) {
        ++userAsks;
        int result = b.list.connectForCallback(kVictim, kUserPort);
        if (result == ConnectResult::UnderWay) {
          ++userDials;
          // It answers with its greeting.
          b.greeted("v", 0x51, kVictim, kUserPort);
        }
        if (result == ConnectResult::AlreadyConnected) ++userReached;
        continue;
      }
      const uint16_t port = nextService++;
      if (b.list.connectForCallback(kVictim, port) != ConnectResult::UnderWay) continue;
      serviceDials.push_back({now, port});
      open.push_back({now, port});
    }
    size_t most = 0;
    for (const Dial& from : serviceDials) {
      size_t inWindow = 0;
      for (const Dial& d : serviceDials)
        if (d.atMs >= from.atMs && d.atMs < from.atMs + 60000) ++inWindow;
      most = std::max(most, inWindow);
    }
    std::printf(
        "%s: %zu dials at the services in 150 s, at most %zu in 60 s; the user asked %d "
        "times, dialled %d, reached over its connection %d\n",
        c.name, serviceDials.size(), most, userAsks, userDials, userReached);
    EXPECT_EQ(most, 2u);
    EXPECT_EQ(serviceDials.size(), 6u);
    EXPECT_EQ(userDials, c.userConnected ? 0 : userAsks);
    EXPECT_EQ(userReached, c.userConnected ? userAsks : 0);
  }
}

// Our dial is answered while the user's own connection to us is registered and held: at both ends
// the connection opened by the lower user hash stays, and a holder of the other moves to it.
TEST_F(Registry, AnAnswerCrossingARegisteredConnectionKeepsTheLowerHashesOne) {
  constexpr uint32_t kId = 0x0300000A;
  constexpr uint16_t kPort = 6000;
  b.dl.holdPeers = true;
  for (bool theirsLower : {true, false}) {
    SCOPED_TRACE(theirsLower ? "their hash is lower" : "our hash is lower");
    std::string theirs(16, theirsLower ? '\x00' : '\xFF');
    theirs[15] = theirsLower ? '\x01' : '\xFE';
    std::string record = wire::userRecord(theirs, kId, kPort, "bob");
    auto incoming = std::make_unique<Peer>(b.list, kId, kPort);
    ASSERT_TRUE(feed(*incoming, packet(0x01, wire::hello(record, kServerIp, kServerPort))));
    ASSERT_EQ(b.dl.held, std::vector<Peer*>{incoming.get()});
    const int incomingUses = incoming->getRefCount();
    b.log.take();

    auto dial = std::make_unique<Peer>(b.list, kId, kPort);
    bool kept = feed(*dial, packet(0x4C, wire::helloAnswer(record, kServerIp, kServerPort)));
    EXPECT_EQ(kept, !theirsLower);
    EXPECT_EQ(b.list.peerCount(), 1);
    Peer* stays = theirsLower ? incoming.get() : dial.get();
    EXPECT_EQ(b.list.findSamePeer(stays), stays);
    EXPECT_EQ(b.dl.held, std::vector<Peer*>{stays});
    if (!theirsLower) {
      EXPECT_TRUE(incoming->isClosing());
      // The holder's use went over.
      EXPECT_EQ(incoming->getRefCount(), incomingUses - 1);
      EXPECT_EQ(dial->getRefCount(), 1);
      EXPECT_EQ(b.log.take(),
                (Lines{"dl:replaced bob", "ul:replaced bob", "fr:replaced bob", "chat:replaced bob",
                       "dl:added bob", "ul:added bob", "fr:added bob", "chat:added bob"}));
    } else {
      EXPECT_FALSE(incoming->isClosing());
      EXPECT_TRUE(b.log.take().empty());
    }
    dial.reset();
    incoming.reset();
    b.dl.held.clear();
    b.log.take();
  }
}

// A hello from a user we are dialling that has not been answered yet: the lower hash's connection
// stays; the other is refused, or our dial gives way and the user is reached through the hello.
TEST_F(Registry, AHelloCrossingOurUnansweredDialKeepsTheLowerHashesOne) {
  // A dial that stays under way: an address with no route may fail it at once instead.
  testsupport::FullListener full;
  const uint32_t kId = 0x0100007F;  // 127.0.0.1, in memory order
  const uint16_t kPort = full.port();
  UserMeta user;
  user.clientId = kId;
  user.port = kPort;
  for (bool theirsLower : {true, false}) {
    SCOPED_TRACE(theirsLower ? "their hash is lower" : "our hash is lower");
    ASSERT_EQ(b.list.connectTo(&user, nullptr), ConnectResult::UnderWay);
    // While it greets, the user is not dialled twice.
    EXPECT_EQ(b.list.connectTo(&user, nullptr), ConnectResult::UnderWay);
    EXPECT_EQ(connector->pendingCount(), 1);
    std::string theirs(16, theirsLower ? '\x00' : '\xFF');
    theirs[15] = theirsLower ? '\x01' : '\xFE';
    auto incoming = std::make_unique<Peer>(b.list, kId, kPort);
    bool kept =
        feed(*incoming, packet(0x01, wire::hello(wire::userRecord(theirs, kId, kPort, "bob"),
                                                 kServerIp, kServerPort)));
    EXPECT_EQ(kept, theirsLower);
    EXPECT_EQ(b.list.peerCount(), theirsLower ? 1 : 0);
    if (theirsLower) {
      EXPECT_EQ(b.list.connectTo(&user, nullptr), ConnectResult::AlreadyConnected);
      incoming.reset();
    }
    // The dial ends (closed, or failed at its time-out); then the user is dialled anew.
    incoming.reset();
    ASSERT_TRUE(waitFor([&] {
      pool->run(0);
      return connector->pendingCount() == 0 && !b.list.isGreeting(&user);
    }));
    b.log.take();
  }
}

// A handle on a connection the socket pool freed resolves to nothing, and giving back its use
// touches nothing (under ASan, a use after free otherwise).
TEST_F(Registry, AHandleOfAFreedConnectionResolvesToNothing) {
  std::unique_ptr<Peer> bob = b.greeted();
  const int uses = bob->getRefCount();
  PeerHandle held = PeerHandle::acquired(bob.get());
  PeerHandle seen(bob.get());
  EXPECT_EQ(held.get(), bob.get());
  EXPECT_EQ(bob->getRefCount(), uses + 1);
  held.giveBack();
  EXPECT_EQ(bob->getRefCount(), uses);
  held.acquire();
  bob.reset();
  EXPECT_EQ(held.get(), nullptr);
  EXPECT_EQ(seen.get(), nullptr);
  EXPECT_FALSE(held);
  held.reset();
  EXPECT_TRUE(held.isEmpty());
}

// A handle that remembers what it found (an upload's, looked at for every block) resolves to
// nothing once its connection is freed, even with a new connection at its very address.
TEST_F(Registry, ARememberedHandleOfAFreedConnectionResolvesToNothing) {
  alignas(Peer) unsigned char storage[sizeof(Peer)];
  Peer* first = new (storage) Peer(b.list, 0x0300000A, 6000);
  Peer* other = new Peer(b.list, 0x0500000A, 6000);
  PeerHandle handle(first);
  EXPECT_EQ(handle.getRemembered(), first);
  delete other;  // another connection leaving changes nothing
  EXPECT_EQ(handle.getRemembered(), first);
  first->~Peer();
  Peer* second = new (storage) Peer(b.list, 0x0400000A, 6000);
  ASSERT_EQ(static_cast<void*>(second), static_cast<void*>(first));
  EXPECT_EQ(handle.getRemembered(), nullptr);
  second->~Peer();
}

// A connection offered to the downloads (message 23, holding a use) is freed before the offer
// is handled, and a new connection lives at its very address: the offer must neither reach the
// new connection nor give back a use of it.
TEST_F(Registry, AnOfferOfAFreedConnectionLeavesTheOneAtItsAddressAlone) {
  MessageQ queue;
  DLPool downloads{b.list, queue, b.options};
  alignas(Peer) unsigned char storage[sizeof(Peer)];
  auto greet = [&](uint8_t hashByte, uint32_t id) {
    Peer* peer = new (storage) Peer(b.list, id, 6000);
    std::string record = wire::userRecord(wire::hash(hashByte), id, 6000, "bob");
    EXPECT_TRUE(feed(*peer, packet(0x01, wire::hello(record, kServerIp, kServerPort))));
    sent(*peer);
    return peer;
  };
  Peer* first = greet(0x42, 0x0300000A);
  PeerHandle offer = PeerHandle::acquired(first);
  first->~Peer();
  Peer* second = greet(0x43, 0x0400000A);
  ASSERT_EQ(static_cast<void*>(second), static_cast<void*>(first));
  ASSERT_EQ(b.list.findSamePeer(second), second);
  const int uses = second->getRefCount();
  downloads.offerConnection(std::move(offer));
  EXPECT_EQ(second->getRefCount(), uses);
  EXPECT_TRUE(sent(*second).empty());  // no cancel (0x56), no close marker
  second->~Peer();
}

// Offers still queued when the queue goes (at exit) give back nothing of connections that are
// gone.
TEST_F(Registry, QueuedOffersOfFreedConnectionsTouchNothingWhenTheQueueGoes) {
  std::unique_ptr<Peer> bob = b.greeted("bob", 0x42, 0x0300000A, 6000);
  std::unique_ptr<Peer> eve = b.greeted("eve", 0x43, 0x0400000A, 6001);
  const int eveUses = eve->getRefCount();
  {
    MessageQ queue;
    EXPECT_TRUE(queue.postMessage<MessageCode::PeerAvailable>(PeerHandle::acquired(bob.get())));
    EXPECT_TRUE(queue.postMessage<MessageCode::PeerAvailable>(PeerHandle::acquired(eve.get())));
    bob.reset();
  }
  // The live one got its use back.
  EXPECT_EQ(eve->getRefCount(), eveUses);
}

}  // namespace
