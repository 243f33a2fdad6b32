// The friend handlers called with their lines: what they print, whether they page, what they send
// to a connected friend and which download they post, against the process's friend list reaching
// greeted peers without sockets.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "console/ConClientApp.h"
#include "console/FriendCommands.h"
#include "controller/ControllerOptions.h"
#include "core/Core.h"
#include "core/FileList.h"
#include "core/FileMeta.h"
#include "core/MessageQ.h"
#include "core/UserMeta.h"
#include "foundation/MetaTag.h"
#include "servers/ServerGateway.h"
#include "support/capture_ui.h"
#include "support/peer_bench.h"
#include "transfers/TransferGateway.h"
#include "transfers/friends/FriendList.h"

namespace {

using namespace peertest;
using Lines = std::vector<std::string>;

// Keeps the names of the downloads posted as message 10.
class DownloadRecorder : public MessageHandler {
 public:
  // Registers for StartDownload on construction, so a download posted by the handler under test
  // reaches this recorder once the queue runs.
  explicit DownloadRecorder(MessageQ& queue) : queue_(queue) {
    queue_.registerHandler(this, MessageCode::StartDownload);
  }
  // Drains first, so posts still queued are handled here. It then unregisters with nullptr, so the
  // recorder of the next case starts on a queue with no handler left.
  ~DownloadRecorder() override {
    drain();
    queue_.registerHandler(nullptr, MessageCode::StartDownload);
  }
  // Records the file name and the first hash byte. With the listings from files() below, that byte
  // tells which entry was posted, for example "b.txt 49".
  void handleMessage(Message* msg) override {
    if (auto record = takePayload<MessageCode::StartDownload>(msg))
      seen.push_back(std::string(record->getFileName()) + " " + std::to_string(record->hash[0]));
  }
  // Runs the queue until nothing is pending. A post is recorded only here, not while the handler
  // under test runs.
  void drain() {
    while (queue_.pending() > 0) queue_.run(0);
  }
  Lines seen;

 private:
  MessageQ& queue_;
};

// Builds a directory listing in which each file's hash is filled with one byte, counting up from
// hashByte. With 0x30, a.mp3 gets 0x30 (48) and b.txt gets 0x31 (49).
std::unique_ptr<FileList> files(const std::vector<std::pair<std::string, int>>& entries,
                                uint8_t hashByte) {
  auto list = std::make_unique<FileList>();
  for (const auto& [name, size] : entries) {
    auto* file = new FileMeta();
    file->setFileName(name.c_str());
    int32_t size32 = size;
    file->setTagById(TagId::Size, &size32);
    std::fill(std::begin(file->hash), std::end(file->hash), hashByte++);
    list->add(file);
  }
  return list;
}

class FriendCommands : public ::testing::Test {
 protected:
  // Points the friend list at the bench's peers, so a friend who is a greeted peer there shows as
  // connected and is sent packets without sockets.
  void SetUp() override {
    initTagNames();
    transfers.friendList().setPeerList(&bench.list);
  }
  void TearDown() override { transfers.friendList().clear(); }
  // Runs the handler on a copy of the line; the lines printed, and whether it paged them.
  Lines run(void (*handler)(FriendList&, char*), const std::string& line, bool* paged = nullptr) {
    return run([&](char* text) { handler(transfers.friendList(), text); }, line, paged);
  }
  Lines run(void (*handler)(FriendList&, MessageQ&, char*), const std::string& line,
            bool* paged = nullptr) {
    return run([&](char* text) { handler(transfers.friendList(), queue, text); }, line, paged);
  }
  Lines run(void (*handler)(Servant&, FriendList&, MessageQ&, char*), const std::string& line,
            bool* paged = nullptr) {
    return run([&](char* text) { handler(app, transfers.friendList(), queue, text); }, line, paged);
  }
  // The handlers take a writable char*, so they get a copy of the line. CaptureUI collects what
  // they print for as long as it lives.
  Lines run(const std::function<void(char*)>& handler, const std::string& line, bool* paged) {
    testsupport::CaptureUI ui;
    std::string copy = line;
    handler(copy.data());
    PageViewer& pager = app.pager();
    // Read before show(), since show() ends any paging that a long listing started.
    if (paged != nullptr) *paged = pager.isActive();
    // Nothing was held (no pager hook here): showing only ends the paging.
    pager.show();
    return ui.takeLines();
  }

