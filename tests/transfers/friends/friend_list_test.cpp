// The friend list: friend.met byte forms, which directory and file lists are kept, view requests
// and the peer events.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "core/FileList.h"
#include "support/capture_ui.h"
#include "support/peer_bench.h"
#include "support/temp_dir.h"
#include "transfers/TransferUI.h"
#include "transfers/friends/FriendList.h"

namespace {

using namespace peertest;
using Lines = std::vector<std::string>;
using wire::u16;
using wire::u32;

std::string nameTag(const std::string& name) {
  return std::string("\x02") + u16(1) + "\x01" + u16(static_cast<uint16_t>(name.size())) + name;
}

struct User : UserMeta {
  User(uint32_t id, uint16_t p, uint8_t hashByte, const char* name = nullptr) {
    clientId = id;
    port = p;
    std::fill(std::begin(hash), std::end(hash), hashByte);
    if (name) setName(name);
  }
};

struct RecordingUI : TransferUI {
  void friendsChanged() override { events.push_back("changed"); }
  void peerConnected(UserMeta* u) override { events.push_back(std::string("up ") + u->getName()); }
  void peerDisconnected(UserMeta* u) override {
    events.push_back(std::string("down ") + u->getName());
  }
  void friendDirectoriesReceived(UserMeta*) override { events.push_back("dirs"); }
  void friendFilesReceived(UserMeta*, const char* dir) override {
    events.push_back(std::string("files ") + dir);
  }
  Lines take() { return std::exchange(events, {}); }
  Lines events;
};

class Friends : public ::testing::Test {
 protected:
  void SetUp() override { setTransferUI(&ui); }
  void TearDown() override { setTransferUI(nullptr); }
  RecordingUI ui;
};

TEST_F(Friends, FriendMetHoldsOneUserRecordPerFriendAndLoadsBack) {
  testsupport::TempDir dir;
  std::string path = dir.file("friend.met");
  FriendList list;
  ASSERT_TRUE(list.load(path.c_str()));  // none yet
  User high(0x0200000A, 5000, 0x42, "bob");
  high.friendState = FriendState::Connected;
  User low(0x1234, 4662, 0x43);
  list.addFriend(&high);
  list.addFriend(&high);  // the same user once
  list.addFriend(&low);
  ASSERT_TRUE(list.save(path.c_str()));

  std::string bytes;
  ASSERT_TRUE(testsupport::readFile(path, &bytes));
  // A low ID is stored as ID 0 and port 0; the connection state is not stored.
  std::string expected = std::string("\x0E") + u32(2) + u32(0x0200000A) + u16(5000) +
                         wire::hash(0x42) + u32(1) + nameTag("bob") + u32(0) + u16(0) +
                         wire::hash(0x43) + u32(0);
  EXPECT_EQ(bytes, expected);

  FriendList loaded;
  ASSERT_TRUE(loaded.load(path.c_str()));
  auto records = loaded.listFriendRecords();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]->clientId, 0x0200000Au);
  EXPECT_STREQ(records[0]->getName(), "bob");
  EXPECT_EQ(records[0]->friendState, FriendState::NotConnected);
  EXPECT_EQ(records[1]->clientId, 0u);
  EXPECT_NE(loaded.findFriendByHash(high.hash), nullptr);
}

TEST_F(Friends, MissingFriendMetLoadsNothingACutOneIsReportedAndNothingIsSavedBeforeALoad) {
  testsupport::TempDir dir;
  FriendList list;
  // A quit before the load keeps the file.
  ASSERT_TRUE(testsupport::writeFile(dir.file("friend.met"), "kept"));
  User bob(0x0200000A, 5000, 0x42);
  list.addFriend(&bob);
  EXPECT_TRUE(list.save(dir.file("friend.met").c_str()));
  std::string bytes;
  ASSERT_TRUE(testsupport::readFile(dir.file("friend.met"), &bytes));
  EXPECT_EQ(bytes, "kept");
  list.removeFriend(&bob);
  ASSERT_EQ(::unlink(dir.file("friend.met").c_str()), 0);

  EXPECT_TRUE(list.load(dir.file("friend.met").c_str()));
  EXPECT_EQ(list.size(), 0);

  std::string cut = std::string("\x0E") + u32(2) + u32(0x0200000A) + u16(5000) + wire::hash(0x42) +
                    u32(0) + u32(7);
  ASSERT_TRUE(testsupport::writeFile(dir.file("friend.met"), cut));
  EXPECT_FALSE(list.load(dir.file("friend.met").c_str()));
}

