// The remote controller over loopback: a fake controller speaking raw bytes logs in to a door in a
// socket pool that the test drives, sends requests and checks the packets that come back byte for
// byte; what the requests post to the message queue is taken by a recording handler.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "controller/ControllerOptions.h"
#include "controller/ControllerPackets.h"
#include "controller/GUIController.h"
#include "controller/LoginGuard.h"
#include "controller/QuorvexControllerDoor.h"
#include "controller/TcpipUI.h"
#include "core/Core.h"
#include "core/CoreOptions.h"
#include "core/FileList.h"
#include "core/FileMeta.h"
#include "core/MessageQ.h"
#include "core/Search.h"
#include "foundation/LL.h"
#include "foundation/ListLock.h"
#include "foundation/SocketPool.h"
#include "foundation/TaskThread.h"
#include "servers/ServerGateway.h"
#include "servers/ServerPool.h"
#include "support/capture_ui.h"
#include "support/fake_controller.h"
#include "support/fake_wire.h"
#include "support/heap_usage.h"
#include "support/pool_helpers.h"
#include "support/recording_transfers.h"
#include "support/temp_dir.h"
#include "v4oru/file/file.h"

using testsupport::ControllerPacket;
using testsupport::FakeController;
using testsupport::RecordingTransfers;
namespace cw = testsupport::ctlwire;

namespace {

// The console's server and transfer interfaces, recording what reaches them.
class ConsoleEvents : public ServerUI, public TransferUI {
 public:
  ~ConsoleEvents() override {
    results.clear();
    for (FileList* list : lists) {
      list->clear();
      delete list;
    }
  }
  void serverConnected(const char* name) override {
    events.push_back(std::string("connected ") + name);
  }
  void serverDisconnected() override { events.push_back("disconnected"); }
  void searchResult(FileMeta* record) override {
    events.push_back("result");
    results.add(record);
  }
  void searchResults(FileList* list, bool more) override {
    events.push_back(more ? "results more" : "results");
    lists.push_back(list);
  }
  void hashingStatus(const char* text) override {
    events.push_back(std::string("hashing ") + text);
  }
  LLsafe* getDownloads() override { return &downloads; }
  LLsafe* getUploads() override { return &uploads; }

  std::vector<std::string> events;
  FileList results;
  std::vector<FileList*> lists;
  LLsafe downloads;
  LLsafe uploads;
};

// Takes every payload the controller posts and notes it as text.
class PostedMessages : public MessageHandler {
 public:
  void handleMessage(Message* msg) override {
    std::string note = std::to_string(msg->code);
    switch (msg->code) {
      case MessageCode::RunCommand:
        note += " " + takePayload<MessageCode::RunCommand>(msg);
        break;
      case MessageCode::StartDownload: {
        std::unique_ptr<FileMeta> record = takePayload<MessageCode::StartDownload>(msg);
        note += std::string(" ") + (record && record->getFileName() ? record->getFileName() : "?");
        break;
      }
      case MessageCode::ConnectServer: {
        std::unique_ptr<ServerAddress> address = takePayload<MessageCode::ConnectServer>(msg);
        note += address ? " " + std::to_string(address->port) : " any";
        break;
      }
      case MessageCode::SearchServer:
      case MessageCode::SearchUsers:
      case MessageCode::SearchNextServer:
      case MessageCode::SearchUsersNextServer: {
        Ref<Search> search =
            msg->code == MessageCode::SearchServer  ? takePayload<MessageCode::SearchServer>(msg)
            : msg->code == MessageCode::SearchUsers ? takePayload<MessageCode::SearchUsers>(msg)
            : msg->code == MessageCode::SearchNextServer
                ? takePayload<MessageCode::SearchNextServer>(msg)
                : takePayload<MessageCode::SearchUsersNextServer>(msg);
        i4_string text;
        note += std::string(" ") + (search ? search->toText(text) : "?");
        break;
      }
      default:
        break;
    }
    notes.push_back(note);
  }
  std::vector<std::string> notes;
};

constexpr int kPostedCodes[] = {MessageCode::ConnectServer,
                                MessageCode::DisconnectServer,
                                MessageCode::SearchServer,
                                MessageCode::SearchUsers,
                                MessageCode::MoreResults,
                                MessageCode::SearchNextServer,
                                MessageCode::SearchUsersNextServer,
                                MessageCode::StartDownload,
                                MessageCode::RunCommand};

std::atomic<int> gStops{0};
void countStop() {
  gStops.fetch_add(1);
}

std::string hashBytes(uint8_t seed) {
  return testsupport::testHash(seed);
}

class ControllerTest : public ::testing::Test {
 protected:
  // The test drives the tasks by hand, standing in for the task thread.
  TaskThreadScope taskThread_;

  void SetUp() override {
    testsupport::installPlainProtocol();
    // The settings have their pref.met, as in the client, which a login may save.
    core_.options.loadFrom(dir_.path().c_str());
    previousUI_ = getUIGatewayRaw();
    pool_ = std::make_unique<SocketPool>(testsupport::protocols());
    gateway_.startWith(nullptr, nullptr, &serverQueue_, nullptr);
    ui_ = std::make_unique<QuorvexTCPUI>(&console_, nullptr, &events_, &events_, transfers_, queue_,
                                         options_);
    doorPort_ = QuorvexControllerDoor::open(ui_.get(), pool_.get(), 0);
    ui_->setServerPool(&gateway_.serverPool());
    setUIGateway(ui_.get());
    options_.setCredentials("admin", "secret");
    for (int code : kPostedCodes) queue_.registerHandler(&posted_, code);
    gStops.store(0);
    ui_->setStopHandler(countStop);
    ASSERT_NE(doorPort_, 0);
  }

