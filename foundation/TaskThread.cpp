#include "foundation/TaskThread.h"

#include <poll.h>

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <thread>

namespace {

// How many TaskThreadScopes this platform thread holds: it is the task thread while any does.
thread_local int tTaskThreadScopes = 0;

}  // namespace

TaskThreadScope::TaskThreadScope() : owner_(std::this_thread::get_id()) {
  ++tTaskThreadScopes;
}

TaskThreadScope::~TaskThreadScope() {
  // A scope marks the thread that made it; ending it elsewhere would mark the wrong thread.
  if (owner_ != std::this_thread::get_id()) {
    std::fprintf(stderr, "a TaskThreadScope must end on the thread that made it\n");
    std::abort();
  }
  --tTaskThreadScopes;
}

bool onTaskThread() {
  return tTaskThreadScopes > 0;
}

#ifndef NDEBUG
void assertTaskThread(const char* file, int line, const char* function) {
  if (onTaskThread()) return;
  std::fprintf(stderr, "%s:%d: %s must run on the task thread\n", file, line, function);
  std::abort();
}

void assertNotTaskThread(const char* file, int line, const char* function) {
  if (!onTaskThread()) return;
  std::fprintf(stderr, "%s:%d: %s must not run on the task thread\n", file, line, function);
  std::abort();
}
#endif

TaskThread::TaskThread() : previousPass_(std::chrono::steady_clock::now()) {}

TaskThread::~TaskThread() {
  stop();
}

void TaskThread::addTask(TimeSliceTask* task) {
  {
    ScopedLock hold(&taskLock_);
    tasks_.addUnique(task);
  }
  wake_.notify();
}

void TaskThread::start() {
  if (state() != kStopped) return;
  previousPass_ = std::chrono::steady_clock::now();
  Thread::start();
}

void TaskThread::run() {
  TaskThreadScope pass;
  using std::chrono::milliseconds;
  auto now = std::chrono::steady_clock::now();
  auto span = std::chrono::duration_cast<milliseconds>(now - previousPass_).count();
  int32_t elapsed;
  if (span < 0) {
    elapsed = 0;
    previousPass_ = now;
  } else if (span > std::numeric_limits<int32_t>::max()) {
    elapsed = std::numeric_limits<int32_t>::max();
    previousPass_ = now;
  } else {
    elapsed = static_cast<int32_t>(span);
    // The sub-millisecond rest carries into the next pass, so the figures add up to real time.
    previousPass_ += milliseconds(elapsed);
  }

  // What was announced until now is seen by this pass's tasks; only a later wake ends its wait.
  wake_.drain();
  bool worked = false;
  LLNode* cursor = nullptr;
  for (;;) {
    // One step at a time under the lock: addTask may append meanwhile, and cells are never freed
    // while the thread runs, so the walk holds the lock only between slices, not during them.
    void* task;
    {
      ScopedLock hold(&taskLock_);
      task = LL::next(&tasks_, cursor);
    }
    if (!task) break;
    if (static_cast<TimeSliceTask*>(task)->run(elapsed)) worked = true;
  }
  if (!worked) waitIdle();
}

void TaskThread::waitIdle() {
  if (IdleWait* wait = idleWait_.load()) {
    wait->waitIdle(kIdleSleepMs, wake_.descriptor());
    return;
  }
  if (wake_.descriptor() < 0) {
    i4_milli_sleep(kIdleSleepMs);
    return;
  }
  pollfd wake{wake_.descriptor(), POLLIN, 0};
  poll(&wake, 1, kIdleSleepMs);
}