// A record that names nobody (no user hash and no address to reach) is no friend, and a friend
// read twice is one: a damaged file of zero records must not come back as thousands of friends.
TEST_F(Friends, RecordsThatNameNoOneOrAFriendAlreadyReadAreNotFriends) {
  testsupport::TempDir dir;
  const std::string nobody = u32(0) + u16(0) + wire::hash(0) + u32(0);
  const std::string byAddress = u32(0x0200000A) + u16(5000) + wire::hash(0) + u32(0);
  const std::string noPort = u32(0x0300000A) + u16(0) + wire::hash(0) + u32(0);
  const std::string lowWithHash = u32(0) + u16(0) + wire::hash(0x43) + u32(0);
  std::string file = std::string("\x0E") + u32(7) + nobody + byAddress + nobody + lowWithHash +
                     noPort + lowWithHash + byAddress;
  ASSERT_TRUE(testsupport::writeFile(dir.file("friend.met"), file));
  FriendList list;
  EXPECT_TRUE(list.load(dir.file("friend.met").c_str()));
  EXPECT_EQ(list.size(), 2);
  ASSERT_TRUE(list.save(dir.file("friend.met").c_str()));
  std::string bytes;
  ASSERT_TRUE(testsupport::readFile(dir.file("friend.met"), &bytes));
  EXPECT_EQ(bytes, std::string("\x0E") + u32(2) + byAddress + lowWithHash);
}