  void TearDown() override {
    controllers_.clear();
    // The connections go before the interface they report to.
    pool_.reset();
    setUIGateway(previousUI_);
    ui_.reset();
    drain();
    for (int code : kPostedCodes) queue_.registerHandler(nullptr, code);
  }

  // Slices pass no time unless asked: they come much faster than real time while sockets are
  // writable, and the login time-out counts the figures they pass.
  bool run(const std::function<bool()>& predicate, int elapsedMs = 0) {
    return testsupport::runUntil(*pool_, predicate, std::chrono::milliseconds(5000), elapsedMs);
  }

  void drain() {
    while (queue_.pending() > 0) queue_.run(0);
  }

  // A controller connected from the loopback address `from` (as from another host) or 127.0.0.1.
  FakeController& connect(const std::string& from = "127.0.0.1") {
    controllers_.push_back(
        std::make_unique<FakeController>(static_cast<uint16_t>(doorPort_), from.c_str()));
    EXPECT_TRUE(controllers_.back()->connected());
    return *controllers_.back();
  }

  // A controller that logged in with the right credentials.
  FakeController& loggedIn() {
    FakeController& c = connect();
    c.login("admin", "secret");
    EXPECT_TRUE(run([&] { return ui_->hasController(); }));
    return c;
  }

  // Sends the request, then runs slices until the controller has the n-th reply of that opcode.
  std::optional<ControllerPacket> ask(FakeController& c, uint8_t opcode, const std::string& payload,
                                      uint8_t replyOpcode) {
    int before = c.count(replyOpcode);
    c.send(opcode, payload);
    run([&] { return c.count(replyOpcode) > before; });
    return c.packet(replyOpcode, before + 1);
  }

  // Sends the requests, then one that answers, so every earlier one has been handled; returns the
  // notes of what they posted.
  std::vector<std::string> post(FakeController& c,
                                const std::vector<std::pair<uint8_t, std::string>>& requests) {
    for (const auto& [opcode, payload] : requests) c.send(opcode, payload);
    int before = c.count(ControllerOp::StatsReply);
    c.send(ControllerOp::Stats);
    run([&] { return c.count(ControllerOp::StatsReply) > before; });
    posted_.notes.clear();
    drain();
    return posted_.notes;
  }

  testsupport::TempDir dir_;
  testsupport::CaptureUI console_;
  ConsoleEvents events_;
  RecordingTransfers transfers_;
  PostedMessages posted_;
  // What the controllers post, apart from the server side's own queue.
  MessageQ queue_;
  MessageQ serverQueue_;
  Core core_;
  ServerGateway gateway_{core_};
  std::unique_ptr<SocketPool> pool_;
  ControllerOptions options_{core_.options};
  std::unique_ptr<QuorvexTCPUI> ui_;
  int doorPort_ = 0;
  std::vector<std::unique_ptr<FakeController>> controllers_;
  UIGateway* previousUI_ = nullptr;
};

TEST_F(ControllerTest, LoginCases) {
  struct Case {
    const char* name;
    std::string storedName, storedPass;
    std::string frame;  // the first frame the controller sends
    bool attached;
    const char* consoleLine;
  };
  const Case cases[] = {
      {"right name and password", "admin", "secret",
       testsupport::frame("\x64" + cw::str("admin") + cw::str("secret")), true, nullptr},
      {"wrong password", "admin", "secret",
       testsupport::frame("\x64" + cw::str("admin") + cw::str("guess")), false,
       "Invalid name and pass"},
      {"empty credentials never control the client", "", "",
       testsupport::frame("\x64" + cw::str("") + cw::str("")), false, "Invalid name and pass"},
      {"a name that only begins like the stored one", "admin", "secret",
       testsupport::frame("\x64" + cw::str("adm") + cw::str("secret")), false,
       "Invalid name and pass"},
      {"first packet not a login", "admin", "secret", testsupport::frame("\x66" + cw::str("vo")),
       false, nullptr},
      {"login too short for its strings", "admin", "secret",
       testsupport::frame("\x64" + cw::u16(40) + "ad"), false, nullptr},
  };
  int host = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    options_.setCredentials(c.storedName, c.storedPass);
    // Each from a host of its own, after a quiet spell of the door: a failure delays the next
    // attempt from the same address, and failures that follow each other closely are told
    // together.
    pool_->run(LoginGuard::kReportQuietMs);
    console_.out.clear();
    FakeController& controller = connect("127.0.0." + std::to_string(host++));
    controller.sendRaw(c.frame);
    if (c.attached) {
      EXPECT_TRUE(run([&] { return ui_->hasController(); }));
      controller.close();
      EXPECT_TRUE(run([&] { return !ui_->hasController(); }));
    } else {
      EXPECT_TRUE(run([&] { return controller.closed(); }));
      EXPECT_FALSE(ui_->hasController());
      EXPECT_TRUE(controller.packets().empty());
    }
    if (c.consoleLine != nullptr) {
      EXPECT_EQ(console_.out, std::string(c.consoleLine) + "\n");
    }
  }
}

