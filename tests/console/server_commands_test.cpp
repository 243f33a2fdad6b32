// The server commands run on the test thread against a server gateway of their own (without
// sockets): their lines as tables, the search each "s" line builds, and what "c", "x" and
// "dllink" hand on.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "console/ConClientApp.h"
#include "controller/ControllerOptions.h"
#include "core/Core.h"
#include "core/MessageQ.h"
#include "core/Search.h"
#include "core/StringTable.h"
#include "foundation/MetaTag.h"
#include "foundation/TaskThread.h"
#include "servers/ServerGateway.h"
#include "servers/ServerOptions.h"
#include "servers/ServerPool.h"
#include "support/capture_ui.h"
#include "support/fake_wire.h"
#include "transfers/TransferGateway.h"
#include "v4oru/file/file.h"
#include "v4oru/memory/malloc4.h"

namespace {

namespace searchbody = testsupport::searchbody;
namespace tagname = testsupport::tagname;

constexpr uint32_t kLoopback = 0x0100007F;

// Keeps what is posted for one code, so nothing reaches the pool.
class Recorder : public MessageHandler {
 public:
  // Registers for one code, so those messages land here instead of in the pool.
  Recorder(MessageQ& queue, int32_t code) : queue_(queue), code_(code) {
    queue_.registerHandler(this, code);
  }
  // Runs what is still queued before unregistering, so no pending message of this code outlives
  // its handler.
  ~Recorder() override {
    drain();
    queue_.registerHandler(nullptr, code_);
  }
  void handleMessage(Message* msg) override {
    // A null address is recorded as "any": "c" with no number posts one.
    if (code_ == MessageCode::ConnectServer) {
      std::unique_ptr<ServerAddress> address = takePayload<MessageCode::ConnectServer>(msg);
      seen.push_back(address == nullptr
                         ? "any"
                         : std::to_string(address->ip) + ":" + std::to_string(address->port));
    } else {
      // Each search message carries one use, which the queue gives back.
      seen.push_back(msg->data != nullptr ? "search" : "none");
    }
  }
  void drain() {
    while (queue_.pending() > 0) queue_.run(0);
  }
  // One entry per message handled, in queue order: "ip:port" or "any" for connects, "search" or
  // "none" otherwise.
  std::vector<std::string> seen;

 private:
  MessageQ& queue_;
  int32_t code_;
};

// Core, queue and server gateway are static, made once for the whole suite. Each test builds its
// own transfer gateway, options and app on top of them.
class ServerCommands : public ::testing::Test {
 protected:
  // The test drives the tasks by hand, standing in for the task thread.
  TaskThreadScope taskThread_;

  static void SetUpTestSuite() {
    initTagNames();
    core_ = new Core();
    queue_ = new MessageQ();
    gateway_ = new ServerGateway(*core_);
    gateway_->startWith(nullptr, nullptr, queue_, nullptr);
  }
  // Nothing runs the queue after the suite.
  static void TearDownTestSuite() {
    delete gateway_;
    gateway_ = nullptr;
    delete core_;
    core_ = nullptr;
    delete queue_;
    queue_ = nullptr;
  }
  // Each test starts with default server options and an empty server list, since the gateway
  // outlives the tests.
  void SetUp() override {
    gateway_->options().reset();
    pool().servers().clear();
  }
  static ServerPool& pool() { return gateway_->serverPool(); }
  std::string run(const std::string& line) {
    testsupport::CaptureUI ui;
    app.runCommand(line.c_str());
    return ui.out;
  }
  static Core* core_;
  static MessageQ* queue_;
  static ServerGateway* gateway_;
  // These initializers read the static pointers, so they rely on SetUpTestSuite having run before
  // any fixture is constructed.
  TransferGateway transfers{*core_, *gateway_};
  ControllerOptions controllerOptions{core_->options};
  ConClientApp app{*queue_, *gateway_, transfers, controllerOptions};
};

Core* ServerCommands::core_ = nullptr;
MessageQ* ServerCommands::queue_ = nullptr;
ServerGateway* ServerCommands::gateway_ = nullptr;

TEST_F(ServerCommands, ServerListCommandsPrintTheirLines) {
  const std::string invalidServer = "Invalid server number\n\n";
  const struct {
    std::string line;
    std::string out;
    int servers;
  } cases[] = {
      {"vm", "None.\n", 0},
      {"n", "Invalid arguments\n", 0},
      {"n 127.0.0.1 0", "Invalid arguments\n", 0},
      {"n 127.0.0.1 70000", "Invalid arguments\n", 0},
      {"n server.example 4661", "Invalid arguments\n", 0},
      // Only four numbers of 0 to 255 are an address: nothing is read as another one.
      {"n 256.1.1.1 4661", "Invalid arguments\n", 0},
      {"n 999.999.999.999", "Invalid arguments\n", 0},
      {"n 1.2.3.4.5", "Invalid arguments\n", 0},
      {"n 1.2.3", "Invalid arguments\n", 0},
      {"n 1.2.3.4 4661x", "Invalid arguments\n", 0},
      {"n 0255.1.1.1", "Invalid arguments\n", 0},
      {"dllink qvx4://|server|300.0.0.3|4100|", "This is not a valid qvx4-link.\n", 0},
      {"dllink qvx4://|server|127.0.0.3|4100x|", "This is not a valid qvx4-link.\n", 0},
      {"n 127.0.0.1", "127.0.0.1 added\n\n", 1},
      {"n 127.0.0.1 4661", "127.0.0.1 added\n\n", 1},  // known: printed, not added twice
      {"n 127.0.0.2 4000", "127.0.0.2 added\n\n", 2},
      {"n 255.255.255.254 65535", "255.255.255.254 added\n\n", 3},
      {"b 3", "Server Removed.\n\n", 2},
      {"dllink qvx4://|server|127.0.0.3|4100|", "", 3},
      {"b", invalidServer, 3},
      {"b 0", invalidServer, 3},
      {"b 4", invalidServer, 3},
      // A number with anything after its digits is no number.
      {"b 1e308", invalidServer, 3},
      {"b 3x", invalidServer, 3},
      {"b 2.9", invalidServer, 3},
      {"b 3", "Server Removed.\n\n", 2},
      {"c 0", invalidServer, 2},
      {"c x", invalidServer, 2},
      {"c 1abc", invalidServer, 2},
      {"c 9", "", 2},
  };
  // "c 9" is out of range and prints nothing; the later check of seen shows it posts nothing
  // either.
  Recorder connects(*queue_, MessageCode::ConnectServer);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(run(c.line), c.out);
    EXPECT_EQ(pool().servers().getList()->size(), c.servers);
  }
  // Records that have no tags yet: an empty header, then each row and its address line.
  EXPECT_EQ(run("vm"), "\n(1) \n\t127.0.0.1 : 4661\n(2) \n\t127.0.0.2 : 4000\n");
  connects.drain();
  EXPECT_TRUE(connects.seen.empty());
  run("c 2");
  run("c");
  connects.drain();
  EXPECT_EQ(connects.seen,
            (std::vector<std::string>{std::to_string(kLoopback + (1u << 24)) + ":4000", "any"}));
}

