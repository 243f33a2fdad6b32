#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/Core.h"
#include "core/CoreOptions.h"
#include "core/FileList.h"
#include "core/FileMeta.h"
#include "core/MessageQ.h"
#include "core/NetworkGateway.h"
#include "core/UserMeta.h"
#include "foundation/MetaTag.h"
#include "foundation/TaskThread.h"
#include "support/capture_ui.h"
#include "support/loopback.h"
#include "support/pausing_task_thread.h"
#include "support/peer_bench.h"
#include "support/peer_recorders.h"
#include "support/temp_dir.h"
#include "transfers/TransferGateway.h"
#include "transfers/TransferOptions.h"
#include "transfers/TransferUI.h"
#include "transfers/friends/FriendList.h"
#include "transfers/peers/Peer.h"
#include "transfers/peers/PeerDoor.h"
#include "transfers/sharing/Sharing.h"
#include "v4oru/network/proxy.h"

namespace {

using testsupport::CaptureUI;
using testsupport::TempDir;

// A port held by a listener of the test, so that every attempt of the door to listen shows as the
// three lines of a failure.
class HeldDoorPort : public ::testing::Test {
 protected:
  void SetUp() override {
    setTransferUI(&events_);
    core_.options.loadSettings(dir_.path().c_str());
    holder_ = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(holder_, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(bind(holder_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(holder_, 1), 0);
    socklen_t len = sizeof a;
    ASSERT_EQ(getsockname(holder_, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port_ = ntohs(a.sin_port);
    core_.options.setIntOption("doorPort", port_);
    transfers_.options().load();
    failed_ = "ERROR: can't listen on port " + std::to_string(port_) +
              ".\nPort is probably in use.\n"
              "Change port by typing: 'port ####' at the prompt.\n";
  }
  void TearDown() override {
    core_.options.setProxy(nullptr);
    if (holder_ >= 0) close(holder_);
    setTransferUI(nullptr);
  }

  CaptureUI ui_;
  TransferUI events_;
  TempDir dir_;
  Core core_;
  testsupport::NoServerSide network_{core_.options};
  TransferGateway transfers_{core_, network_};
  int holder_ = -1;
  int port_ = 0;
  std::string failed_;
};

// A door whose port is taken is reported with the three lines and not kept, so the next attempt
// tries again instead of finding a dead door in place.
TEST_F(HeldDoorPort, DoorThatCannotListenIsReportedAndNotKept) {
  EXPECT_FALSE(transfers_.startListening(nullptr, 100));
  EXPECT_EQ(transfers_.currentDoor(), nullptr);
  EXPECT_FALSE(transfers_.startListening(nullptr, 100));
  EXPECT_EQ(ui_.out, failed_ + failed_);
}

// Settings that newly name a proxy install it and open no door; the same settings again, or a
// change back to none, open it.
TEST_F(HeldDoorPort, NewProxySettingsOpenNoDoor) {
  std::unique_ptr<i4_proxy_settings> socks(i4_new_proxy_settings());
  socks->type = I4_PROXY_SOCKS5;
  socks->set_host("127.0.0.1");
  socks->port = 1080;
  struct Step {
    const char* name;
    const i4_proxy_settings* settings;
    bool attempts;
    int storedType;
  };
  const Step steps[] = {
      {"a new proxy", socks.get(), false, I4_PROXY_SOCKS5},
      {"the same proxy", socks.get(), true, I4_PROXY_SOCKS5},
      {"back to none", nullptr, true, I4_PROXY_NONE},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    ui_.out.clear();
    transfers_.startListening(step.settings, 100);
    EXPECT_EQ(ui_.out, step.attempts ? failed_ : "");
    const i4_proxy_settings* stored = core_.options.getProxy();
    EXPECT_EQ(stored ? stored->type : I4_PROXY_NONE, step.storedType);
  }
}

// The transfers of a client whose configuration directory is dir, loaded from it.
struct LoadedTransfers {
  explicit LoadedTransfers(const TempDir& dir) {
    core.options.loadSettings(dir.path().c_str());
    core.options.setIntOption("doorPort", door.port());
    transfers.load();
    // The hash pass that load started must not outlive the directory and the UI it reports to,
    // nor write to the captured output while it is read.
    transfers.sharing().stop();
  }
  testsupport::HeldPort door;  // the door listens there, beside the holder
  Core core;
  testsupport::NoServerSide network{core.options};
  TransferGateway transfers{core, network};
};

// Damaged saved files are each reported, friend.met before known.met, and loading goes on.
TEST(TransferGateway, LoadReportsDamagedFilesInLoadOrder) {
  CaptureUI ui;
  TransferUI events;
  setTransferUI(&events);
  TempDir dir;
  // A list header that promises records which are not there.
  ASSERT_TRUE(
      testsupport::writeFile(dir.file("friend.met"), std::string("\x0e\x05\x00\x00\x00", 5)));
  ASSERT_TRUE(
      testsupport::writeFile(dir.file("known.met"), std::string("\x0e\x05\x00\x00\x00", 5)));
  LoadedTransfers loaded(dir);
  setTransferUI(nullptr);
  const std::string friends = "Error loading: " + dir.file("friend.met");
  const std::string known = "Error loading: " + dir.file("known.met");
  ASSERT_NE(ui.out.find(friends), std::string::npos) << ui.out;
  ASSERT_NE(ui.out.find(known), std::string::npos) << ui.out;
  EXPECT_LT(ui.out.find(friends), ui.out.find(known));
}

// A friend.met damaged in its third record keeps the two friends before it, through the load and
// the next save; the damaged original stays aside.
TEST(TransferGateway, DamagedFriendMetKeepsTheFriendsReadBeforeTheDamage) {
  CaptureUI ui;
  TransferUI events;
  setTransferUI(&events);
  TempDir dir;
  const std::string path = dir.file("friend.met");
  {
    FriendList friends;
    ASSERT_TRUE(friends.load(path.c_str()));
    for (uint32_t id : {0x0200000Au, 0x0300000Au, 0x0400000Au}) {
      UserMeta user;
      user.clientId = id;
      user.port = 4662;
      std::fill(std::begin(user.hash), std::end(user.hash), static_cast<uint8_t>(id >> 24));
      user.setName("friend");
      friends.addFriend(&user);
    }
    ASSERT_TRUE(friends.save(path.c_str()));
  }
  std::string whole;
  ASSERT_TRUE(testsupport::readFile(path, &whole));
  const std::string cut = whole.substr(0, whole.size() - 3);
  ASSERT_TRUE(testsupport::writeFile(path, cut));

  LoadedTransfers loaded(dir);
  EXPECT_EQ(loaded.transfers.friendList().size(), 2);
  EXPECT_NE(ui.out.find(path + " could not be read whole; kept as " + path + ".bad."),
            std::string::npos)
      << ui.out;
  loaded.transfers.save();
  setTransferUI(nullptr);

  std::string kept;
  ASSERT_TRUE(testsupport::readFile(path + ".bad", &kept));
  EXPECT_EQ(kept, cut);
  FriendList again;
  ASSERT_TRUE(again.load(path.c_str()));
  EXPECT_EQ(again.size(), 2);
}

// A priority set by hash reaches both the known record and the shared record of that file, and
// no other file.
TEST(TransferGateway, FilePriorityReachesEveryListHoldingTheFile) {
  initTagNames();
  auto make = [](uint8_t seed) {
    auto record = std::make_unique<FileMeta>();
    std::fill(std::begin(record->hash), std::end(record->hash), seed);
    return record;
  };
  Core core;
  testsupport::NoServerSide network(core.options);
  TransferGateway transfers(core, network);
  FileList& known = transfers.sharing().known();
  known.add(make(7).release());
  known.add(make(8).release());
  transfers.addSharedFile(make(7));
  uint8_t hash[16];
  std::fill(std::begin(hash), std::end(hash), 7);
  transfers.setFilePriority(hash, 2);
  EXPECT_EQ(known.findByHash(hash)->getTagIntById(TagId::Priority), 2);
  EXPECT_EQ(transfers.getSharedFiles()->findByHash(hash)->getTagIntById(TagId::Priority), 2);
  std::fill(std::begin(hash), std::end(hash), 8);
  EXPECT_EQ(known.findByHash(hash)->findTagById(TagId::Priority), nullptr);
}

// A completion thread gives a shared download its finished path and then drops it (a corrupt
// completion) while a peer asks for the file's name, part map and hash set. Each answer must
// describe the record as it was or as it became, or say that it is gone; the sanitizer builds
// catch a record read while it changes or after it was freed.
TEST(TransferGateway, PeersAskingWhileACompletionThreadChangesTheRecordGetWholeAnswers) {
  using namespace peertest;
  using wire::hash;
  using wire::packet;
  using wire::u16;
  constexpr uint8_t kFile = 0x5A;
  constexpr int kRounds = 300;
  initTagNames();
  Core core;
  testsupport::NoServerSide network(core.options);
  TransferGateway gateway(core, network);
  Bench b;
  b.attach(nullptr, nullptr, nullptr, [&gateway](PeerServices& s) { s.shares = &gateway; });
  b.services.partMaps[kFile] = "101";
  std::unique_ptr<Peer> peer = b.greeted();
  const std::string parts = u16(3) + hash(0xA0) + hash(0xA1) + hash(0xA2);
  const std::set<std::string> allowed = {
      packet(0x59, hash(kFile) + wire::str("song.mp3")),
      packet(0x50, hash(kFile) + u16(3) + wire::u8(0x05)),  // still downloading
      packet(0x50, hash(kFile) + u16(0)),                   // finished: every part
      packet(0x52, hash(kFile) + parts),
      packet(0x48, hash(kFile)),  // gone
  };
  const std::string asks =
      packet(0x58, hash(kFile)) + packet(0x4F, hash(kFile)) + packet(0x51, hash(kFile));
  uint8_t fileHash[16];
  std::fill(std::begin(fileHash), std::end(fileHash), kFile);
  for (int round = 0; round < kRounds; ++round) {
    auto record = std::make_unique<FileMeta>();
    std::copy(std::begin(fileHash), std::end(fileHash), record->hash);
    record->setFileName("song.mp3");
    for (uint8_t i = 0; i < 3; ++i) {
      uint8_t part[16];
      std::fill(std::begin(part), std::end(part), static_cast<uint8_t>(0xA0 + i));
      record->addPartHash(part);
    }
    gateway.addSharedFile(std::move(record));
    std::barrier together(2);
    std::thread completion([&] {
      together.arrive_and_wait();
      gateway.updateSharedFile(fileHash, "/incoming/a rather longer finished path/song.mp3", 7);
      gateway.removeSharedFile(fileHash);
    });
    together.arrive_and_wait();
    ASSERT_TRUE(feed(*peer, asks));
    completion.join();
    std::vector<std::string> answers = sent(*peer);
    ASSERT_GE(answers.size(), 2u);
    ASSERT_LE(answers.size(), 3u);
    for (const std::string& answer : answers) EXPECT_EQ(allowed.count(answer), 1u) << round;
  }
}

// Records the threads that offer files to the server side directly, and the publish requests
// that reach it through the queue.
class PublishRecorder : public NetworkGateway, public MessageHandler {
 public:
  using NetworkGateway::NetworkGateway;
  void start() override {}
  void stop() override {}
  DownloadSources* createDownloadSources() override { return nullptr; }
  void publishFiles() override { direct.push_back(std::this_thread::get_id()); }
  void handleMessage(Message* message) override {
    if (message->code == MessageCode::PublishFiles) ++queued;
  }
  std::vector<std::thread::id> direct;
  int queued = 0;
};

// A file shared off the task thread (a download completing on its own thread) is offered to the
// server side by the task thread, through the queue, even while the task thread is between two
// passes; on the task thread it is offered at once.
TEST(TransferGateway, AFileSharedOffTheTaskThreadIsPublishedThroughTheQueue) {
  auto make = [](uint8_t seed) {
    auto record = std::make_unique<FileMeta>();
    std::fill(std::begin(record->hash), std::end(record->hash), seed);
    return record;
  };
  CoreOptions options;
  PublishRecorder server(options);
  Core core;
  TransferGateway transfers(core, server);
  core.messages.registerHandler(&server, MessageCode::PublishFiles);
  auto deliverAll = [&] {
    TaskThreadScope taskThread;
    while (core.messages.pending() > 0) core.messages.run(0);
  };
  deliverAll();
  server.queued = 0;

  testsupport::PausingTaskThread tt;
  tt.start();
  ASSERT_TRUE(testsupport::waitFor([&] { return tt.between.load(); }));
  std::thread completion([&] { transfers.addSharedFile(make(0x31)); });
  completion.join();
  tt.release.store(true);
  tt.stop();
  EXPECT_TRUE(server.direct.empty());
  deliverAll();
  EXPECT_EQ(server.queued, 1);

  {
    TaskThreadScope taskThread;
    transfers.addSharedFile(make(0x32));
  }
  ASSERT_EQ(server.direct.size(), 1u);
  EXPECT_EQ(server.direct[0], std::this_thread::get_id());
  deliverAll();
  EXPECT_EQ(server.queued, 1);

  for (uint8_t seed : {0x31, 0x32}) transfers.removeSharedFile(make(seed)->hash);
  core.messages.registerHandler(nullptr, MessageCode::PublishFiles);
}

}  // namespace
