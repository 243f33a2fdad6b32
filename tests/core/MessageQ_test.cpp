#include "core/MessageQ.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/FileMeta.h"
#include "core/Search.h"
#include "foundation/TaskThread.h"
#include "foundation/UIGateway.h"
#include "support/temp_dir.h"
#include "v4oru/error/error.h"

namespace {

// Keeps the debug lines that verbose mode would show.
class DebugCapture : public UIGateway {
 public:
  DebugCapture() {
    previous_ = getUIGatewayRaw();
    setUIGateway(this);
  }
  ~DebugCapture() override { setUIGateway(previous_); }
  void vdebug(const char* format, va_list args) override {
    if (!getVerbose()) return;
    char line[256];
    std::vsnprintf(line, sizeof line, format, args);
    std::lock_guard<std::mutex> hold(mutex_);
    lines_.push_back(line);
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> hold(mutex_);
    return lines_;
  }

 private:
  UIGateway* previous_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Records what it receives as "code:value" where the data points at an int.
class Recorder : public MessageHandler {
 public:
  void handleMessage(Message* msg) override {
    int* value = static_cast<int*>(msg->data);
    got.push_back(std::to_string(msg->code) + ":" + (value ? std::to_string(*value) : "null"));
    if (msg->code == 9) throw i4_err("bad record");
    if (msg->code == 8) throw std::runtime_error("other failure");
  }
  std::vector<std::string> got;
};

TEST(MessageQ, DeliversOnePerPassInPostingOrder) {
  TaskThreadScope taskThread;  // the test runs the slices by hand
  MessageQ q;
  Recorder r;
  int one = 1, two = 2, three = 3;
  ASSERT_TRUE(q.registerHandler(&r, MessageCode::RunCommand));
  ASSERT_TRUE(q.registerHandler(&r, MessageCode::StartDownload));
  EXPECT_FALSE(q.run(0));  // empty queue

  EXPECT_TRUE(q.post(MessageCode::RunCommand, &one));
  EXPECT_TRUE(q.post(MessageCode::StartDownload, &two));
  EXPECT_TRUE(q.post(MessageCode::RunCommand, &three, true));  // at the front
  EXPECT_TRUE(q.run(0));
  EXPECT_EQ(r.got, (std::vector<std::string>{"26:3"}));
  EXPECT_EQ(q.pending(), 2);
  EXPECT_TRUE(q.run(0));
  EXPECT_TRUE(q.run(0));
  EXPECT_FALSE(q.run(0));
  EXPECT_EQ(r.got, (std::vector<std::string>{"26:3", "26:1", "10:2"}));
}

TEST(MessageQ, UnknownCodeIsReportedInVerboseModeAndDropped) {
  TaskThreadScope taskThread;  // the test runs the slices by hand
  DebugCapture capture;
  MessageQ q;
  Recorder r;
  q.registerHandler(&r, 1);
  int data = 5;
  for (bool verbose : {false, true}) {
    SCOPED_TRACE(verbose);
    capture.setVerbose(verbose);
    q.post(77, &data);
    q.post(1, nullptr);
    EXPECT_FALSE(q.run(0));
    EXPECT_TRUE(q.run(0));  // the next message is the one after the dropped one
  }
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{"Message Handler not found: 77\n"}));
  EXPECT_EQ(r.got, (std::vector<std::string>{"1:null", "1:null"}));
  EXPECT_EQ(data, 5);  // not the queue's to free
}

TEST(MessageQ, FailingHandlerLosesOnlyItsMessage) {
  TaskThreadScope taskThread;  // the test runs the slices by hand
  DebugCapture capture;
  capture.setVerbose(true);
  MessageQ q;
  Recorder r;
  for (int code : {8, 9, 10}) q.registerHandler(&r, code);
  q.post(9, nullptr);
  q.post(8, nullptr);
  q.post(10, nullptr);
  EXPECT_FALSE(q.run(0));
  EXPECT_FALSE(q.run(0));
  EXPECT_TRUE(q.run(0));
  EXPECT_EQ(r.got, (std::vector<std::string>{"9:null", "8:null", "10:null"}));
  EXPECT_EQ(q.pending(), 0);
  std::vector<std::string> lines = capture.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("bad record"), std::string::npos);
  EXPECT_NE(lines[1].find("other failure"), std::string::npos);
}

