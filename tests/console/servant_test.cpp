// The console servant and its commands, run on the test thread with a capturing output interface.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "console/CLUI.h"
#include "console/ConClientApp.h"
#include "controller/ControllerOptions.h"
#include "core/Core.h"
#include "core/FileList.h"
#include "core/FileMeta.h"
#include "core/MessageQ.h"
#include "foundation/Hash.h"
#include "foundation/MetaTag.h"
#include "foundation/MetaView.h"
#include "foundation/TaskThread.h"
#include "foundation/UIGateway.h"
#include "foundation/UserInterfaces.h"
#include "servers/ServerGateway.h"
#include "support/capture_ui.h"
#include "support/temp_dir.h"
#include "transfers/TransferGateway.h"

namespace {

const std::string kUnknown = "Unrecognized command. type ? for help\n\n";
const std::string kBadResult = "Invalid Result number\n\n";
const std::string kBadLink = "This is not a valid qvx4-link.\n";
const char* const kHex = "000102030405060708090a0b0c0d0e0f";

// Takes the records of one message code off the queue.
class Collector : public MessageHandler {
 public:
  Collector(MessageQ& queue, int32_t code) : queue_(queue), code_(code) {
    queue_.registerHandler(this, code);
  }
  ~Collector() override {
    drain();
    queue_.registerHandler(nullptr, code_);
  }
  void handleMessage(Message* msg) override {
    records.push_back(takePayload<MessageCode::StartDownload>(msg));
  }
  void drain() {
    while (queue_.pending() > 0) queue_.run(0);
  }
  std::vector<std::unique_ptr<FileMeta>> records;

 private:
  MessageQ& queue_;
  int32_t code_;
};

FileMeta* record(const char* name, uint32_t size) {
  auto* r = new FileMeta();
  r->setFileName(name);
  r->setTagById(TagId::Size, &size);
  return r;
}

class ServantTest : public ::testing::Test {
 protected:
  // The test drives the tasks by hand, standing in for the task thread.
  TaskThreadScope taskThread_;
  Core core;
  ServerGateway server{core};
  TransferGateway transfers{core, server};
  ControllerOptions controllerOptions{core.options};
  MessageQ queue;
  ConClientApp app{queue, server, transfers, controllerOptions};

  void SetUp() override { initTagNames(); }
  std::string run(const std::string& line) {
    testsupport::CaptureUI ui;
    app.runCommand(line.c_str());
    return ui.out;
  }
};

TEST_F(ServantTest, SplitsLinesAndChecksArguments) {
  const std::string sizeZero = "dllink qvx4://|file|a|0|" + std::string(kHex) + "|";
  const std::string shortHash = "dllink qvx4://|file|a|10|" + std::string(kHex).substr(1) + "|";
  const struct {
    std::string line;
    std::string out;
  } cases[] = {
      {"", ""},  // an empty line asks for nothing
      {" ,\t\"", ""},
      {"Q", kUnknown},  // matching is case-sensitive
      {"v", kUnknown},  // and exact: no prefixes
      {"vrx", kUnknown},
      {"test", ""},
      {"vr", "None.\n"},
      {"vr,extra words", "None.\n"},
      {"vd",
       "File Name\tStatus\tSize\tTransfered\tSpeed\tAvailable\tPriority\nTotal: 0.00 (5.00)\n"},
      {"d", kBadResult},
      {"d 0", kBadResult},
      {"d 1", kBadResult},
      {"d -1", kBadResult},
      {"d 65537", kBadResult},
      {"d 99999999999999999999", kBadResult},
      {"d x", kBadResult},
      {"m 1", ""},
      {"m 0 c", "Invalid Download number.\n\n"},
      {"m 1abc c", "Invalid Download number.\n\n"},  // not download 1
      {"m 1e308 p", "Invalid Download number.\n\n"},
      {"m 1 c", ""},
      {"dllink", ""},
      {sizeZero, "Invalid qvx4-link with 0 size.\n"},
      {shortHash, "Invalid hash in qvx4-link.\n"},
      {"dllink qvx4://|file|a|-5|" + std::string(kHex) + "|", kBadLink},
      // One more than the wire's 32-bit size field holds.
      {"dllink qvx4://|file|a|4294967296|" + std::string(kHex) + "|", kBadLink},
      {"dllink qvx4://|file|a|10|", kBadLink},
      {"dllink qvx4://|file|a|10x|" + std::string(kHex) + "|", kBadLink},
      {"dllink qvx4://|file|a|0x10|" + std::string(kHex) + "|", kBadLink},
      {"dllink qvx4://|file", kBadLink},
      {"dllink qvx4://|ftp|a|10|" + std::string(kHex) + "|", kBadLink},
      {"dllink qvx4://|server|1.2.3.4|0|", kBadLink},
      {"dllink qvx4://|server|nowhere|4661|", kBadLink},
      {"dllink qvx4://|server|1.2.3.4|4661|", ""},
  };
  Collector downloads(queue, MessageCode::StartDownload);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(run(c.line), c.out);
  }
  downloads.drain();
  EXPECT_TRUE(downloads.records.empty());
}

