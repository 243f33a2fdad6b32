// The socket pool's queues, ownership and slices, and the rate keeping of clocked connections.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "foundation/Connection.h"
#include "foundation/NetProtocolHolder.h"
#include "foundation/SocketPool.h"
#include "foundation/TaskThread.h"
#include "support/pool_helpers.h"
#include "v4oru/error/error.h"
#include "v4oru/network/socket.h"

namespace {

// Counters shared by a Probe and its test. A budgetSeen of -1 means doTask never ran.
struct Log {
  int attached = 0;
  int destroyed = 0;
  int served = 0;
  int budgetSeen = -1;
};

// A connection on an unbound datagram socket (always writable, so every slice is active).
class Probe : public ClockedConnection {
 public:
  // When withSocket is false the connection has no socket, so the pool has nothing to watch for
  // it.
  Probe(Log* log, const char* name = "probe", bool withSocket = true) : log_(log), name_(name) {
    if (withSocket) setSocket(new i4_tcpip_sock(I4_SOCKET_DATAGRAM));
  }
  ~Probe() override { log_->destroyed++; }
  // Counts only successful attaches. The onAttach hook then runs inside the pool's own attach
  // step.
  bool attach(SocketPool* pool) override {
    bool ok = Connection::attach(pool);
    if (ok) log_->attached++;
    if (ok && onAttach) onAttach();
    return ok;
  }
  // Records the global receiveBudget this slice handed over, then spends it all. A stale value
  // would show if the pool failed to reset it.
  bool doTask() override {
    log_->served++;
    log_->budgetSeen = receiveBudget;
    receiveBudget = 0;
    return true;
  }
  const char* describe(i4_string&) override { return name_; }
  void giveSocket() { setSocket(new i4_tcpip_sock(I4_SOCKET_DATAGRAM)); }
  // Runs when the pool attaches the connection, as an onConnected would.
  std::function<void()> onAttach;

 private:
  Log* log_;
  const char* name_;
};

class SocketPoolTest : public ::testing::Test {
 protected:
  // The test drives the tasks by hand, standing in for the task thread.
  TaskThreadScope taskThread_;

