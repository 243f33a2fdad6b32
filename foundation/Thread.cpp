#include "foundation/Thread.h"

namespace {
// The Thread whose body runs on this platform thread, to recognise stop() called from inside it
// (from run() or onFinished()). Only compared, never followed.
thread_local const Thread* tRunning = nullptr;
}  // namespace

void Thread::start() {
  // Made first, so that running out of memory cannot leave the state running without a thread.
  auto pass = std::make_shared<Pass>();
  int32_t expected = kStopped;
  if (!state_.compare_exchange_strong(expected, kRunning)) return;
  stopRequested_.store(false);
  pass_ = pass;
  int result = i4_start_thread(&Thread::threadMain, kStackSize, this);
  if (result != 0) {
    // No thread will ever run the loop: a thread that never started must not count as running,
    // or stop() would wait for ever.
    state_.store(kStopped);
    pass->done.store(true);
  }
  // On success the handle is 0 (the platform's only success value), which handle_ already holds;
  // nothing here touches the object, which a thread ending itself may already have deleted.
}

void Thread::stop() {
  if (state_.load() != kStopped) {
    stopRequested_.store(true);
    int32_t expected = kRunning;
    state_.compare_exchange_strong(expected, kStopAsked);
  }
  // On the thread itself waiting would never end: only ask.
  if (tRunning == this) return;
  std::shared_ptr<Pass> pass = pass_;
  if (!pass) return;
  while (!pass->done.load()) i4_milli_sleep(kStopPollMs);
}

bool Thread::isCurrent() const {
  return tRunning == this;
}

void Thread::setPriority(int level) {
  i4_set_thread_priority(static_cast<i4_thread_id>(handle_), level);
}

void Thread::threadMain(void* argument) {
  Thread* self = static_cast<Thread*>(argument);
  std::shared_ptr<Pass> pass = self->pass_;
  tRunning = self;
  while (self->state_.load() == kRunning) self->run();
  // Read before the state says stopped: a stop() that comes later waits for onFinished() instead.
  bool stoppedByOwner = self->stopRequested_.load();
  self->state_.store(kStopped);
  if (!stoppedByOwner) self->onFinished();
  tRunning = nullptr;
  // From here the object may be gone (deleted in onFinished, or by an owner whose stop() returns).
  pass->done.store(true);
}