TEST_F(ServantTest, DownloadPostsCopiesOfResultsAndLinks) {
  FileList* results = app.getResults();
  results->add(record("one.mp3", 100));
  results->add(record("two.avi", 200));
  Collector downloads(queue, MessageCode::StartDownload);

  EXPECT_EQ(run("d 2"), "");
  EXPECT_EQ(run("d 3"), kBadResult);
  EXPECT_EQ(run("dllink qvx4://|file|my%20song+x.mp3|3000000|" + std::string(kHex) + "|"), "");
  // Sizes up to the largest the wire's unsigned 32-bit field holds, as "d" takes them.
  EXPECT_EQ(run("dllink qvx4://|file|big.iso|2147483648|" + std::string(kHex) + "|"), "");
  EXPECT_EQ(run("dllink qvx4://|file|big.iso|4294967295|" + std::string(kHex) + "|"), "");
  downloads.drain();
  ASSERT_EQ(downloads.records.size(), 4u);
  EXPECT_EQ(downloads.records[2]->getFileSize(), 2147483648u);
  EXPECT_EQ(downloads.records[3]->getFileSize(), 4294967295u);
  // A copy: the result stays in the list and belongs to it.
  EXPECT_NE(downloads.records[0].get(), results->getAt(1));
  EXPECT_STREQ(downloads.records[0]->getFileName(), "two.avi");
  EXPECT_EQ(downloads.records[0]->getFileSize(), 200u);
  EXPECT_STREQ(downloads.records[1]->getFileName(), "my song x.mp3");
  EXPECT_EQ(downloads.records[1]->getFileSize(), 3000000u);
  uint8_t hash[16];
  ASSERT_TRUE(hashFromHex(hash, kHex));
  EXPECT_TRUE(hashEqual(downloads.records[1]->hash, hash));
}

TEST_F(ServantTest, ResultViewIsBoundedAndFollowsTheInterfaceEvents) {
  CLUI ui(app);
  auto* first = new FileList();
  first->add(record("old.mp3", 1));
  ui.searchResults(first, false);
  auto* second = new FileList();
  second->add(record("a.mp3", 10));
  second->add(record("b.mp3", 20));
  ui.searchResults(second, true);
  ui.searchResult(record("c.mp3", 3000000000u));
  EXPECT_EQ(run("vr"), "Name\tSize\t\n(1) a.mp3\t10\t\n(2) b.mp3\t20\t\n(3) c.mp3\t3000000000\t\n");

  // Many long names and values: lines are cut, never overrun.
  app.getResults()->clear();
  auto* wide = new FileMeta();
  const std::string value(120, 'v');
  for (int i = 0; i < 20; ++i) {
    std::string name = std::string(100, 'n') + std::to_string(i);
    wide->setTag(name.c_str(), value.c_str(), 2);
  }
  app.getResults()->add(wide);
  std::string out = run("vr");
  size_t headerEnd = out.find('\n');
  EXPECT_EQ(headerEnd, size_t(kHeaderLineSize - 1));
  EXPECT_EQ(out.size() - headerEnd - 2, size_t(kRowLineSize - 1));
  EXPECT_EQ(out.compare(headerEnd + 1, 4, "(1) "), 0);
}

