#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <new>

#include "v4oru/error/error.h"
#include "v4oru/main/main.h"
#include "v4oru/threads/threads.h"

namespace {

// Threads whose function has not returned; read without a lock by i4_wait_threads.
std::atomic<int32_t> g_live_threads{0};
i4_thread_id g_main_thread = pthread_self();

// What a new thread needs; it owns this record and frees it once it has copied it.
struct StartRecord {
  i4_thread_func_type fn;
  void* argument;
};

// Exits without running static destructors: other threads may still be using the objects they
// would destroy. Console output is written unbuffered, so nothing of ours is lost. No stdio flush
// either: it takes every stream's lock, and the main thread holds standard input's while it waits
// for a line, so the process would hang instead of ending.
[[noreturn]] void exitFromThread(int status) {
  _exit(status);
}

// Prints the thread's last words; a failure while printing must not keep the process alive.
void printLastWords(const char* format, const char* text) {
  try {
    i4_printf(format, text);
  } catch (...) {
  }
}

}  // namespace

int i4_start_thread(i4_thread_func_type fn, int /*stack_size*/, void* argument) {
  g_live_threads.fetch_add(1);
  // The start function travels with the thread in its own record, so no hand-off slot (and no
  // lock held across threads) is needed.
  StartRecord* record = new (std::nothrow) StartRecord{fn, argument};
  if (!record) {
    g_live_threads.fetch_sub(1);
    i4_printf("pthread_create error %d\n", ENOMEM);
    return -1;
  }
  pthread_attr_t attributes;
  bool have_attributes = pthread_attr_init(&attributes) == 0;
  if (have_attributes) {
    int rc = pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    if (rc != 0) i4_printf("pthread_attr_setdetachstate error %d\n", rc);
  }
  // Only the main thread, which reads the console, takes the signals that stop the client: in any
  // other thread they would only cut a system call short. The new thread inherits the mask.
  sigset_t stop, saved;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop, &saved);
  pthread_t thread;
  int rc = pthread_create(&thread, have_attributes ? &attributes : nullptr, i4_thread_trampoline,
                          record);
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  if (have_attributes) pthread_attr_destroy(&attributes);
  if (rc != 0) {
    delete record;
    g_live_threads.fetch_sub(1);
    i4_printf("pthread_create error %d\n", rc);
    return -1;
  }
  if (!have_attributes) pthread_detach(thread);
  return 0;
}

void* i4_thread_trampoline(void* argument) {
  StartRecord record = *static_cast<StartRecord*>(argument);
  delete static_cast<StartRecord*>(argument);
  try {
    record.fn(record.argument);
  } catch (const i4_err& e) {
    printLastWords("Thread error : %s\n", e.message());
    exitFromThread(1);
  } catch (...) {
    printLastWords("%s", "Thread unkown error\n");
    exitFromThread(1);
  }
  g_live_threads.fetch_sub(1);
  return nullptr;
}

namespace {

void sleepFor(timespec request) {
  timespec remaining;
  while (nanosleep(&request, &remaining) != 0 && errno == EINTR) request = remaining;
}

}  // namespace

void i4_sleep(int seconds) {
  if (seconds > 0) sleepFor(timespec{seconds, 0});
}

void i4_milli_sleep(int milliseconds) {
  if (milliseconds > 0) sleepFor(timespec{milliseconds / 1000, (milliseconds % 1000) * 1000000L});
}

void i4_yield() {
  sched_yield();
}

i4_thread_id i4_thread_self() {
  return pthread_self();
}
i4_thread_id i4_main_thread() {
  return g_main_thread;
}
void i4_set_main_thread() {
  g_main_thread = pthread_self();
}

bool i4_set_thread_priority(i4_thread_id, int) {
  return true;
}

void i4_wait_threads() {
  while (g_live_threads.load() > 0) i4_yield();
}

int32_t i4_live_thread_count() {
  return g_live_threads.load();
}

void i4_suspend_thread(i4_thread_id) {
  i4_error_at("../../v4oru/threads/linux/linux_threads", 235)("implemenet_me");
}
void i4_resume_thread(i4_thread_id) {
  i4_error_at("../../v4oru/threads/linux/linux_threads", 240)("implemenet_me");
}
void i4_kill_thread(i4_thread_id) {
  i4_error_at("../../v4oru/threads/linux/linux_threads", 260)("implemenet_me");
}
int i4_get_thread_priority(i4_thread_id) {
  return 0;
}
int i4_thread_stack_size() {
  return 0;
}

i4_tls_key i4_tls_create() {
  i4_tls_key key{};
  pthread_key_create(&key, nullptr);
  return key;
}
void i4_tls_set(i4_tls_key key, void* value) {
  pthread_setspecific(key, value);
}
void* i4_tls_get(i4_tls_key key) {
  return pthread_getspecific(key);
}
void i4_tls_delete(i4_tls_key key) {
  pthread_key_delete(key);
}

i4_mutex::i4_mutex() {
  pthread_mutex_init(&mutex_, nullptr);
}
i4_mutex::~i4_mutex() {
  pthread_mutex_destroy(&mutex_);
}
void i4_mutex::lock() {
  pthread_mutex_lock(&mutex_);
}
void i4_mutex::unlock() {
  pthread_mutex_unlock(&mutex_);
}

i4_semaphore::i4_semaphore() {
  pthread_condattr_t attributes;
  pthread_condattr_init(&attributes);
  pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
  pthread_cond_init(&cond_, &attributes);
  pthread_condattr_destroy(&attributes);
}

i4_semaphore::~i4_semaphore() {
  pthread_cond_destroy(&cond_);
}

bool i4_semaphore::wait(int32_t ms) {
  ScopedLock hold(&mutex_);
  if (pending_ > 0) {
    --pending_;
    return true;
  }
  ++waiting_;
  timespec deadline{};
  if (ms != 0) {
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    int64_t wait_ms = ms < 0 ? 0 : ms;
    deadline.tv_sec += static_cast<time_t>(wait_ms / 1000);
    deadline.tv_nsec += static_cast<long>((wait_ms % 1000) * 1000000L);
    if (deadline.tv_nsec >= 1000000000L) {
      deadline.tv_sec += 1;
      deadline.tv_nsec -= 1000000000L;
    }
  }
  // A signal that claimed a waiter leaves a grant; whichever waiter finds it takes it. Waking
  // without a grant (spuriously, or because another waiter took it first) means waiting on.
  while (granted_ == 0) {
    if (ms == 0) {
      pthread_cond_wait(&cond_, &mutex_.mutex_);
    } else if (pthread_cond_timedwait(&cond_, &mutex_.mutex_, &deadline) == ETIMEDOUT &&
               granted_ == 0) {
      --waiting_;
      return false;
    }
  }
  --granted_;
  return true;
}

void i4_semaphore::signal() {
  ScopedLock hold(&mutex_);
  if (waiting_ > 0) {
    --waiting_;
    ++granted_;
    // Woken while the mutex is held: a waiter that takes the grant may delete the semaphore (a
    // download released and then removed), which must not happen before this call is done with it.
    pthread_cond_signal(&cond_);
  } else {
    ++pending_;
  }
}
