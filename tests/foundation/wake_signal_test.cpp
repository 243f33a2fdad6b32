// The wake descriptor that ends the task thread's idle wait: readable after a notify (an added
// task, a wake from another thread), drained by the next pass, and polled with the pool's sockets.
#include "foundation/WakeSignal.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <thread>

#include "foundation/SocketPool.h"
#include "foundation/TaskThread.h"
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
  SocketPool pool;
  WakeSignal signal;
  auto* set = dynamic_cast<linux_socket_set*>(pool.getSocketSet());
  ASSERT_NE(set, nullptr);
  EXPECT_FALSE(set->contains(signal.descriptor()));
  signal.notify();
  pool.waitIdle(TaskThread::kIdleSleepMs, signal.descriptor());
  EXPECT_TRUE(set->contains(signal.descriptor()));
  EXPECT_EQ(set->events(signal.descriptor()), POLLIN);
  EXPECT_EQ(set->reported(signal.descriptor()) & POLLIN, POLLIN);
  // Joined once, however often the pool waits.
  int entries = set->count();
  pool.waitIdle(0, signal.descriptor());
  EXPECT_EQ(set->count(), entries);
}

}  // namespace
