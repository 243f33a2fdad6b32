// Chat: who may open a conversation, and how a conversation follows its user's connection.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "foundation/LL.h"
#include "foundation/MetaTag.h"
#include "support/heap_usage.h"
#include "support/peer_bench.h"
#include "transfers/TransferUI.h"
#include "transfers/friends/FriendList.h"
#include "transfers/friends/MessagePool.h"

namespace {

using namespace peertest;
using Lines = std::vector<std::string>;

struct User : UserMeta {
  User(uint32_t id, uint16_t p, uint8_t hashByte) {
    clientId = id;
    port = p;
    std::fill(std::begin(hash), std::end(hash), hashByte);
  }
};

struct ChatUI : TransferUI {
  void chatMessage(MessageSession* s, const char* text) override {
    events.push_back(std::to_string(s->user.port) + ": " + text);
  }
  void chatSessionChanged(MessageSession* s) override {
    events.push_back(std::to_string(s->user.port) + " state " + std::to_string(s->getState()));
  }
  Lines take() { return std::exchange(events, {}); }
  Lines events;
};

class Chat : public ::testing::Test {
 protected:
  void SetUp() override { setTransferUI(&ui); }
  void TearDown() override { setTransferUI(nullptr); }
  ChatUI ui;
  Bench b;
  FriendList friends;
  int permission = ChatPermission::Everyone;
  MessagePool pool{&b.list, &friends, [this] { return permission; }};
};

TEST_F(Chat, WhoMayOpenAConversation) {
  struct Case {
    int permission;
    bool fromFriend;
    bool talkedBefore;
    bool accepted;
  };
  const Case cases[] = {
      {ChatPermission::Everyone, false, false, true},
      {ChatPermission::FriendsOnly, true, false, true},
      {ChatPermission::FriendsOnly, false, false, false},
      {ChatPermission::FriendsOnly, false, true, true},
      {ChatPermission::Nobody, true, false, false},
      {ChatPermission::Nobody, false, true, true},
      {7, false, false, false},
  };
  uint16_t port = 7000;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "pmAllow " << c.permission << " friend " << c.fromFriend
                                    << " before " << c.talkedBefore);
    // Each case its own sender; a friend is found by its user hash alone.
    ++port;
    User sender(0x0400000A, port, static_cast<uint8_t>(port));
    if (c.fromFriend) {
      User pal(0x0300000A, 6000, sender.hash[0]);
      friends.addFriend(&pal);
    }
    permission = ChatPermission::Everyone;
    if (c.talkedBefore) pool.sessionFor(&sender);
    permission = c.permission;
    int before = pool.size();
    ui.take();
    EXPECT_EQ(pool.onMessage(&sender, "hi"), c.accepted);
    EXPECT_EQ(ui.take().size(), c.accepted ? 1u : 0u);
    EXPECT_EQ(pool.size(), before + (c.accepted && !c.talkedBefore ? 1 : 0));
  }
}

TEST_F(Chat, AConversationFollowsItsUsersConnection) {
  User bob(0x0200000A, 5000, 0x42);
  MessageSession* s = pool.sessionFor(&bob);
  EXPECT_EQ(s->getState(), ChatState::Looking);
  EXPECT_FALSE(s->send("early"));
  ui.take();

  auto peer = b.greeted("bob", 0x42, 0x0200000A, 5000);
  pool.peerAdded(peer.get());
  EXPECT_EQ(s->getState(), ChatState::Connected);
  EXPECT_STREQ(s->user.getName(), "bob");
  ASSERT_TRUE(s->send("hello"));
  EXPECT_EQ(sent(*peer), Lines{wire::packet(0x4E, wire::str("hello"))});

  // A refusal from a user without hash at another address is not bob's.
  User stranger(0x0500000A, 5000, 0x00);
  pool.notAccepting(&stranger);
  EXPECT_EQ(s->getState(), ChatState::Connected);

  pool.peerRemoved(peer.get());
  EXPECT_EQ(s->getState(), ChatState::Closed);
  EXPECT_FALSE(s->send("late"));
  pool.notAccepting(&bob);
  EXPECT_EQ(s->getState(), ChatState::Unreachable);
  EXPECT_EQ(ui.take(), (Lines{"5000 state 0", "5000 state 4", "5000: Is not accepting calls.",
                              "5000 state 3"}));
}