  void SetUp() override { testsupport::installPlainProtocol(); }
};

// Both adds come before any slice runs. The connection is counted and attached once.
TEST_F(SocketPoolTest, AddTwiceInOneSliceAttachesAndCountsOnce) {
  Log log;
  SocketPool pool{testsupport::protocols()};
  auto* c = new Probe(&log);
  pool.add(c);
  pool.add(c);
  EXPECT_EQ(pool.connectionCount(), 1);
  pool.run(10);
  EXPECT_EQ(log.attached, 1);
  EXPECT_EQ(pool.connectionCount(), 1);
  // Added again while live: the count comes back down at the end of the slice.
  pool.add(c);
  pool.run(10);
  EXPECT_EQ(pool.connectionCount(), 1);
  EXPECT_EQ(log.attached, 1);
}

// The add and the remove are applied at the same end of slice. The connection is attached first,
// then destroyed, so the count ends at 0.
TEST_F(SocketPoolTest, AddedAndRemovedInOneSliceIsAttachedThenDestroyed) {
  Log log;
  SocketPool pool{testsupport::protocols()};
  auto* c = new Probe(&log);
  pool.add(c);
  pool.remove(c);
  pool.run(10);
  EXPECT_EQ(log.attached, 1);
  EXPECT_EQ(log.destroyed, 1);
  EXPECT_EQ(pool.connectionCount(), 0);
}

TEST_F(SocketPoolTest, RemovalIsIdempotentAcrossSlices) {
  Log log, other;
  SocketPool pool{testsupport::protocols()};
  auto* c = new Probe(&log);
  auto* keep = new Probe(&other);
  pool.add(c);
  pool.add(keep);
  pool.run(10);
  // Both removes are queued in one slice, and the connection is destroyed once.
  pool.remove(c);
  pool.remove(c);
  pool.run(10);
  EXPECT_EQ(log.destroyed, 1);
  // A stale pointer queued again in a later slice matches nothing.
  pool.remove(c);
  pool.run(10);
  EXPECT_EQ(log.destroyed, 1);
  EXPECT_EQ(other.destroyed, 0);
  EXPECT_EQ(pool.connectionCount(), 1);
}

// The newcomer's hook runs while the pool applies additions. It queues the live connection both to
// be added and to be removed. The pool must destroy it and never attach the freed pointer in a
// later slice.
TEST_F(SocketPoolTest, LiveConnectionQueuedAgainAndRemovedIsNeverAttachedAfterDestruction) {
  Log old, fresh;
  SocketPool pool{testsupport::protocols()};
  auto* live = new Probe(&old);
  pool.add(live);
  pool.run(10);
  // Attached after the additions were applied, the newcomer queues the live one again and
  // removes it within the same end of slice.
  auto* newcomer = new Probe(&fresh);
  newcomer->onAttach = [&] {
    pool.add(live);
    pool.remove(live);
  };
  pool.add(newcomer);
  pool.run(10);
  EXPECT_EQ(old.destroyed, 1);
  pool.run(10);
  EXPECT_EQ(old.attached, 1);
  EXPECT_EQ(pool.connectionCount(), 1);
}

TEST_F(SocketPoolTest, ActiveSliceResetsBudgetsAndServesOnlyAttachedConnections) {
  Log withSocket, without;
  SocketPool pool{testsupport::protocols()};
  pool.add(new Probe(&withSocket));
  auto* late = new Probe(&without, "none", false);
  pool.add(late);
  pool.run(10);  // attaches
  // A socket that comes after the connection went live is not in the pool's set: still not served.
  late->giveSocket();
  // A stale value. The active slice is expected to reset it to kUnlimitedBudget before serving,
  // which the probe then records.
  receiveBudget = 5;
  EXPECT_TRUE(pool.run(10));
  EXPECT_EQ(withSocket.budgetSeen, kUnlimitedBudget);
  EXPECT_EQ(without.served, 0);
  // Attach failed for the socketless connection, yet the pool still counts it: connectionCount is
  // 2.
  EXPECT_EQ(without.attached, 0);
  EXPECT_EQ(pool.connectionCount(), 2);
}

// One probe is live and one is only queued, since no slice ran after the second add. The pool's
// destructor must destroy both.
TEST_F(SocketPoolTest, DestroyingThePoolDestroysLiveAndQueuedConnections) {
  Log live, queued;
  {
    SocketPool pool{testsupport::protocols()};
    pool.add(new Probe(&live));
    pool.run(10);
    pool.add(new Probe(&queued));
  }
  EXPECT_EQ(live.destroyed, 1);
  EXPECT_EQ(queued.destroyed, 1);
}

TEST_F(SocketPoolTest, PrintNumbersLiveConnections) {
  Log log;
  SocketPool pool{testsupport::protocols()};
  for (const char* name : {"a", "b", "c"}) pool.add(new Probe(&log, name));
  pool.run(10);
  // Captures the lines that print emits. Numbering starts at 1, in the order the connections were
  // added.
  testsupport::RecordingGateway gateway;
  pool.print();
  EXPECT_EQ(gateway.lines(), (std::vector<std::string>{"(1) a", "(2) b", "(3) c"}));
}

TEST_F(SocketPoolTest, TaskThreadReportsThePoolsCount) {
  Log log;
  SocketPool pool{testsupport::protocols()};
  TaskThread thread;
  EXPECT_EQ(thread.connectionCount(), 0);
  thread.setSocketPool(&pool);
  pool.add(new Probe(&log));
  // The count includes a connection that is only queued, since no slice has run.
  EXPECT_EQ(thread.connectionCount(), 1);
  thread.setSocketPool(nullptr);
  EXPECT_EQ(thread.connectionCount(), 0);
}

// With no protocol installed, construction throws i4_err with this message. The saved protocol is
// reinstalled afterwards so later tests keep theirs.
TEST(SocketPoolWithoutProtocol, ConstructionThrows) {
  i4_protocol* saved = testsupport::protocols().get();
  testsupport::protocols().install(nullptr);
  try {
    SocketPool pool{testsupport::protocols()};
    ADD_FAILURE() << "no error";
  } catch (const i4_err& e) {
    EXPECT_STREQ(e.message(), "SocketPool :prot null");
  }
  testsupport::protocols().install(saved);
}

// Lets a test add to the byte counters directly, without a socket.
class Meter : public ClockedConnection {
 public:
  bool doTask() override { return false; }
  void moved(int sent, int received) {
    bytesSent_ += sent;
    bytesReceived_ += received;
  }
};

// Rates are bytes per millisecond, and the average is the sum of an eight-slot ring divided by 8.
// Ticks of 400 and 600 reach exactly 1000 ms and take no sample, so the total stays 0. One tick of
// 1001 ms with 1001 bytes gives 1.0, averaging 0.125. In the third case the first 1000 ms takes no
// sample; at 2000 ms, 8000 bytes give 4.0, averaging 0.5.
TEST(ClockedConnection, SamplesOnlyPastOneSecond) {
  struct Case {
    const char* name;
    std::vector<int> ticks;
    int sent;
    float ring0;
    float average;
  };
  const Case cases[] = {
      {"exactly 1000 ms takes no sample", {400, 600}, 8000, 0.0f, 0.0f},
      {"1001 ms takes one", {1001}, 1001, 1.0f, 0.125f},
      {"8000 bytes in 2000 ms", {1000, 1000}, 8000, 4.0f, 0.5f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Meter m;
    m.moved(c.sent, 0);
    for (int t : c.ticks) m.tick(t);
    EXPECT_FLOAT_EQ(m.getSendRateSample(0), c.ring0);
    EXPECT_FLOAT_EQ(m.getAverageSendRate(), c.average);
    EXPECT_EQ(m.getTotalSent(), c.ring0 > 0 ? c.sent : 0);
  }
}

// Each of the ten samples is 2002 / 1001 = 2.0. Once eight slots are full, the average reaches
// 2.0. The total is 10 × 2002 = 20020.
TEST(ClockedConnection, AverageRampsOverEightSamples) {
  Meter m;
  for (int i = 0; i < 10; ++i) {
    m.moved(0, 2002);
    m.tick(1001);
  }
  EXPECT_FLOAT_EQ(m.getAverageReceiveRate(), 2.0f);
  EXPECT_EQ(m.getTotalReceived(), 20020);
}

}  // namespace