TEST(MessageQ, RegistrationRules) {
  TaskThreadScope taskThread;  // the test runs the slices by hand
  MessageQ q;
  Recorder first, second;
  q.registerHandler(&first, 3);
  q.registerHandler(&second, 3);  // the last one wins
  q.registerHandler(&second, 3);  // twice is harmless
  q.post(3, nullptr);
  EXPECT_TRUE(q.run(0));
  EXPECT_TRUE(first.got.empty());
  EXPECT_EQ(second.got.size(), 1u);

  q.registerHandler(nullptr, 3);
  q.post(3, nullptr);
  EXPECT_FALSE(q.run(0));

  // Codes outside the table are refused, not used as an index.
  for (int32_t code : {-1, MessageQ::kHandlerCount, 100000}) {
    SCOPED_TRACE(code);
    EXPECT_FALSE(q.registerHandler(&first, code));
    EXPECT_FALSE(q.post(code, nullptr));
  }
  EXPECT_EQ(q.pending(), 0);
  EXPECT_TRUE(q.registerHandler(&first, MessageQ::kHandlerCount - 1));
  EXPECT_TRUE(q.post(MessageQ::kHandlerCount - 1, nullptr));
  EXPECT_TRUE(q.run(0));
}

TEST(MessageQ, QueuedRecordsAreFreedWithTheQueue) {
  // Run under the leak checker: the destructor deletes the records still queued.
  MessageQ q;
  q.post(1, nullptr);
  q.post(2, nullptr);
  EXPECT_EQ(q.pending(), 2);
}

// Counts deliveries and checks that each poster's messages arrive in its own order.
class OrderChecker : public MessageHandler {
 public:
  void handleMessage(Message* msg) override {
    intptr_t value = reinterpret_cast<intptr_t>(msg->data);
    int poster = static_cast<int>(value >> 20);
    int seq = static_cast<int>(value & 0xFFFFF);
    if (seq != next[poster]) outOfOrder++;
    next[poster] = seq + 1;
    delivered++;
  }
  int next[4] = {1, 1, 1, 1};
  std::atomic<int> outOfOrder{0};
  std::atomic<int> delivered{0};
};

TEST(MessageQ, PostsFromSeveralThreadsReachTheTaskThread) {
  constexpr int kPosters = 4;
  constexpr int kEach = 300;
  MessageQ q;
  OrderChecker checker;
  TaskThread tt;
  tt.addTask(&q);
  tt.start();
  // Registered after the task thread started: seen safely.
  q.registerHandler(&checker, 12);
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&q, p] {
      for (int i = 1; i <= kEach; ++i) {
        q.post(12, reinterpret_cast<void*>((static_cast<intptr_t>(p) << 20) | i));
      }
    });
  }
  for (std::thread& t : posters) t.join();
  EXPECT_TRUE(testsupport::waitFor([&] { return checker.delivered.load() == kPosters * kEach; }));
  tt.stop();
  EXPECT_EQ(checker.outOfOrder.load(), 0);
  EXPECT_EQ(q.pending(), 0);
}

// Payload types that count their live objects, so a test sees a payload freed, kept or freed twice
// without a sanitizer.
int gLiveRecords = 0;
int gLiveSearches = 0;
struct CountedRecord : FileMeta {
  CountedRecord() { ++gLiveRecords; }
  ~CountedRecord() override { --gLiveRecords; }
};
struct CountedSearch : Search {
  CountedSearch() { ++gLiveSearches; }
  ~CountedSearch() override { --gLiveSearches; }
};

// Takes the payloads of the codes it was told to take and keeps them; ignores the others.
class Taker : public MessageHandler {
 public:
  void handleMessage(Message* msg) override {
    if (msg->code == MessageCode::StartDownload && take) {
      records.push_back(takePayload<MessageCode::StartDownload>(msg));
    }
    if (msg->code == MessageCode::SearchServer && take) {
      searches.push_back(takePayload<MessageCode::SearchServer>(msg));
    }
    if (msg->code == MessageCode::RunCommand && take) {
      lines.push_back(takePayload<MessageCode::RunCommand>(msg));
    }
    if (fail) throw i4_err("handler failed");
  }
  bool take = false;
  bool fail = false;
  std::vector<std::unique_ptr<FileMeta>> records;
  std::vector<Ref<Search>> searches;
  std::vector<std::string> lines;
};

void postOneOfEach(MessageQ& q) {
  q.postMessage<MessageCode::StartDownload>(std::make_unique<CountedRecord>());
  q.postMessage<MessageCode::SearchServer>(makeRef<CountedSearch>());
  q.postMessage<MessageCode::RunCommand>("vr");
}