// In these cases an argument starting with '-' turns a switch off, and none or any other argument
// turns it on.
TEST_F(ServerCommands, SwitchesAndFigures) {
  const struct {
    std::string line;
    int autoConnect, recon, servRemove;
  } cases[] = {
      {"auto", 1, 1, 1},       {"auto -", 0, 1, 1}, {"auto x", 1, 1, 1},
      {"recon -off", 1, 0, 1}, {"asr -", 1, 0, 0},  {"asr", 1, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(run(c.line), "");
    EXPECT_EQ(gateway_->options().autoConnect.load(), c.autoConnect);
    EXPECT_EQ(gateway_->options().recon.load(), c.recon);
    EXPECT_EQ(gateway_->options().servRemove.load(), c.servRemove);
  }
  // 0xFFFFFF is printed as 16777215 and "(open)"; 5 as "(firewalled)".
  core_->options.setOwnID(0xFFFFFF);
  EXPECT_EQ(run("g"), "ClientID: 16777215 (open)\nNot connected to a server.\n");
  core_->options.setOwnID(5);
  EXPECT_EQ(run("g"), "ClientID: 5 (firewalled)\nNot connected to a server.\n");
  EXPECT_EQ(run("sc"), "");
}

// Shows at most four words kept ("a b c d"), lowercased text, the last type given winning, and "-"
// alone giving an empty type tag.
TEST_F(ServerCommands, SearchLinesBuildTheirExpressions) {
  const std::string word(60, 'w');
  const struct {
    std::string line;
    std::string expression;  // empty: nothing searched
  } cases[] = {
      {"s", ""},
      {"s -Audio", ""},
      {"s fat day -Audio", searchbody::compound(0, searchbody::strTag("Audio", tagname::kType),
                                                searchbody::text("fat day"))},
      {"s a b c d e", searchbody::text("a b c d")},
      {"s FAT -",
       searchbody::compound(0, searchbody::strTag("", tagname::kType), searchbody::text("fat"))},
      {"s -Video x -Audio",
       searchbody::compound(0, searchbody::strTag("Audio", tagname::kType), searchbody::text("x"))},
      {"s " + word + " " + word, searchbody::text(std::string(50, 'w'))},
  };
  Recorder searches(*queue_, MessageCode::SearchServer);
  Recorder spread(*queue_, MessageCode::SearchNextServer);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // A line that searches for nothing must leave the gateway's current search as it was.
    Search* before = gateway_->currentSearch();
    std::string out = run(c.line);
    Search* now = gateway_->currentSearch();
    if (c.expression.empty()) {
      EXPECT_EQ(out, "No search string.\n\n");
      EXPECT_EQ(now, before);
      continue;
    }
    ASSERT_NE(now, nullptr);
    ASSERT_NE(now, before);
    // Encodes the new search into a memory file and compares its bytes; tell gives the length and
    // the buffer is freed afterward.
    i4_ram_file_class bytes(nullptr, 0, 64);
    ASSERT_TRUE(now->toNetwork(&bytes));
    std::string encoded(static_cast<const char*>(bytes.get_data()),
                        static_cast<size_t>(bytes.tell()));
    i4_free(bytes.get_data());
    EXPECT_EQ(encoded, c.expression);
    // The message's use is given back by its handler; the gateway keeps its own.
    searches.drain();
  }
  // "xs" posts one SearchNextServer message that carries a search, recorded as "search".
  EXPECT_EQ(run("xs"), "");
  spread.drain();
  EXPECT_EQ(spread.seen, std::vector<std::string>{"search"});
}

}  // namespace
