// The wake descriptor that ends the task thread's idle wait: readable after a notify (an added
// task, a wake from another thread), drained by the next pass, and polled with the pool's sockets.
#include "foundation/WakeSignal.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <functional>
#include <memory>
#include <thread>

#include "foundation/SocketPool.h"
#include "foundation/TCPConnection.h"
#include "foundation/TaskThread.h"
#include "support/loopback.h"
#include "support/pool_helpers.h"
#include "v4oru/network/socket.h"

namespace {

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

// Does no work; optionally wakes its thread during its slice, as a handler that hands work on.
class WakingTask : public TimeSliceTask {
 public:
  explicit WakingTask(TaskThread* thread = nullptr) : thread_(thread) {}
  bool run(int32_t) override {
    if (thread_) thread_->wake();
    return false;
  }

 private:
  TaskThread* thread_;
};

TEST(WakeSignal, ReadableAfterNotifiesFromAnyThreadAndEmptyAfterOneDrain) {
  WakeSignal signal;
  ASSERT_GE(signal.descriptor(), 0);
  EXPECT_FALSE(readable(signal.descriptor()));
  signal.notify();
  std::thread other([&] {
    for (int i = 0; i < 1000; ++i) signal.notify();
  });
  other.join();
  EXPECT_TRUE(readable(signal.descriptor()));
  signal.drain();
  EXPECT_FALSE(readable(signal.descriptor()));
  // A drain must not leave the signal thinking a wake is still pending.
  signal.notify();
  EXPECT_TRUE(readable(signal.descriptor()));
  signal.drain();
  EXPECT_FALSE(readable(signal.descriptor()));
}

TEST(WakeSignal, AnAddedTaskWakesTheThreadAndItsPassTakesTheWake) {
  TaskThread thread;
  int fd = thread.wakeSignal().descriptor();
  WakingTask quiet;
  thread.addTask(&quiet);
  EXPECT_TRUE(readable(fd));
  thread.run();  // the pass sees the new task itself: its idle wait runs its full time
  EXPECT_FALSE(readable(fd));
}

TEST(WakeSignal, AWakeDuringAPassIsLeftForTheIdleWaitAndTheNextPass) {
  TaskThread thread;
  int fd = thread.wakeSignal().descriptor();
  WakingTask waking(&thread);
  thread.addTask(&waking);
  thread.run();
  // Still readable after the idle wait, so that wait ended on it; the next pass drains first.
  EXPECT_TRUE(readable(fd));
}

class WakeWithPool : public ::testing::Test {
 protected:
  void SetUp() override { testsupport::installPlainProtocol(); }
  TaskThreadScope taskThread_;
};

TEST_F(WakeWithPool, TheIdleWaitPollsTheWakeDescriptorWithTheSockets) {
  SocketPool pool{testsupport::protocols()};
  WakeSignal signal;
  linux_event_set* set = pool.getSocketSet();
  EXPECT_FALSE(set->contains_plain(signal.descriptor()));
  signal.notify();
  pool.waitIdle(TaskThread::kIdleSleepMs, signal.descriptor());
  EXPECT_TRUE(set->contains_plain(signal.descriptor()));
  EXPECT_TRUE(set->plain_ready(signal.descriptor()));
  // Joined once, however often the pool waits; reported afresh by each wait.
  pool.waitIdle(0, signal.descriptor());
  EXPECT_TRUE(set->plain_ready(signal.descriptor()));
  signal.drain();
  pool.waitIdle(0, signal.descriptor());
  EXPECT_FALSE(set->plain_ready(signal.descriptor()));
  EXPECT_EQ(set->count(), 0);
}

// What another thread hands the pool (a connect thread's new connection or failure, a removal, a
// close or a packet for a live connection) must end the task thread's idle wait: the pool's changes
// and the connection's work are only done in a pass, which would otherwise wait out its pause.
TEST_F(WakeWithPool, WorkHandedToThePoolFromAnotherThreadWakesTheTaskThread) {
  int writer = -1, reader = -1;
  ASSERT_TRUE(testsupport::loopbackSocketPair(&writer, &reader));
  SocketPool pool{testsupport::protocols()};
  WakeSignal signal;
  pool.setWakeSignal(&signal);
  // A live connection on one end of the pair; the far end stays open, so it has nothing to do.
  auto* live = new TCPConnection(new i4_tcpip_sock(reader, I4_SOCKET_STREAM));
  pool.add(live);
  pool.applyChanges();
  signal.drain();
  struct Case {
    const char* name;
    std::function<void()> fromOtherThread;
  };
  const Case cases[] = {
      {"a connection added", [&] { pool.add(new TCPConnection(0x0100007F, 1)); }},
      {"a connect that failed", [&] { pool.connectFailed(new TCPConnection(0x0100007F, 1)); }},
      {"a packet queued", [&] { live->sendPacket(std::make_unique<TCPPacket>(1)); }},
      {"a close asked for", [&] { live->disconnect(); }},
      {"a removal", [&] { pool.remove(live); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(readable(signal.descriptor()));
    std::thread other(c.fromOtherThread);
    other.join();
    EXPECT_TRUE(readable(signal.descriptor()));
    signal.drain();
  }
  // On the task thread itself the pass that queued the work applies it: no wake is written.
  pool.add(new TCPConnection(0x0100007F, 2));
  EXPECT_FALSE(readable(signal.descriptor()));
  pool.applyChanges();
  ::close(writer);
}

}  // namespace