  // Members are built in declaration order, and each later one takes earlier ones. server takes
  // core, transfers takes core and server, and app takes queue, server, transfers and
  // controllerOptions, so reordering them would hand out objects that are not yet built.
  Bench bench;
  Core core;
  ServerGateway server{core};
  // The friends' peers are the bench's.
  TransferGateway transfers{core, server};
  // The servant whose pager the handlers start.
  ControllerOptions controllerOptions{core.options};
  MessageQ queue;
  ConClientApp app{queue, server, transfers, controllerOptions};
};

TEST_F(FriendCommands, ViewFriendsListsBrowsesAndDownloads) {
  auto bob = bench.greeted("bob", 0x42, 0x0200000A, 5000);
  ASSERT_EQ(bench.list.findPeer(&bob->user()), bob.get());
  transfers.friendList().addFriend(&bob->user());
  UserMeta ann;
  ann.clientId = 0x0300000A;
  ann.port = 6000;
  transfers.friendList().addFriend(&ann);
  // Loaded from friend.met with a low ID: no address to reach it by.
  UserMeta low;
  low.hash[0] = 7;
  transfers.friendList().addFriend(&low);
  // The escape byte in the second directory name is printed as '?', as the "vf 1" case expects.
  transfers.friendList().storeDirectories(&bob->user(), {"music", "vid\x1b[2Jeo"});
  transfers.friendList().storeFiles(&bob->user(), "music",
                                    files({{"a.mp3", 1000}, {"b.txt", 20}}, 0x30));

  const std::string asking = "Asking bob for file list.";
  const struct {
    std::string line;
    Lines out;
    bool paged;
    // Packets queued for bob.
    Lines sent;
    // Each entry is a file name with its first hash byte, as DownloadRecorder records it.
    Lines downloads;
  } cases[] = {
      {"vf",
       {"(1)\tbob\t [connected]", "(2)\t10.0.0.3\t6000\t [not connected]",
        "(3)\t0.0.0.0\t0\t [not connected]"},
       true},
      {"vf 0", {"Attempting to view invalid friend index: 0"}, false},
      {"vf 4", {"Attempting to view invalid friend index: 4"}, false},
      {"vf x\x1b", {"Attempting to view invalid friend index: x?"}, false},
      {"vf 1", {"2 directories:", "1) music", "2) vid?[2Jeo"}, true},
      {"vf 1 r", {asking, "fetching requested dirs..."}, false, {wire::packet(0x5D)}},
      {"vf 3", {"Need to look for user. Not yet implemented.", "fetching requested dirs..."}, true},
      {"vf 3 1",
       {"Need to look for user. Not yet implemented.", "can't fetch files without dirs!",
        "fetching requested dirs..."},
       false},
      {"vf 1 1", {"2 files:", "Name\tSize\t", "(1) a.mp3\t1000\t", "(2) b.txt\t20\t"}, true},
      {"vf 1 3", {"Attempting to view invalid directory index: 3"}, false},
      {"vf 1 1 r",
       {asking, "fetching requested files..."},
       false,
       {wire::packet(0x5E, wire::str("music"))}},
      // A directory listed without its files yet is asked for them.
      {"vf 1 2",
       {asking, "fetching requested files..."},
       true,
       {wire::packet(0x5E, wire::str("vid\x1b[2Jeo"))}},
      {"vf 1 1 2", {}, false, {}, {"b.txt 49"}},
      {"vf 1 1 3", {"Attempting to download invalid file: 3"}, false},
      {"vf 1 1 0", {"Attempting to download invalid file: 0"}, false},
  };
  // A fresh recorder for each case keeps one case's posted downloads out of the next. sent(*bob)
  // is compared case by case, and each case expects only the packets its own line queued.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    DownloadRecorder downloads(queue);
    bool paged = false;
    EXPECT_EQ(run(cmdViewFriends, c.line, &paged), c.out);
    EXPECT_EQ(paged, c.paged);
    EXPECT_EQ(sent(*bob), c.sent);
    downloads.drain();
    EXPECT_EQ(downloads.seen, c.downloads);
  }
  // Releases bob within the test body, before TearDown clears the friend list.
  bob.reset();
}

TEST_F(FriendCommands, AddAndRemoveByNumber) {
  auto bob = bench.greeted("bob", 0x42, 0x0200000A, 5000);
  auto eve = bench.greeted("eve", 0x52, 0x0400000A, 7000);
  // Each case runs one line and then compares the friends' names in list order.
  const struct {
    void (*handler)(FriendList&, char*);
    std::string line;
    Lines out;
    Lines friends;
  } cases[] = {
      {cmdAddFriend, "af", {"invalid peer index: "}, {}},
      {cmdAddFriend, "af 0", {}, {}},
      {cmdAddFriend, "af 3", {}, {}},
      {cmdAddFriend, "af 2", {"added friend."}, {"eve"}},
      {cmdAddFriend, "af 2", {"added friend."}, {"eve"}},  // the same user once
      {cmdAddFriend, "af 1", {"added friend."}, {"eve", "bob"}},
      {cmdRemoveFriend, "rf", {}, {"eve", "bob"}},
      {cmdRemoveFriend, "rf 0", {}, {"eve", "bob"}},
      {cmdRemoveFriend, "rf 3", {}, {"eve", "bob"}},
      {cmdRemoveFriend, "rf 1", {}, {"bob"}},
  };
  // Peer numbers count from 1, so af 2 adds eve and af 1 adds bob. rf 1 then removes eve, the
  // first friend added. Zero, out-of-range numbers and rf without a number print nothing and leave
  // the list unchanged, while af without a number prints only "invalid peer index: ".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(run(c.handler, c.line), c.out);
    Lines names;
    for (const auto& user : transfers.friendList().listFriendRecords())
      names.push_back(user->getName());
    EXPECT_EQ(names, c.friends);
  }
}

}  // namespace
