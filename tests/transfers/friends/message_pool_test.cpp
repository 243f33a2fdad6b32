// Chat: who may open a conversation, and how a conversation follows its user's connection.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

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
  peer->release();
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

}  // namespace
