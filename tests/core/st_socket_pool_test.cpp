// The core's socket pool: budgets from the limits and the elapsed time, rotation, totals of
// removed connections and the learned line speeds.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/CoreOptions.h"
#include "core/InstallProtocol.h"
#include "core/STSocketPool.h"
#include "foundation/Connection.h"
#include "foundation/TaskThread.h"
#include "support/pool_helpers.h"
#include "v4oru/network/socket.h"

namespace {

TEST(STSocketPoolBudget, FromLimitAndElapsedTime) {
  struct Case {
    const char* name;
    float limit;
    int64_t elapsed;
    int unspent;
    int budget;
  };
  const Case cases[] = {
      {"no limit", 0.0f, 250, 0, kUnlimitedBudget},
      {"no limit, whatever was left", 0.0f, 250, 5, kUnlimitedBudget},
      {"10 KB/s over 250 ms", 10.0f, 250, 0, 2500},
      {"fraction kept until after multiplying", 2.9f, 10, 0, 29},
      {"below 1 KB/s still moves bytes", 0.5f, 30, 0, 15},
      {"below one byte", 0.5f, 1, 0, 0},
      {"nothing elapsed", 10.0f, 0, 0, 0},
      {"nothing elapsed, the last slice's rest kept", 10.0f, 0, 700, 700},
      {"the rest added to the new share", 10.0f, 5, 700, 750},
      {"at most a tenth of a second's worth of rest", 10.0f, 5, 50000, 1050},
      {"the rest of an unlimited slice when a limit is set", 10.0f, 1, kUnlimitedBudget, 1010},
      {"long idle period with a high limit is capped", 999999.0f, 86400000, 0, kUnlimitedBudget},
      {"just under the cap", 1.0f, kUnlimitedBudget - 1, 0, kUnlimitedBudget - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    double carry = 0;
    EXPECT_EQ(STSocketPool::budgetFor(c.limit, c.elapsed, carry, c.unspent), c.budget);
  }
}

TEST(STSocketPoolLineSpeed, LearnsUpAtOnceAndDownSlowly) {
  struct Case {
    const char* name;
    float current;
    float newMax;
    float entry;
  };
  const Case cases[] = {
      {"lower rate", 4.0f, 4.96875f, 4.75f},
      {"higher rate", 8.0f, 8.0f, 8.0f},
      {"no traffic", 0.0f, 5.0f, 5.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    STSocketPool::SpeedRing ring;
    ring.fill(5.0f);
    EXPECT_FLOAT_EQ(ring.learn(c.current, 5.0f), c.newMax);
    EXPECT_FLOAT_EQ(ring.entries[0], c.entry);
    EXPECT_EQ(ring.index, c.current == 0 ? 0 : 1);
  }
}

struct Trace {
  std::vector<std::string> served;
  std::vector<int> receiveBudgets;
  std::vector<int> sendBudgets;
};

class Traced : public ClockedConnection {
 public:
  Traced(Trace* trace, const char* name) : trace_(trace), name_(name) {
    setSocket(new i4_tcpip_sock(I4_SOCKET_DATAGRAM));
  }
  // Records the budgets it is given and spends them whole.
  bool doTask() override {
    trace_->served.push_back(name_);
    trace_->receiveBudgets.push_back(receiveBudget);
    trace_->sendBudgets.push_back(sendBudget);
    chargeBudget(receiveBudget, receiveBudget);
    chargeBudget(sendBudget, sendBudget);
    return true;
  }
  void moved(int sent, int received) {
    bytesSent_ += sent;
    bytesReceived_ += received;
  }

 private:
  Trace* trace_;
  const char* name_;
};

class STSocketPoolTest : public ::testing::Test {
 protected:
  // The test drives the tasks by hand, standing in for the task thread.
  TaskThreadScope taskThread_;

  void SetUp() override {
    installProtocol(options.protocols(), nullptr);
    options.setMaxUpload(0);
    options.setMaxDownload(0);
  }
  void TearDown() override { receiveBudget = sendBudget = kUnlimitedBudget; }
  CoreOptions options;
  Trace trace;
};

TEST_F(STSocketPoolTest, BudgetsCoverIdleSlicesSinceTheLastActiveOne) {
  options.setMaxUpload(20);
  options.setMaxDownload(10);
  STSocketPool pool(options);
  pool.add(new Traced(&trace, "a"));
  EXPECT_FALSE(pool.run(100));  // nothing in the set yet: idle; attaches at the end
  EXPECT_TRUE(pool.run(150));
  EXPECT_EQ(trace.receiveBudgets, (std::vector<int>{2500}));
  EXPECT_EQ(trace.sendBudgets, (std::vector<int>{5000}));
  pool.run(20);
  EXPECT_EQ(trace.receiveBudgets.back(), 200);

  options.setMaxUpload(0);
  options.setMaxDownload(0);
  pool.run(20);
  EXPECT_EQ(trace.receiveBudgets.back(), kUnlimitedBudget);
  EXPECT_EQ(trace.sendBudgets.back(), kUnlimitedBudget);
}

TEST_F(STSocketPoolTest, ShortSlicesCarryTheFractionOfAByte) {
  options.setMaxDownload(0.25f);
  options.setMaxUpload(2.5f);
  STSocketPool pool(options);
  pool.add(new Traced(&trace, "a"));
  pool.run(1);  // idle; attaches
  for (int i = 0; i < 7; ++i) pool.run(1);
  // 2 ms, then 1 ms per active slice: a quarter of a byte each millisecond adds up.
  EXPECT_EQ(trace.receiveBudgets, (std::vector<int>{0, 0, 1, 0, 0, 0, 1}));
  EXPECT_EQ(trace.sendBudgets, (std::vector<int>{5, 2, 3, 2, 3, 2, 3}));
}

// A connection that always has more to move in one direction than one slice can take, like a
// peer sending a file as fast as it can: each slice it moves up to a bounded amount within that
// direction's budget, and it reports work while that budget is left, as a TCP connection does.
class Greedy : public ClockedConnection {
 public:
  static constexpr int kPerSlice = 8 * 1024;
  explicit Greedy(bool reads) : reads_(reads) { setSocket(new i4_tcpip_sock(I4_SOCKET_DATAGRAM)); }
  bool doTask() override {
    int& budget = reads_ ? receiveBudget : sendBudget;
    int n = std::min(kPerSlice, budget);
    if (n > 0) chargeBudget(budget, n);
    moved += n;
    return budget != 0;
  }
  int64_t moved = 0;

 private:
  bool reads_;
};

// Moves through a pool for the span of task-thread time, driven by elapsed figures as the thread
// passes them: a pass that worked is followed by one a third of a millisecond later (three passes
// per millisecond), an idle one by the thread's idle sleep. The bytes moved.
int64_t moveFor(CoreOptions& options, bool reads, int64_t spanMs) {
  STSocketPool pool(options);
  auto* greedy = new Greedy(reads);
  pool.add(greedy);
  pool.run(0);  // attaches
  greedy->moved = 0;
  int64_t now = 0;
  int passes = 0;
  int elapsed = 0;
  while (now < spanMs) {
    bool worked = pool.run(elapsed);
    now += elapsed;
    elapsed = !worked ? TaskThread::kIdleSleepMs : ++passes % 3 == 0 ? 1 : 0;
  }
  return greedy->moved;
}

TEST_F(STSocketPoolTest, EachLimitHoldsWithinATenthOfItselfOverShortAndIdleSlices) {
  constexpr int64_t kSpanMs = 10000;
  for (float limit : {100.0f, 1000.0f, 10000.0f}) {
    for (bool download : {true, false}) {
      SCOPED_TRACE(std::to_string(limit) + (download ? " KB/s down" : " KB/s up"));
      options.setMaxDownload(download ? limit : 0);
      options.setMaxUpload(download ? 0 : limit);
      double moved = static_cast<double>(moveFor(options, download, kSpanMs));
      double expected = static_cast<double>(limit) * static_cast<double>(kSpanMs);
      EXPECT_GT(moved, 0.9 * expected);
      EXPECT_LT(moved, 1.1 * expected);
    }
  }
  // Without a limit no slice is held back: every pass moves all it can.
  options.setMaxDownload(0);
  options.setMaxUpload(0);
  EXPECT_GE(moveFor(options, true, 1000), 3000 * Greedy::kPerSlice);
}

TEST_F(STSocketPoolTest, ServesInRotatingOrder) {
  STSocketPool pool(options);
  for (const char* name : {"1", "2", "3"}) pool.add(new Traced(&trace, name));
  pool.run(1);
  trace.served.clear();
  pool.run(1);
  pool.run(1);
  EXPECT_EQ(trace.served, (std::vector<std::string>{"1", "2", "3", "2", "3", "1"}));
}

TEST_F(STSocketPoolTest, RemovedConnectionsStillCountInTheTotals) {
  STSocketPool pool(options);
  auto* gone = new Traced(&trace, "gone");
  auto* stays = new Traced(&trace, "stays");
  pool.add(gone);
  pool.add(stays);
  pool.run(1);
  gone->moved(5000, 700);
  gone->tick(1500);  // sampled into its totals
  gone->moved(40, 3);
  stays->moved(100, 10);
  EXPECT_FLOAT_EQ(pool.totalUploadRate(), 5000.0f / 1500 / 8);
  EXPECT_FLOAT_EQ(pool.totalDownloadRate(), 700.0f / 1500 / 8);
  pool.remove(gone);
  pool.run(1);
  EXPECT_EQ(pool.totalBytesSent(), 5140u);
  EXPECT_EQ(pool.totalBytesReceived(), 713u);
}

TEST_F(STSocketPoolTest, LineSpeedsLearnOnFirstActiveSliceAfterFourSeconds) {
  options.setMaxDownSpeed(5.0f);
  options.setMaxUpSpeed(5.0f);
  STSocketPool pool(options);
  options.setDownloadRate(8.0f);
  options.setUploadRate(4.0f);
  pool.run(3000);  // idle: no sockets yet
  pool.add(new Traced(&trace, "a"));
  pool.run(1000);  // idle still (attached at its end): 4000 ms, not yet more
  EXPECT_FLOAT_EQ(options.getMaxDownSpeed(), 5.0f);
  pool.run(1);
  EXPECT_FLOAT_EQ(options.getMaxDownSpeed(), 8.0f);
  EXPECT_FLOAT_EQ(options.getMaxUpSpeed(), 4.96875f);
  pool.run(3000);
  EXPECT_FLOAT_EQ(options.getMaxDownSpeed(), 8.0f);  // the timer started again
}

}  // namespace
