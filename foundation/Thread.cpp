#include "foundation/Thread.h"

void Thread::start() {
  int32_t expected = kStopped;
  if (!state_.compare_exchange_strong(expected, kRunning)) return;
  stopRequested_.store(false);
  int result = i4_start_thread(&Thread::threadMain, kStackSize, this);
  if (result != 0) {
    // No thread will ever run the loop: a thread that never started must not count as running,
    // or stop() would wait for ever.
    state_.store(kStopped);
    return;
  }
  handle_ = result;
}

void Thread::stop() {
  if (state_.load() == kStopped) return;
  stopRequested_.store(true);
  int32_t expected = kRunning;
  state_.compare_exchange_strong(expected, kStopAsked);
  if (runner_.load() == i4_thread_self()) return;
  while (state_.load() != kStopped) i4_milli_sleep(kStopPollMs);
}

void Thread::setPriority(int level) {
  i4_set_thread_priority(static_cast<i4_thread_id>(handle_), level);
}

void Thread::threadMain(void* argument) {
  Thread* self = static_cast<Thread*>(argument);
  self->runner_.store(i4_thread_self());
  while (self->state_.load() == kRunning) self->run();
  // Read before the state says stopped: from then on the owner may destroy the object.
  bool stoppedByOwner = self->stopRequested_.load();
  self->runner_.store(i4_thread_id{});
  self->state_.store(kStopped);
  if (!stoppedByOwner) self->onFinished();
}