// Records read from friend.met are one friend only when their user hashes are equal (not zero),
// or when both are high IDs at the same address and port. A low ID is stored as client ID 0 and
// port 0, which reaches nobody, so low-ID friends differ by their hashes alone.
TEST_F(Friends, FriendsReadFromDiskAreOneOnlyWhenTheirHashOrTheirAddressAndPortAreEqual) {
  auto record = [](uint32_t id, uint16_t port, uint8_t hashByte, const std::string& name) {
    return u32(id) + u16(port) + wire::hash(hashByte) + u32(1) + nameTag(name);
  };
  struct Case {
    const char* name;
    std::vector<std::string> records;
    Lines kept;
  };
  const Case cases[] = {
      {"three low IDs with distinct hashes and a high ID",
       {record(0, 0, 0x41, "friend0"), record(0, 0, 0x42, "friend1"), record(0, 0, 0x43, "friend2"),
        record(0x0200000A, 5000, 0x44, "highfriend")},
       {"friend0", "friend1", "friend2", "highfriend"}},
      {"a low ID with the same hash twice",
       {record(0, 0, 0x41, "a"), record(0, 0, 0x41, "b")},
       {"a"}},
      {"the same hash behind a low and a high ID",
       {record(0, 0, 0x41, "a"), record(0x0200000A, 5000, 0x41, "b")},
       {"a"}},
      {"a high ID at the same address and port, other hashes",
       {record(0x0200000A, 5000, 0x41, "a"), record(0x0200000A, 5000, 0x42, "b")},
       {"a"}},
      {"a high ID at the same address and port, no hashes",
       {record(0x0200000A, 5000, 0, "a"), record(0x0200000A, 5000, 0, "b")},
       {"a"}},
      {"a high ID at the same address, the next port",
       {record(0x0200000A, 5000, 0x41, "a"), record(0x0200000A, 5001, 0x42, "b")},
       {"a", "b"}},
      {"the next address, the same port",
       {record(0x0200000A, 5000, 0x41, "a"), record(0x0200000B, 5000, 0x42, "b")},
       {"a", "b"}},
      // Without a port the address names no listener.
      {"a high ID without a port, other hashes",
       {record(0x0200000A, 0, 0x41, "a"), record(0x0200000A, 0, 0x42, "b")},
       {"a", "b"}},
      {"a high ID without a port, the same hash",
       {record(0x0200000A, 0, 0x41, "a"), record(0x0200000A, 0, 0x41, "b")},
       {"a"}},
      // Not the stored form: read as stored.
      {"a low ID written as given, other hashes",
       {record(0x1234, 4662, 0x41, "a"), record(0x1234, 4662, 0x42, "b")},
       {"a", "b"}},
      {"low IDs without hashes name nobody",
       {record(0, 0, 0, "a"), record(0, 0, 0, "b"), record(0, 0, 0x41, "c")},
       {"c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    const std::string path = dir.file("friend.met");
    std::string file = std::string("\x0E") + u32(static_cast<uint32_t>(c.records.size()));
    for (const std::string& r : c.records) file += r;
    ASSERT_TRUE(testsupport::writeFile(path, file));
    FriendList list;
    EXPECT_TRUE(list.load(path.c_str()));
    Lines names;
    for (const auto& user : list.listFriendRecords()) names.push_back(user->getName());
    EXPECT_EQ(names, c.kept);
    // What was kept survives a save and the next start.
    ASSERT_TRUE(list.save(path.c_str()));
    FriendList again;
    EXPECT_TRUE(again.load(path.c_str()));
    EXPECT_EQ(again.size(), static_cast<int>(c.kept.size()));
  }
}

TEST_F(Friends, OnlyAFriendsListsOrAnswersToOurRequestAreKept) {
  Bench b;
  FriendList list(&b.list);
  User known(0x0300000A, 6000, 0x51, "ann");
  list.addFriend(&known);
  User stranger(0x0400000A, 7000, 0x52, "eve");
  ui.take();

  // Unasked lists from a stranger make no friend.
  list.storeDirectories(&stranger, {"a", "b"});
  auto files = std::make_unique<FileList>();
  files->add(new FileMeta());
  list.storeFiles(&stranger, "a", std::move(files));
  EXPECT_FALSE(list.isFriend(&stranger));
  EXPECT_EQ(ui.take(), (Lines{"dirs", "files a"}));

  // A friend's lists are cached; files of an unlisted directory make a new one.
  list.storeDirectories(&known, {"music", "video"});
  files = std::make_unique<FileList>();
  files->add(new FileMeta());
  list.storeFiles(&known, "other", std::move(files));
  FriendCache* f = list.findFriend(&known);
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(f->directories.size(), 3);
  EXPECT_EQ(f->directories.view().getAt(2)->name, "other");
  EXPECT_EQ(f->directories.view().getAt(2)->files.getList()->size(), 1);
  EXPECT_EQ(f->findDirectory("Music"), nullptr);

  // The answer to a view request we sent makes its user a friend.
  auto peer = b.greeted("bob", 0x42, 0x0200000A, 5000);
  UserMeta bob;
  bob.assign(&peer->user());
  list.requestView(&bob, nullptr);
  EXPECT_EQ(sent(*peer), Lines{wire::packet(0x5D, "")});
  list.storeDirectories(&bob, {"x"});
  EXPECT_TRUE(list.isFriend(&bob));
}

TEST_F(Friends, AViewRequestWaitingForAConnectionGoesOutWhenTheFriendArrives) {
  Bench b;
  FriendList list(&b.list);
  User bob(0x0200000A, 5000, 0x42, "bob");
  list.addFriend(&bob);
  User lowId(0, 0, 0x44);
  testsupport::CaptureUI out;
  // A friend known only by hash cannot be looked for.
  list.requestView(&lowId, "dir");
  {
    std::string dir = "music";
    list.requestView(&bob, dir.c_str());
  }  // the pending directory is the list's own copy
  EXPECT_EQ(out.takeLines(),
            (Lines{"Need to look for user. Not yet implemented.", "Waiting for connection."}));
  ui.take();

  auto peer = b.greeted("bob", 0x42, 0x0200000A, 5000);
  list.peerAdded(peer.get());
  EXPECT_EQ(sent(*peer), Lines{wire::packet(0x5E, wire::str("music"))});
  EXPECT_EQ(list.findFriend(&bob)->user.friendState, FriendState::Connected);
  // Sent once: the pending request is cleared.
  list.peerAdded(peer.get());
  EXPECT_TRUE(sent(*peer).empty());
  list.peerRemoved(peer.get());
  EXPECT_EQ(list.findFriend(&bob)->user.friendState, FriendState::NotConnected);
  EXPECT_EQ(ui.take(), (Lines{"changed", "changed", "changed"}));

  auto other = b.greeted("eve", 0x52, 0x0400000A, 7000);
  list.peerAdded(other.get());
  list.peerRemoved(other.get());
  EXPECT_EQ(ui.take(), (Lines{"up eve", "down eve"}));
}

// A view request keeps its connection open until the answer: the answer gives the use back, and
// a connection freed before it came (the list not told) is neither reached nor given back through
// the new connection that lives at its address.
TEST_F(Friends, AViewRequestHoldsItsConnectionUntilTheAnswer) {
  Bench b;
  FriendList list(&b.list);
  User bob(0x0200000A, 5000, 0x42, "bob");
  list.addFriend(&bob);
  Bench::PeerSlot slot;
  for (bool freed : {false, true}) {
    SCOPED_TRACE(freed ? "freed before the answer" : "answered");
    list.requestView(&bob, nullptr);
    Peer* first = b.greetedIn(slot, "bob", 0x42, 0x0200000A, 5000);
    const int uses = first->getRefCount();
    list.peerAdded(first);
    EXPECT_EQ(sent(*first), Lines{wire::packet(0x5D, "")});
    EXPECT_EQ(first->getRefCount(), uses + 1);
    Peer* answering = first;
    if (freed) {
      first->~Peer();
      answering = b.greetedIn(slot, "bob", 0x42, 0x0200000A, 5000);
      ASSERT_EQ(static_cast<void*>(answering), static_cast<void*>(first));
    }
    const int before = answering->getRefCount();
    list.storeDirectories(&answering->user(), {"x"});
    EXPECT_EQ(answering->getRefCount(), freed ? before : uses);
    EXPECT_TRUE(sent(*answering).empty());
    answering->~Peer();
  }
}

}  // namespace