TEST(MessageQ, TypedPayloadNobodyTookIsFreed) {
  TaskThreadScope taskThread;  // the test runs the slices by hand
  DebugCapture capture;
  struct Case {
    const char* name;
    bool registered, take, fail;
  };
  const Case cases[] = {
      {"no handler", false, false, false},
      {"handler ignores it", true, false, false},
      {"handler fails before taking", true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MessageQ q;
    Taker taker;
    taker.take = c.take;
    taker.fail = c.fail;
    if (c.registered) {
      for (int32_t code :
           {MessageCode::StartDownload, MessageCode::SearchServer, MessageCode::RunCommand}) {
        q.registerHandler(&taker, code);
      }
    }
    postOneOfEach(q);
    EXPECT_EQ(gLiveRecords, 1);
    EXPECT_EQ(gLiveSearches, 1);
    while (q.pending() > 0) q.run(0);
    EXPECT_EQ(gLiveRecords, 0);
    EXPECT_EQ(gLiveSearches, 0);
  }
  {
    SCOPED_TRACE("queue destroyed with the messages queued");
    MessageQ q;
    postOneOfEach(q);
  }
  EXPECT_EQ(gLiveRecords, 0);
  EXPECT_EQ(gLiveSearches, 0);
}

TEST(MessageQ, TakenPayloadBelongsToTheHandler) {
  TaskThreadScope taskThread;  // the test runs the slices by hand
  DebugCapture capture;
  Taker taker;
  taker.take = true;
  {
    MessageQ q;
    for (int32_t code :
         {MessageCode::StartDownload, MessageCode::SearchServer, MessageCode::RunCommand}) {
      q.registerHandler(&taker, code);
    }
    postOneOfEach(q);
    // A handler that takes and then fails still keeps what it took.
    taker.fail = true;
    while (q.pending() > 0) q.run(0);
  }
  ASSERT_EQ(taker.records.size(), 1u);
  ASSERT_EQ(taker.searches.size(), 1u);
  EXPECT_EQ(taker.lines, (std::vector<std::string>{"vr"}));
  EXPECT_EQ(gLiveRecords, 1);
  // The message's use of the search became the handler's: one use, not two.
  EXPECT_EQ(taker.searches[0]->getRefCount(), 1);
  taker.records.clear();
  taker.searches.clear();
  EXPECT_EQ(gLiveRecords, 0);
  EXPECT_EQ(gLiveSearches, 0);
}

TEST(MessageQ, TakePayloadGivesNothingForAnotherCodeOrAnUntypedPost) {
  TaskThreadScope taskThread;  // the test runs the slices by hand
  MessageQ q;
  CountedRecord kept;  // posted untyped: never the queue's nor the taker's
  Message typed{MessageCode::StartDownload, nullptr};
  Message untyped{MessageCode::StartDownload, &kept};
  EXPECT_EQ(takePayload<MessageCode::StartDownload>(&untyped), nullptr);
  EXPECT_EQ(untyped.data, &kept);
  EXPECT_EQ(takePayload<MessageCode::StartDownload>(&typed), nullptr);
  EXPECT_EQ(takePayload<MessageCode::RunCommand>(nullptr), "");

  // Asked for under another code of the same type: left in place, freed by the queue.
  struct WrongCode : MessageHandler {
    void handleMessage(Message* msg) override {
      got = takePayload<MessageCode::StartDownload>(msg) != nullptr;
    }
    bool got = true;
  } wrong;
  q.registerHandler(&wrong, MessageCode::AddSharedFile);
  q.postMessage<MessageCode::AddSharedFile>(std::make_unique<CountedRecord>());
  EXPECT_EQ(gLiveRecords, 2);
  EXPECT_TRUE(q.run(0));
  EXPECT_FALSE(wrong.got);
  EXPECT_EQ(gLiveRecords, 1);
}

// The poster of a boxed payload can recognise its own message by the box's address.
TEST(MessageQ, BoxedPayloadKeepsThePostersAddress) {
  TaskThreadScope taskThread;  // the test runs the slices by hand
  MessageQ q;
  auto box = std::make_unique<std::string>("vd");
  const void* posted = box.get();
  q.postMessage<MessageCode::RunCommand>(std::move(box));
  struct Checker : MessageHandler {
    void handleMessage(Message* msg) override {
      sameBox = msg->data == posted;
      line = takePayload<MessageCode::RunCommand>(msg);
    }
    const void* posted = nullptr;
    bool sameBox = false;
    std::string line;
  } checker;
  checker.posted = posted;
  q.registerHandler(&checker, MessageCode::RunCommand);
  EXPECT_TRUE(q.run(0));
  EXPECT_TRUE(checker.sameBox);
  EXPECT_EQ(checker.line, "vd");
}

}  // namespace

TEST(MessageQ, EveryPostWakesTheDeliveringThread) {
  MessageQ queue;
  TaskThread thread;
  WakeSignal& wake = thread.wakeSignal();
  queue.setWakeSignal(&wake);
  auto readable = [&] {
    pollfd p{wake.descriptor(), POLLIN, 0};
    return poll(&p, 1, 0) == 1;
  };
  for (bool typed : {false, true}) {
    SCOPED_TRACE(typed);
    wake.drain();
    EXPECT_FALSE(readable());
    if (typed) {
      EXPECT_TRUE(queue.postMessage<MessageCode::RunCommand>(std::string("help")));
    } else {
      EXPECT_TRUE(queue.post(7, nullptr));
    }
    EXPECT_TRUE(readable());
  }
  queue.setWakeSignal(nullptr);
  wake.drain();
  queue.post(7, nullptr);
  EXPECT_FALSE(readable());
}