// A line posted by someone else must not release the main thread waiting for its own line.
TEST(Servant, WaitsForItsOwnLineOnly) {
  TaskThreadScope taskThread;  // the test runs the slices by hand
  testsupport::CaptureUI capture;
  static std::atomic<int> ran{0};
  ran = 0;  // from zero in every run of the test
  MessageQ queue;
  Servant servant(queue);
  servant.addCommand("count", [](char*) { ++ran; });
  servant.registerWith();
  ASSERT_TRUE(queue.postMessage<MessageCode::RunCommand>("count"));
  std::atomic<bool> finished{false};
  std::thread main([&] {
    servant.runAndShow("count");
    finished = true;
  });
  ASSERT_TRUE(testsupport::waitFor([&] { return queue.pending() == 2; }));
  queue.run(0);
  EXPECT_EQ(ran.load(), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(finished.load());
  queue.run(0);
  // Then the round in which what the line handed on would run.
  EXPECT_FALSE(finished.load());
  ASSERT_TRUE(testsupport::waitFor([&] { return queue.pending() == 1; }));
  queue.run(0);
  EXPECT_TRUE(testsupport::waitFor([&] { return finished.load(); }));
  main.join();
  EXPECT_EQ(ran.load(), 2);
}

// A line that nobody at the terminal waits for (a remote controller's) never leaves the pager
// holding the console's messages.
TEST(Servant, RemoteLinesLeaveNoPagerOn) {
  TaskThreadScope taskThread;  // the test runs the slices by hand
  testsupport::CaptureUI capture;
  static Servant* paging = nullptr;
  MessageQ queue;
  Servant servant(queue);
  paging = &servant;
  servant.addCommand("list", [](char*) { paging->beginPaging(); });
  servant.registerWith();
  ASSERT_TRUE(queue.postMessage<MessageCode::RunCommand>(std::string("list")));
  queue.run(0);
  EXPECT_FALSE(servant.pager().isActive());
}

// The servant whose pager the hook below offers lines to, as the application main's does.
std::atomic<Servant*> gHooked{nullptr};

// An output interface whose user messages go through the pager's hook, as the console's do, and
// are recorded when no pager takes them.
class PagedCapture : public UIGateway {
 public:
  PagedCapture() : previous_(getUIGatewayRaw()), previousHook_(getPagerHook()) {
    setUIGateway(this);
    setPagerHook([](const char* line) {
      Servant* servant = gHooked.load();
      return servant != nullptr && servant->holdLine(line);
    });
  }
  ~PagedCapture() override {
    setPagerHook(previousHook_);
    setUIGateway(previous_);
  }
  void vmessage(const char* format, va_list args) override {
    char line[1024];
    std::vsnprintf(line, sizeof line, format, args);
    PagerHook hook = getPagerHook();
    if (hook != nullptr && hook(line)) return;
    std::lock_guard<std::mutex> hold(lock_);
    out += std::string(line) + "\n";
  }
  std::string output() {
    std::lock_guard<std::mutex> hold(lock_);
    return out;
  }

 private:
  UIGateway* previous_;
  PagerHook previousHook_;
  std::mutex lock_;
  std::string out;
};

// A remote controller's paging command that runs after a typed one and before the main thread
// shows the typed one's lines: each keeps its own lines, and the typed command's are shown whole.
TEST(Servant, TypedAndRemoteCommandsKeepTheirOwnPagedLines) {
  TaskThreadScope taskThread;  // the test runs the slices by hand
  PagedCapture capture;
  MessageQ queue;
  Servant servant(queue);
  gHooked.store(&servant);
  servant.addCommand("vs", [](char*) {
    gHooked.load()->beginPaging();
    getUIGateway()->message("typed 1");
    getUIGateway()->message("typed 2");
  });
  servant.addCommand("?", [](char*) {
    gHooked.load()->beginPaging();
    getUIGateway()->message("remote help");
  });
  servant.registerWith();
  std::atomic<bool> remoteRan{false};
  servant.setBeforeShow([&] {
    queue.postMessage<MessageCode::RunCommand>(std::string("?"));
    ASSERT_TRUE(testsupport::waitFor([&] { return remoteRan.load(); }));
  });
  std::thread main([&] { servant.runAndShow("vs"); });
  // The typed line, the round after it, then the controller's line.
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(testsupport::waitFor([&] { return queue.pending() == 1; }));
    queue.run(0);
  }
  remoteRan.store(true);
  main.join();
  EXPECT_EQ(capture.output(), "typed 1\ntyped 2\n");
  EXPECT_FALSE(servant.pager().isActive());
  gHooked.store(nullptr);
}

}  // namespace