TEST_F(ControllerTest, SecondControllerIsRefusedAndTheFirstIsTold) {
  FakeController& first = loggedIn();
  FakeController& second = connect();
  second.login("admin", "secret");
  ASSERT_TRUE(run([&] { return second.closed(); }));
  // The first controller's notice may leave on a later slice than the second one's close.
  ASSERT_TRUE(run([&] { return first.packet(ControllerOp::UserMessage).has_value(); }));
  auto told = first.packet(ControllerOp::UserMessage);
  ASSERT_TRUE(told.has_value());
  EXPECT_EQ(told->body, cw::str("Another Control attempt"));
  EXPECT_NE(console_.out.find("Another Control attempt\n"), std::string::npos);

  // The first keeps working; once it leaves, events go to the console alone and a new one can log
  // in.
  EXPECT_TRUE(ask(first, ControllerOp::ShareDirs, "", ControllerOp::ShareDirsReply).has_value());
  first.close();
  ASSERT_TRUE(run([&] { return !ui_->hasController(); }));
  console_.out.clear();
  getUIGateway()->print("alone");
  EXPECT_EQ(console_.out, "alone");
  FakeController& third = loggedIn();
  EXPECT_FALSE(third.closed());
}

// Every controller's requests pass the fixed-field check before a handler reads them, the base
// connection's as well as the door's: a body one byte short ends the connection without raising
// the platform error, and one of exactly the fixed fields is served.
TEST_F(ControllerTest, EveryKindOfControllerChecksTheFixedFields) {
  struct Case {
    const char* name;
    std::string request;  // opcode and body
    bool kept;
  };
  const Case cases[] = {
      {"pause with a whole hash", "\xD0" + hashBytes(1), true},
      {"pause with 15 bytes of hash", "\xD0" + hashBytes(1).substr(0, 15), false},
      {"priority with its byte", "\xD3" + hashBytes(1) + cw::u8(1), true},
      {"priority without its byte", "\xD3" + hashBytes(1), false},
      {"server priority with its byte", "\xDF" + cw::u32(0x0100007F) + cw::u16(4661) + cw::u8(0),
       true},
      {"server priority without its byte", "\xDF" + cw::u32(0x0100007F) + cw::u16(4661), false},
  };
  // Feeds the bytes as the controller's stream; false when the connection refused a packet.
  auto feed = [](GUIController& controller, std::string bytes) {
    i4_ram_file_class in(bytes.data(), static_cast<uint32_t>(bytes.size()), 0);
    while (in.tell() < in.size()) {
      receiveBudget = kUnlimitedBudget;
      if (!controller.readPacketFrom(&in)) return false;
    }
    return true;
  };
  const std::string login = testsupport::frame("\x64" + cw::str("admin") + cw::str("secret"));
  for (bool door : {false, true}) {
    SCOPED_TRACE(door ? "the door's controller" : "the base controller");
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      std::unique_ptr<GUIController> controller =
          door ? std::make_unique<QuorvexController>(nullptr, ui_.get())
               : std::make_unique<GUIController>(nullptr, ui_.get());
      ASSERT_TRUE(feed(*controller, login));
      ASSERT_TRUE(controller->isLoggedIn());
      bool read = false;
      EXPECT_NO_THROW(read = feed(*controller, testsupport::frame(c.request)));
      EXPECT_EQ(read, c.kept);
      EXPECT_EQ(controller->hasEnded(), !c.kept);
    }
  }
  receiveBudget = kUnlimitedBudget;
}

