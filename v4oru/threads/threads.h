#pragma once
// Threads, the non-recursive mutex and the counting semaphore.
#include <pthread.h>

#include <cstdint>

typedef void (*i4_thread_func_type)(void* argument);
typedef pthread_t i4_thread_id;
typedef pthread_key_t i4_tls_key;

// Starts fn(argument) on a new detached thread (the stack size is accepted and not applied).
// Returns 0 when the thread was created; when creation fails it prints "pthread_create error %d\n"
// and returns -1, and fn never runs. An i4_err that escapes fn prints "Thread error : %s\n" and
// ends the process with status 1; any other exception prints "Thread unkown error\n", status 1.
int i4_start_thread(i4_thread_func_type fn, int stack_size, void* argument);
// The body every started thread runs; the argument is the thread's own start record.
void* i4_thread_trampoline(void* argument);

void i4_sleep(int seconds);
void i4_milli_sleep(int milliseconds);
void i4_yield();
i4_thread_id i4_thread_self();
// The thread that ran the process entry.
i4_thread_id i4_main_thread();
// Records the calling thread as the main thread (the process entry does this).
void i4_set_main_thread();
bool i4_set_thread_priority(i4_thread_id thread, int level);
// Yields until every thread started by i4_start_thread has returned from its function.
void i4_wait_threads();
// Threads started by i4_start_thread whose function has not returned yet.
int32_t i4_live_thread_count();

// Placeholders kept for the interface: the first three report "implemenet_me" through the error
// reporter (so they throw by default), the last two return 0.
void i4_suspend_thread(i4_thread_id thread);
void i4_resume_thread(i4_thread_id thread);
void i4_kill_thread(i4_thread_id thread);
int i4_get_thread_priority(i4_thread_id thread);
int i4_thread_stack_size();

i4_tls_key i4_tls_create();
void i4_tls_set(i4_tls_key key, void* value);
void* i4_tls_get(i4_tls_key key);
void i4_tls_delete(i4_tls_key key);

// A non-recursive mutex: the holder must not lock it again.
class i4_mutex {
 public:
  i4_mutex();
  ~i4_mutex();
  i4_mutex(const i4_mutex&) = delete;
  i4_mutex& operator=(const i4_mutex&) = delete;

  void lock();
  void unlock();

 private:
  friend class i4_semaphore;
  pthread_mutex_t mutex_;
};

// Locks the mutex for the lifetime of the object.
class ScopedLock {
 public:
  explicit ScopedLock(i4_mutex* mutex) : mutex_(mutex) { mutex_->lock(); }
  ~ScopedLock() { mutex_->unlock(); }
  ScopedLock(const ScopedLock&) = delete;
  ScopedLock& operator=(const ScopedLock&) = delete;

 private:
  i4_mutex* mutex_;
};

// A counting semaphore, starting at 0. Constructed and signalled once it serves as a lock that
// any thread may release. Spurious wake-ups never let a waiter through, and a time-out that races
// a signal neither loses the signal nor counts it twice.
class i4_semaphore {
 public:
  i4_semaphore();
  ~i4_semaphore();
  i4_semaphore(const i4_semaphore&) = delete;
  i4_semaphore& operator=(const i4_semaphore&) = delete;

  // True when a signal was taken, false when ms milliseconds passed first; 0 waits for ever.
  // The deadline is on the monotonic clock.
  bool wait(int32_t ms);
  void signal();

 private:
  pthread_cond_t cond_;
  i4_mutex mutex_;
  // Waiters blocked in wait() that no signal has claimed yet.
  int32_t waiting_ = 0;
  // Signals given while nobody waited, not yet taken.
  int32_t pending_ = 0;
  // Signals that claimed a waiter and that no waiter has consumed yet.
  int32_t granted_ = 0;
};