// The connection a conversation holds is freed before the pool hears of it, and a new connection
// lives at its very address: the conversation neither sends to the new one nor gives back a use
// of it.
TEST_F(Chat, AConversationWhoseConnectionWasFreedLeavesTheOneAtItsAddressAlone) {
  User bob(0x0300000A, 6000, 0x42);
  MessageSession* s = pool.sessionFor(&bob);
  Bench::PeerSlot slot;
  Peer* first = b.greetedIn(slot, "bob", 0x42, 0x0300000A, 6000);
  pool.peerAdded(first);
  ASSERT_EQ(s->getState(), ChatState::Connected);
  first->~Peer();
  Peer* second = b.greetedIn(slot, "eve", 0x43, 0x0400000A, 7000);
  ASSERT_EQ(static_cast<void*>(second), static_cast<void*>(first));
  const int uses = second->getRefCount();
  EXPECT_FALSE(s->send("hello"));
  s->letGo();
  EXPECT_EQ(second->getRefCount(), uses);
  EXPECT_TRUE(sent(*second).empty());  // no text, no close marker
  second->~Peer();
}

TEST_F(Chat, FailedConnectionsMakeTheirConversationUnreachable) {
  User bob(0x0200000A, 5000, 0x42);
  bob.serverIp = kServerIp;
  MessageSession* s = pool.sessionFor(&bob);
  pool.connectFailed(0x0200000A, 5001);
  EXPECT_EQ(s->getState(), ChatState::Looking);
  pool.connectFailed(0x0200000A, 5000);
  EXPECT_EQ(s->getState(), ChatState::Unreachable);
  MessageSession* again = pool.sessionFor(&bob);
  EXPECT_EQ(again, s);
  pool.callbackFailed(kServerIp, 0x0200000A);
  EXPECT_EQ(s->getState(), ChatState::Unreachable);
}

// Every new sender opens a conversation (pmAllow 0): there are at most kMaxSessions, a new one
// frees the one idle longest, and each keeps its user's identity, not the tags of its hello.
TEST_F(Chat, ConversationsAreBoundedAndTheOneIdleLongestGoesFirst) {
  auto sender = [](uint32_t i) {
    auto u = std::make_unique<User>(0x06000000 + i, 7000, 0);
    for (int k = 0; k < 4; ++k) u->hash[k] = static_cast<uint8_t>(i >> (8 * k));
    return u;
  };
  const auto max = static_cast<uint32_t>(MessagePool::kMaxSessions);
  std::unique_ptr<User> bigUser = sender(0);
  User& big = *bigUser;
  big.setName("big");
  for (int i = 0; i < 1000; ++i) {
    const int one = 1;
    big.setTag(("t" + std::to_string(i)).c_str(), &one, MetaTagType::Int);
  }
  ASSERT_TRUE(pool.onMessage(&big, "hi"));
  for (uint32_t i = 1; i < max; ++i) pool.onMessage(sender(i).get(), "hi");
  MessageSession* first = pool.findSession(&big);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->user.getTagList()->size(), 1);
  EXPECT_STREQ(first->user.getName(), "big");
  // 0 talks again and 2's user connects: the next new senders free 1, idle longest, then 3, the
  // longest idle of those not connected.
  pool.onMessage(&big, "again");
  auto peer = b.greeted("two", 0x02, 0x06000002, 7000);
  pool.peerAdded(peer.get());
  ASSERT_EQ(pool.findSession(sender(2).get())->getState(), ChatState::Connected);
  pool.onMessage(sender(max).get(), "new");
  pool.onMessage(sender(max + 1).get(), "new");
  EXPECT_EQ(pool.size(), MessagePool::kMaxSessions);
  EXPECT_EQ(pool.findSession(sender(1).get()), nullptr);
  EXPECT_EQ(pool.findSession(sender(3).get()), nullptr);
  EXPECT_NE(pool.findSession(sender(2).get()), nullptr);
  EXPECT_EQ(pool.findSession(&big), first);
  pool.peerRemoved(peer.get());

  setTransferUI(nullptr);
  const size_t before = testsupport::liveHeapBytes();
  for (uint32_t i = max + 2; i < max + 3002; ++i) pool.onMessage(sender(i).get(), "hi");
  const auto grown = static_cast<int64_t>(testsupport::liveHeapBytes() - before);
  EXPECT_EQ(pool.size(), MessagePool::kMaxSessions);
  EXPECT_LT(grown, 16 * 1024) << grown << " B";
}

}  // namespace
