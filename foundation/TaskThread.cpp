#include "foundation/TaskThread.h"

#include <cstdio>
#include <cstdlib>
#include <limits>

namespace {

// Task threads now inside a pass, and whether this platform thread is one.
std::atomic<int> gTaskPasses{0};
thread_local bool tOnTaskThread = false;

}  // namespace

bool onTaskThread() {
  return tOnTaskThread || gTaskPasses.load() == 0;
}

#ifndef NDEBUG
void assertTaskThread(const char* file, int line, const char* function) {
  if (onTaskThread()) return;
  std::fprintf(stderr, "%s:%d: %s must run on the task thread\n", file, line, function);
  std::abort();
}
#endif

TaskThread::TaskThread() : previousPass_(std::chrono::steady_clock::now()) {}

TaskThread::~TaskThread() {
  stop();
}

void TaskThread::addTask(TimeSliceTask* task) {
  ScopedLock hold(&taskLock_);
  tasks_.addUnique(task);
}

void TaskThread::start() {
  if (state() != kStopped) return;
  previousPass_ = std::chrono::steady_clock::now();
  Thread::start();
}

void TaskThread::run() {
  tOnTaskThread = true;
  gTaskPasses.fetch_add(1);
  struct PassEnd {
    ~PassEnd() { gTaskPasses.fetch_sub(1); }
  } passEnd;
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
  if (!worked) i4_milli_sleep(kIdleSleepMs);
}