// The owner's address goes to pref.met as soon as a login from a new address succeeds, through the
// whole-file save (a new file renamed into place); another login from the same address writes
// nothing.
TEST_F(ControllerTest, ANewOwnersAddressIsSavedAtOnceAndOnlyThen) {
  const std::string pref = dir_.file("pref.met");
  auto inode = [&]() -> ino_t {
    struct stat st {};
    return ::stat(pref.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  // What the next start would read.
  auto savedAddress = [&] {
    CoreOptions next;
    next.loadFrom(dir_.path().c_str());
    ControllerOptions saved(next);
    saved.load();
    return saved.getLastLoginAddress();
  };
  struct Step {
    const char* from;
    uint32_t saved;
    bool written;
  };
  const Step steps[] = {
      {"127.0.0.5", 0x0500007F, true},
      {"127.0.0.5", 0x0500007F, false},
      {"127.0.0.6", 0x0600007F, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.from);
    const ino_t before = inode();
    FakeController& c = connect(step.from);
    c.login("admin", "secret");
    ASSERT_TRUE(run([&] { return ui_->hasController(); }));
    EXPECT_EQ(inode() != before, step.written);
    EXPECT_EQ(savedAddress(), step.saved);
    c.close();
    ASSERT_TRUE(run([&] { return !ui_->hasController(); }));
  }
}

// A logged-in controller that stops reading and keeps asking for the shared-file list (the answer
// the console's file view prints, some 50 kB each) holds the client to the cap of its send queue,
// and is dropped once it has stayed over the cap for the stall time.
TEST_F(ControllerTest, AControllerThatStopsReadingIsBoundedThenDropped) {
  for (int i = 0; i < 200; ++i)
    transfers_.sharedFiles.emplace_back(static_cast<uint8_t>(i), std::string(200, 'f') + ".mp3");
  FakeController& c = loggedIn();
  c.pauseReading(true);
  constexpr int kRequests = 1200;
  std::string requests;
  for (int i = 0; i < kRequests; ++i) requests += testsupport::frame("\xE0");
  size_t heapBefore = testsupport::liveHeapBytes();
  ASSERT_TRUE(c.sendRaw(requests));
  // Each slice reads at most two requests: these would read all of them.
  for (int i = 0; i < kRequests; ++i) pool_->run(0);
  size_t heapAfter = testsupport::liveHeapBytes();
  ControllerLink* link = ui_->attachedController();
  ASSERT_NE(link, nullptr);
  auto* controller = static_cast<GUIController*>(&link->connection());
  EXPECT_LE(controller->queuedBytes(), GUIController::kMaxQueuedBytes + 128 * 1024);
  EXPECT_LT(heapAfter, heapBefore + 3 * GUIController::kMaxQueuedBytes)
      << "heap grew from " << heapBefore << " to " << heapAfter << " bytes";

  // Dropped once over the cap for the stall time (in the slices' figures), not before.
  for (int i = 0; i < TCPConnection::kSendQueueStallMs / 1000 - 1; ++i) pool_->run(1000);
  EXPECT_TRUE(ui_->hasController());
  EXPECT_TRUE(run([&] { return !ui_->hasController(); }, 1000));
  c.pauseReading(false);
  EXPECT_TRUE(run([&] { return c.closed(); }));
}

// A controller's frames stay out of the budget that peers' unfinished frames share: under a budget
// smaller than its request, the request is taken whole and the controller goes on.
TEST_F(ControllerTest, AControllersFramesStayOutOfThePeersFrameBudget) {
  FakeController& c = loggedIn();
  FrameBudget& budget = pool_->frameBudget();
  budget.setLimit(1000);
  const std::string line(5000, 'x');
  // The command-line request (5,008 bytes) in two pieces.
  const std::string request = testsupport::frame(std::string(1, '\x66') + cw::str(line));
  ASSERT_TRUE(c.sendRaw(request.substr(0, 3000)));
  for (int i = 0; i < 50; ++i) pool_->run(0);
  EXPECT_EQ(budget.total(), 0);
  ASSERT_TRUE(c.sendRaw(request.substr(3000)));
  EXPECT_EQ(post(c, {}), std::vector<std::string>{"26 " + line});
  EXPECT_FALSE(c.closed());
}

TEST_F(ControllerTest, UnauthenticatedConnectionsAreBounded) {
  // A first frame longer than a login may be is refused as soon as its header is in.
  FakeController& big = connect();
  big.sendRaw(std::string("\xE3", 1) + cw::u32(GUIController::kMaxLoginFrame + 1) + "\x64");
  EXPECT_TRUE(run([&] { return big.closed(); }));

  // A connection that does not log in in time is closed (the slices pass the elapsed time).
  FakeController& silent = connect();
  ASSERT_TRUE(run([&] { return ui_->pendingLogins() == 1; }));
  EXPECT_TRUE(run([&] { return silent.closed(); }, 1000));
  EXPECT_EQ(ui_->pendingLogins(), 0);

  // A logged-in controller may send frames beyond the login cap.
  FakeController& c = loggedIn();
  std::string line(GUIController::kMaxLoginFrame * 2, 'x');
  auto posted = post(c, {{ControllerOp::Command, cw::str(line)}});
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_FALSE(c.closed());
}

// Password guessing is slowed down per address: after a failure the next login from that address
// waits, unread, until a delay has passed in the slices' figures, and the delay doubles with each
// failure. Only the first failure is printed at once; the repeated ones are told once, with their
// count, when the address has gone quiet. Other addresses are not held up.
TEST_F(ControllerTest, FailedLoginsAreSlowedPerAddressAndReportedOnce) {
  const std::string guesser = "127.0.0.5";
  const uint32_t kGuesserIP = 0x0500007F;  // in memory order
  auto guess = [&](const std::string& password) -> FakeController& {
    FakeController& c = connect(guesser);
    c.login("admin", password);
    return c;
  };
  FakeController& first = guess("guess0");
  EXPECT_TRUE(run([&] { return first.closed(); }));
  EXPECT_EQ(console_.out, "Invalid name and pass\n");

  int checkedDelayMs = LoginGuard::kFirstDelayMs;
  for (int i = 1; i <= 4; ++i, checkedDelayMs *= 2) {
    SCOPED_TRACE(i);
    FakeController& next = guess("guess" + std::to_string(i));
    // Slices that pass no time leave it unread.
    for (int k = 0; k < 50; ++k) pool_->run(0);
    EXPECT_FALSE(next.closed());
    EXPECT_EQ(ui_->pendingLogins(), 1);
    // Just short of the delay: still waiting. Then checked, refused, and closed.
    for (int passed = 0; passed + 100 < checkedDelayMs; passed += 100) pool_->run(100);
    EXPECT_FALSE(next.closed());
    EXPECT_TRUE(run([&] { return ui_->pendingLogins() == 0; }, 100));
    EXPECT_EQ(ui_->loginGuard().waitLeftMs(kGuesserIP), checkedDelayMs * 2);
    EXPECT_TRUE(run([&] { return next.closed(); }));
  }
  EXPECT_EQ(console_.out, "Invalid name and pass\n");

  // Once the guesser's address is quiet, its repeated failures are told in one line.
  console_.out.clear();
  EXPECT_TRUE(run([&] { return !console_.out.empty(); }, 1000));
  EXPECT_EQ(console_.out, "Invalid name and pass: 4 more failed attempts from 127.0.0.5\n");

  // While the guesser still waits out its delay, another host logs in at once.
  ASSERT_GT(ui_->loginGuard().waitLeftMs(kGuesserIP), 0);
  FakeController& other = connect("127.0.0.6");
  other.login("admin", "secret");
  EXPECT_TRUE(run([&] { return ui_->hasController(); }));
  other.close();
  ASSERT_TRUE(run([&] { return !ui_->hasController(); }));

  // The right password from that address waits its turn like any other, then gets in.
  FakeController& owner = guess("secret");
  for (int k = 0; k < 50; ++k) pool_->run(0);
  EXPECT_FALSE(ui_->hasController());
  EXPECT_TRUE(run([&] { return ui_->hasController(); }, 100));
  EXPECT_FALSE(owner.closed());
}

// Idle connections cannot lock the controller out: one address holds only a few waiting logins,
// and once the cap on waiting logins is full a new connection makes room by closing the oldest
// waiting one (its own address's oldest when that address already waits).
TEST_F(ControllerTest, IdleConnectionsCannotLockTheControllerOut) {
  constexpr int kMax = QuorvexTCPUI::kMaxPendingLogins;
  constexpr int kPerAddress = QuorvexTCPUI::kMaxPendingLoginsPerAddress;
  static_assert(kPerAddress < kMax);
  // Connects, then waits until the door has dealt with the connection: each one either waits for
  // its login or has closed one (itself or another).
  auto settled = [&] {
    int closed = 0;
    for (const auto& c : controllers_) closed += c->closed() ? 1 : 0;
    return ui_->pendingLogins() + closed == static_cast<int>(controllers_.size());
  };
  auto connectFrom = [&](const std::string& from) -> FakeController& {
    FakeController& c = connect(from);
    EXPECT_TRUE(run(settled));
    return c;
  };
  auto stillOpen = [](FakeController& c) { return !c.closed(); };

  // One address: beyond its share, its oldest waiting connection is closed.
  std::vector<FakeController*> one;
  for (int i = 0; i <= kPerAddress; ++i) one.push_back(&connectFrom("127.0.0.2"));
  EXPECT_TRUE(run([&] { return one[0]->closed(); }));
  EXPECT_EQ(ui_->pendingLogins(), kPerAddress);
  for (int i = 1; i <= kPerAddress; ++i) EXPECT_TRUE(stillOpen(*one[static_cast<size_t>(i)]));

  // Other hosts fill the cap.
  std::vector<FakeController*> idle;
  for (int i = kPerAddress; i < kMax; ++i)
    idle.push_back(&connectFrom("127.0.0." + std::to_string(10 + i)));
  ASSERT_EQ(ui_->pendingLogins(), kMax);

  // A host that keeps connecting pushes out the oldest waiting once, then only its own.
  std::vector<FakeController*> churn;
  for (int i = 0; i < 5; ++i) churn.push_back(&connectFrom("127.0.0.3"));
  EXPECT_TRUE(run([&] { return one[1]->closed(); }));
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(churn[static_cast<size_t>(i)]->closed());
  EXPECT_TRUE(stillOpen(*churn[4]));
  for (FakeController* c : idle) EXPECT_TRUE(stillOpen(*c));
  EXPECT_EQ(ui_->pendingLogins(), kMax);

  // The controller gets in while all of them stay connected.
  FakeController& real = connectFrom("127.0.0.1");
  real.login("admin", "secret");
  EXPECT_TRUE(run([&] { return ui_->hasController(); }));
  EXPECT_FALSE(real.closed());
  EXPECT_EQ(ui_->pendingLogins(), kMax - 1);
}

// Hosts with many addresses: guessers whose logins wait for the door's few checks a second, and
// silent connections from ever new addresses, neither push out nor outwait the owner's login from
// a quiet network.
TEST_F(ControllerTest, AFloodFromManyAddressesLeavesTheOwnersLoginItsTurn) {
  auto address = [](int n) {
    return "127.0." + std::to_string(2 + n / 250) + "." + std::to_string(1 + n % 250);
  };
  int n = 0;
  // Guessers use up the door's checks (no time passes, so none come back)...
  for (int i = 0; i < LoginGuard::kCheckBurst; ++i) {
    FakeController& c = connect(address(n++));
    c.login("admin", "guess");
    EXPECT_TRUE(run([&] { return c.closed(); }));
  }
  // ...and more of them wait with their guesses sent.
  for (int i = 0; i < 8; ++i) connect(address(n++)).login("admin", "guess");
  ASSERT_TRUE(run([&] { return ui_->pendingLogins() == 8; }));
  FakeController& owner = connect("127.0.0.1");
  owner.login("admin", "secret");
  for (int k = 0; k < 50; ++k) pool_->run(0);
  ASSERT_EQ(ui_->pendingLogins(), 9);
  // A flood of silent connections, each from a new address.
  for (int i = 0; i < 3 * QuorvexTCPUI::kMaxPendingLogins; ++i) {
    connect(address(n++));
    pool_->run(0);
  }
  ASSERT_TRUE(run([&] { return ui_->pendingLogins() == QuorvexTCPUI::kMaxPendingLogins; }));
  EXPECT_FALSE(owner.closed());
  // As the door's checks come back, the owner gets in, though guessers keep coming.
  int doorMs = 0;
  while (!ui_->hasController() && !owner.closed() && doorMs < 30000) {
    connect(address(n++)).login("admin", "guess");
    pool_->run(100);
    doorMs += 100;
  }
  EXPECT_TRUE(ui_->hasController());
  EXPECT_FALSE(owner.closed());
  EXPECT_LT(doorMs, 10000);
}

TEST_F(ControllerTest, RequestsPostTheirMessages) {
  FakeController& c = loggedIn();
  // A result the controller was sent, which 207 downloads by hash.
  auto* result = new FileMeta();
  std::memcpy(result->hash, hashBytes(7).data(), 16);
  result->setFileName("seven.mp3");
  ui_->searchResult(result);
  ASSERT_TRUE(run([&] { return c.count(ControllerOp::SearchResult) == 1; }));
  gateway_.serverPool().addServer(0x0100007F, 4661);

  const std::string search = testsupport::searchbody::text("fat day");
  const std::string record = testsupport::WireWriter()
                                 .file(testsupport::WireFile::make(hashBytes(9), "nine.avi", 900))
                                 .bytes();
  struct Case {
    const char* name;
    std::vector<std::pair<uint8_t, std::string>> requests;
    std::vector<std::string> posted;
  };
  const Case cases[] = {
      {"a command line", {{102, cw::str("vr")}}, {"26 vr"}},
      {"a search, then the next server",
       {{202, search}, {203, ""}},
       {"5 search( fat day )", "8 search( fat day )"}},
      {"a user search, then the next server",
       {{205, search}, {206, ""}},
       {"6 search( fat day )", "9 search( fat day )"}},
      {"an unreadable search posts nothing", {{202, "\x01\xFF"}}, {}},
      {"more results", {{204, ""}}, {"7"}},
      {"a remembered result", {{207, hashBytes(7)}}, {"10 seven.mp3"}},
      {"a hash never sent", {{207, hashBytes(8)}}, {}},
      {"a record", {{226, record}}, {"10 nine.avi"}},
      {"an unreadable record", {{226, hashBytes(1) + std::string(2, '\0')}}, {}},
      {"a known server", {{200, cw::u32(0x0100007F) + cw::u16(4661)}}, {"2 4661"}},
      {"an unknown server connects to any",
       {{200, cw::u32(0x0200007F) + cw::u16(4661)}},
       {"2 any"}},
      {"disconnect", {{201, ""}}, {"3"}},
      {"requests without an action", {{212, ""}, {214, ""}, {216, cw::u16(3) + "abc"}}, {}},
      {"an unknown opcode is ignored", {{99, "zz"}, {100, cw::str("a") + cw::str("b")}}, {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(post(c, k.requests), k.posted);
    EXPECT_FALSE(c.closed());
  }
  // A later search reads into the same search object, so a queued message carries the newest.
  c.send(202, search);
  c.send(203);
  post(c, {{202, testsupport::searchbody::text("newer")}});
  EXPECT_EQ(posted_.notes, (std::vector<std::string>{"5 search( newer )", "8 search( newer )",
                                                     "5 search( newer )"}));
}

TEST_F(ControllerTest, QuitFromTheControllerStopsWithoutAsking) {
  const std::pair<uint8_t, std::string> stops[] = {
      {101, ""}, {102, cw::str("q")}, {102, cw::str("q now")}};
  for (const auto& [opcode, payload] : stops) {
    SCOPED_TRACE(opcode);
    FakeController& c = loggedIn();
    gStops.store(0);
    EXPECT_TRUE(post(c, {{opcode, payload}}).empty());
    EXPECT_EQ(gStops.load(), 1);
    c.close();
    ASSERT_TRUE(run([&] { return !ui_->hasController(); }));
  }
}

TEST_F(ControllerTest, DownloadRequestsGiveBackEveryUse) {
  auto& d = transfers_.addDownload();
  std::memcpy(d.hash, hashBytes(3).data(), 16);
  d.ranges = {{0, 100, 1}, {200, 300, 2}};
  FakeController& c = loggedIn();

  struct Case {
    const char* name;
    uint8_t opcode;
    std::string payload;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"pause", 208, hashBytes(3), {"pause"}},
      {"resume", 209, hashBytes(3), {"resume"}},
      {"cancel", 210, hashBytes(3), {"cancel"}},
      {"high priority", 211, hashBytes(3) + cw::u8(2), {"priority 2"}},
      {"priority 3 is ignored", 211, hashBytes(3) + cw::u8(3), {}},
      {"an unknown download", 208, hashBytes(4), {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    d.calls.clear();
    post(c, {{k.opcode, k.payload}});
    EXPECT_EQ(d.calls, k.calls);
    EXPECT_EQ(transfers_.usesHeld(), 0);
  }

  auto ranges = ask(c, 227, hashBytes(3), ControllerOp::AvailabilityReply);
  ASSERT_TRUE(ranges.has_value());
  EXPECT_EQ(ranges->body, hashBytes(3) + cw::u16(2) + cw::u32(0) + cw::u32(100) + cw::u16(1) +
                              cw::u32(200) + cw::u32(300) + cw::u16(2));
  EXPECT_EQ(transfers_.usesHeld(), 0);

  // A request too short for its fields ends the connection, still without a use kept.
  c.send(211, hashBytes(3));
  EXPECT_TRUE(run([&] { return c.closed(); }));
  EXPECT_EQ(transfers_.usesHeld(), 0);
}

TEST_F(ControllerTest, RepliesByteForByte) {
  transfers_.shareDirs = {"/music", "/films"};
  transfers_.sharedFiles = {{0x11, "a.txt"}};
  transfers_.disk = {3584.0f, 10.5f, 2.0f};
  transfers_.transferSettings.port = 4662;
  transfers_.transferSettings.tempDir = "/t";
  transfers_.transferSettings.incomingDir = "/in";
  FakeController& c = loggedIn();

  auto dirs = ask(c, 215, "", ControllerOp::ShareDirsReply);
  ASSERT_TRUE(dirs.has_value());
  EXPECT_EQ(dirs->body, cw::u16(2) + cw::str("/music") + cw::str("/films"));

  auto files = ask(c, 224, "", ControllerOp::SharedFilesReply);
  ASSERT_TRUE(files.has_value());
  testsupport::WireFile a = testsupport::WireFile::make(std::string(16, '\x11'), "a.txt", 0);
  a.tags.resize(1);  // the record carries its name only
  EXPECT_EQ(files->body, cw::u32(1) + testsupport::WireWriter().file(a).bytes());

  auto stats = ask(c, 228, "", ControllerOp::StatsReply);
  ASSERT_TRUE(stats.has_value());
  ASSERT_EQ(stats->body.size(), 20u);
  EXPECT_EQ(stats->body.substr(0, 12), cw::f32(3584.0f) + cw::f32(10.5f) + cw::f32(2.0f));
  EXPECT_EQ(stats->body.substr(18), cw::u16(0));

  auto info = ask(c, 225, "", ControllerOp::InfoReply);
  ASSERT_TRUE(info.has_value());
  std::string user = core_.options.getUserName().c_str() ? core_.options.getUserName().c_str() : "";
  // The length field counts 45 bytes (opcode included) and the three texts.
  EXPECT_EQ(info->body.size() + 1, 45 + user.size() + 2 + 3);
  EXPECT_EQ(cw::readU16(info->body, 0), 1045);
  EXPECT_EQ(cw::readU16(info->body, 10), 4662);
  size_t at = 14 + 2 + user.size();
  EXPECT_EQ(info->body.substr(at, 2 + 2 + 2 + 3), cw::str("/t") + cw::str("/in"));
  EXPECT_EQ(cw::readU32(info->body, info->body.size() - 4), static_cast<uint32_t>(getpid()));

  gateway_.serverPool().addServer(0x0100007F, 4661);
  auto servers = ask(c, 213, "", ControllerOp::ServerListReply);
  ASSERT_TRUE(servers.has_value());
  EXPECT_EQ(cw::readU32(servers->body, 0), 1u);
  EXPECT_EQ(servers->body.substr(4, 16 + 6),
            std::string(16, '\0') + cw::u32(0x0100007F) + cw::u16(4661));
}

TEST_F(ControllerTest, ServerRequestsChangeTheServerList) {
  FakeController& c = loggedIn();
  const std::string address = cw::u32(0x0300007F) + cw::u16(4242);
  auto priorityOf = [&]() -> std::optional<int> {
    ServerList& list = gateway_.serverPool().servers();
    ListLock hold(list.getList());
    ServerMeta* server = ServerList::findServer(&list, 0x0300007F, 4242);
    return server ? std::optional<int>(server->priority) : std::nullopt;
  };
  post(c, {{222, address}});
  ASSERT_EQ(priorityOf(), 0);
  post(c, {{223, address + cw::u8(0xFE)}});
  EXPECT_EQ(priorityOf(), -2);
  post(c, {{223, address + cw::u8(1)}});
  EXPECT_EQ(priorityOf(), -2);
  post(c, {{223, address + cw::u8(2)}});
  EXPECT_EQ(priorityOf(), 2);
  post(c, {{221, address}});
  EXPECT_EQ(priorityOf(), std::nullopt);
}

TEST_F(ControllerTest, EventsGoToTheControllerTheConsoleOrBoth) {
  UIGateway* ui = getUIGateway();
  // Without a controller every event reaches the console, a percent sign unchanged.
  ui->message("50%% of %s", "it");
  ui->print("printed %d%%", 5);
  ui_->serverConnected("Big Server");
  ui_->hashingStatus("hashing a");
  EXPECT_EQ(console_.out, "50% of it\nprinted 5%");
  EXPECT_EQ(events_.events,
            (std::vector<std::string>{"connected Big Server", "hashing hashing a"}));

  FakeController& c = loggedIn();
  console_.out.clear();
  events_.events.clear();
  ui->message("hello %s", "there");
  ui->print("only %s", "remote");
  ui->debug("debug line\n");
  ui_->serverConnected("Big Server");
  ui_->serverStatus(1200, 30);
  ui_->serverDisconnected();
  ui_->searchingServer("Other");
  ui_->hashingStatus("hashing b");
  ui_->friendsChanged();
  ui_->uploadRemoved(reinterpret_cast<UploadSlot*>(uintptr_t{0x5A17}));
  // A text longer than the formatting buffer is cut, never overrun.
  ui->message("%s", std::string(5000, 'L').c_str());
  ASSERT_TRUE(run([&] { return c.count(ControllerOp::UserMessage) == 2; }));
  ASSERT_TRUE(run([&] { return c.count(ControllerOp::FriendsChanged) == 1; }));

  EXPECT_EQ(c.packet(ControllerOp::UserMessage)->body, cw::str("hello there"));
  EXPECT_EQ(c.packet(ControllerOp::UserMessage, 2)->body,
            cw::str(std::string(TcpipUI::kTextBuffer - 1, 'L')));
  EXPECT_EQ(c.packet(ControllerOp::PrintedText)->body, cw::str("only remote"));
  EXPECT_EQ(c.packet(ControllerOp::ServerConnected)->body, cw::str("Big Server"));
  EXPECT_EQ(c.packet(ControllerOp::ServerStatus)->body, cw::u32(1200) + cw::u32(30));
  EXPECT_EQ(c.packet(ControllerOp::ServerDisconnected)->body, "");
  EXPECT_EQ(c.packet(ControllerOp::SearchingServer)->body, cw::str("Other"));
  EXPECT_EQ(c.packet(ControllerOp::HashingStatus)->body, cw::str("hashing b"));
  EXPECT_EQ(c.packet(ControllerOp::UploadRemoved)->body, cw::u32(0x5A17));
  // The console sees the user messages only.
  EXPECT_EQ(console_.out, "hello there\n" + std::string(TcpipUI::kTextBuffer - 1, 'L') + "\n");
  EXPECT_TRUE(events_.events.empty());
}

TEST_F(ControllerTest, RememberedResultsAreTheLastListAndTheSinglesAfterIt) {
  FakeController& c = loggedIn();
  auto list = [](std::initializer_list<uint8_t> seeds) {
    auto* l = new FileList();
    for (uint8_t seed : seeds) {
      auto* r = new FileMeta();
      std::memcpy(r->hash, hashBytes(seed).data(), 16);
      r->setFileName((std::string("f") + std::to_string(seed)).c_str());
      l->add(r);
    }
    return l;
  };
  ui_->searchResults(list({1, 2, 3}), true);
  auto* single = new FileMeta();
  std::memcpy(single->hash, hashBytes(4).data(), 16);
  single->setFileName("f4");
  ui_->searchResult(single);
  ASSERT_TRUE(run([&] { return c.count(ControllerOp::SearchResult) == 1; }));
  testsupport::WireFile four = testsupport::WireFile::make(hashBytes(4), "f4", 0);
  four.tags.resize(1);
  EXPECT_EQ(c.packet(ControllerOp::SearchResult)->body,
            testsupport::WireWriter().file(four).bytes());
  auto results = c.packet(ControllerOp::SearchResults);
  ASSERT_TRUE(results.has_value());
  EXPECT_EQ(cw::readU32(results->body, 0), 3u);
  EXPECT_EQ(results->body.back(), '\x01');
  for (uint8_t seed : {1, 2, 3, 4})
    EXPECT_NE(ui_->copySearchResult((const uint8_t*)hashBytes(seed).data()), nullptr);

  ui_->searchResults(list({5}), false);
  EXPECT_EQ(ui_->copySearchResult((const uint8_t*)hashBytes(1).data()), nullptr);
  EXPECT_EQ(ui_->copySearchResult((const uint8_t*)hashBytes(4).data()), nullptr);
  EXPECT_NE(ui_->copySearchResult((const uint8_t*)hashBytes(5).data()), nullptr);
}

TEST_F(ControllerTest, InitialAndStatusLists) {
  auto& one = transfers_.addDownload();
  std::memcpy(one.hash, hashBytes(1).data(), 16);
  one.name = "one.iso";
  one.path = "/t/1.part";
  one.priority = 2;
  one.status = {5, 1.5f, 4096, 75, 3};
  auto& two = transfers_.addDownload();
  std::memcpy(two.hash, hashBytes(2).data(), 16);
  two.name = "two.iso";
  events_.downloads.append(RecordingTransfers::handle(one));
  events_.downloads.append(RecordingTransfers::handle(two));
  auto& up = transfers_.addUpload();
  up.fileName = "shared.txt";
  up.userName = "peer";
  up.rate = 2.5f;
  auto& idle = transfers_.addUpload();
  idle.connected = false;
  idle.fileName = "idle.txt";
  events_.uploads.append(RecordingTransfers::handle(up));
  events_.uploads.append(RecordingTransfers::handle(idle));

  FakeController& c = loggedIn();
  ASSERT_TRUE(run([&] { return c.count(ControllerOp::UploadAdded) == 1; }));
  std::vector<ControllerPacket> initial = c.packets();
  ASSERT_EQ(initial.size(), 3u);
  testsupport::WireFile file = testsupport::WireFile::make(hashBytes(1), "one.iso", 0);
  file.tags.resize(1);
  EXPECT_EQ(initial[0].opcode, ControllerOp::DownloadAdded);
  EXPECT_EQ(initial[0].body,
            testsupport::WireWriter().file(file).bytes() + cw::u8(2) + cw::str("/t/1.part"));
  EXPECT_EQ(initial[1].opcode, ControllerOp::DownloadAdded);
  EXPECT_EQ(initial[2].opcode, ControllerOp::UploadAdded);
  EXPECT_EQ(initial[2].body.substr(0, 12), cw::str("shared.txt"));

  ControllerLink* link = ui_->attachedController();
  ASSERT_NE(link, nullptr);
  auto* controller = static_cast<GUIController*>(&link->connection());
  controller->statusThread().setInterval(50);
  c.send(217);
  c.send(219);
  ASSERT_TRUE(run([&] {
    return c.count(ControllerOp::DownloadStatusList) >= 1 &&
           c.count(ControllerOp::UploadStatusList) >= 1;
  }));
  EXPECT_EQ(c.packet(ControllerOp::DownloadStatusList)->body,
            cw::u16(2) + cw::u16(0) + cw::u8(5) + cw::f32(1.5f) + cw::u32(4096) + cw::u8(75) +
                cw::u8(3) + cw::u16(1) + std::string(11, '\0'));
  EXPECT_EQ(c.packet(ControllerOp::UploadStatusList)->body,
            cw::u16(2) + cw::u16(0) + cw::f32(2.5f) + cw::u16(1) + cw::f32(0));

  // Off for downloads: the uploads' list goes on alone; off for both: the thread stops.
  c.send(218);
  ASSERT_TRUE(run([&] { return !controller->isDownloadStatusOn(); }));
  int uploads = c.count(ControllerOp::UploadStatusList);
  EXPECT_TRUE(run([&] { return c.count(ControllerOp::UploadStatusList) > uploads + 1; }));
  EXPECT_EQ(controller->statusThread().state(), Thread::kRunning);
  c.send(220);
  EXPECT_TRUE(run([&] { return controller->statusThread().state() == Thread::kStopped; }));

  // Events about downloads reach the controller and the console.
  ui_->downloadRemoved(RecordingTransfers::handle(two));
  ASSERT_TRUE(run([&] { return c.count(ControllerOp::DownloadRemoved) == 1; }));
  EXPECT_EQ(c.packet(ControllerOp::DownloadRemoved)->body, hashBytes(2));
}

TEST_F(ControllerTest, EventsFromOtherThreadsNeverReachAGoneController) {
  std::atomic<bool> stop{false};
  std::thread hasher([&] {
    while (!stop.load()) {
      ui_->hashingStatus("step");
      getUIGateway()->message("line");
    }
  });
  for (int i = 0; i < 5; ++i) {
    FakeController& c = loggedIn();
    run([&] { return c.count(ControllerOp::HashingStatus) > 0; });
    c.close();
    ASSERT_TRUE(run([&] { return !ui_->hasController(); }));
  }
  stop.store(true);
  hasher.join();
}

}  // namespace
