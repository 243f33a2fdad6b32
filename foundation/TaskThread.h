#pragma once
// The thread on which the network and all of the application logic run: each pass gives every
// task one slice, in the order the tasks were added, with the milliseconds since the previous pass.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "foundation/LL.h"
#include "foundation/Thread.h"
#include "foundation/TimeSliceTask.h"
#include "foundation/WakeSignal.h"
#include "v4oru/threads/threads.h"

// What the task thread reports as the system's connection count: the core's socket pool, which
// sits above the task thread.
class ConnectionCounter {
 public:
  virtual ~ConnectionCounter() = default;
  virtual int connectionCount() const = 0;
};

// What the task thread waits in when a pass found no work: the core's socket pool, whose one poll
// over its sockets also watches the thread's wake descriptor.
class IdleWait {
 public:
  virtual ~IdleWait() = default;
  // Returns after at most ms, or sooner once a socket has work or wakeDescriptor is readable.
  virtual void waitIdle(int ms, int wakeDescriptor) = 0;
};

class TaskThread : public Thread {
 public:
  // The longest pause of a pass in which no task did work; a wake, or a socket of the idle wait
  // with work, ends it sooner.
  static constexpr int kIdleSleepMs = 30;

  TaskThread();
  // Stops the loop first, so that a pass never walks a destroyed task list.
  ~TaskThread() override;

  // Appends the task unless it is already there and wakes the thread. Safe while the thread runs;
  // a task added during a pass may get its first slice in that same pass. The list does not own the
  // tasks, which must outlive the thread's passes.
  void addTask(TimeSliceTask* task);
  void start() override;
  // One pass.
  void run() override;

  // The live-connection count of the core's socket pool (0 without one). The core sets the pool at
  // start and clears it before deleting it.
  int connectionCount() const {
    const ConnectionCounter* pool = socketPool_.load();
    return pool ? pool->connectionCount() : 0;
  }
  void setSocketPool(const ConnectionCounter* pool) { socketPool_.store(pool); }
  // Where an idle pass waits (null: the wake descriptor alone). Set and cleared like the pool,
  // while the thread does not run.
  void setIdleWait(IdleWait* wait) { idleWait_.store(wait); }

  // Any thread: ends the current or next idle wait, so what was just handed to a task is served
  // without waiting out the pause.
  void wake() { wake_.notify(); }
  WakeSignal& wakeSignal() { return wake_; }

 private:
  // The idle pause: the pool's poll with the wake descriptor, or the wake descriptor alone.
  void waitIdle();
  i4_mutex taskLock_;
  LL tasks_;
  // Monotonic, so the elapsed figure is never negative.
  std::chrono::steady_clock::time_point previousPass_;
  std::atomic<const ConnectionCounter*> socketPool_{nullptr};
  std::atomic<IdleWait*> idleWait_{nullptr};
  WakeSignal wake_;
};

// Which thread is the task thread is decided by identity alone: a task thread's own platform
// thread while it runs a pass, or a thread that stands in for it explicitly through a
// TaskThreadScope (a test that drives tasks by hand, the main thread once the task thread has
// stopped). Any other thread is not the task thread, whether or not a pass is running. Scopes
// may overlap in any order; each must end on the thread that made it.
class TaskThreadScope {
 public:
  TaskThreadScope();
  ~TaskThreadScope();
  TaskThreadScope(const TaskThreadScope&) = delete;
  TaskThreadScope& operator=(const TaskThreadScope&) = delete;

 private:
  std::thread::id owner_;
};

// True on the task thread (see TaskThreadScope).
bool onTaskThread();

// Debug builds: aborts with the caller's location when the caller is not the task thread. Placed
// at the entry of every function that must run on the task thread. Release builds check nothing.
// assertNotTaskThread, the converse, guards work too slow for the task thread (reading and hashing
// a whole part), which other threads do and hand back.
#ifdef NDEBUG
inline void assertTaskThread() {}
inline void assertNotTaskThread() {}
#else
// The defaults name the caller (compiler built-ins, which every compiler of the build has).
void assertTaskThread(const char* file = __builtin_FILE(), int line = __builtin_LINE(),
                      const char* function = __builtin_FUNCTION());
void assertNotTaskThread(const char* file = __builtin_FILE(), int line = __builtin_LINE(),
                         const char* function = __builtin_FUNCTION());
#endif
