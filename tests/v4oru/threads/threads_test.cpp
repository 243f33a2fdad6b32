#include "v4oru/threads/threads.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/temp_dir.h"
#include "v4oru/error/error.h"
#include "v4oru/main/main.h"

namespace {

using Clock = std::chrono::steady_clock;

long elapsedMs(Clock::time_point since) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

TEST(Semaphore, PendingSignalsAreTakenAtOnceThenWaitTimesOut) {
  i4_semaphore s;
  s.signal();
  s.signal();
  EXPECT_TRUE(s.wait(0));
  EXPECT_TRUE(s.wait(1000));  // taken, not timed out

  // The timed wait ends on its own: only a wait still going after a long while gets a signal,
  // and would then report it.
  std::atomic<bool> returned{false};
  std::thread rescue([&] {
    if (!testsupport::waitFor([&] { return returned.load(); }, std::chrono::milliseconds(3000))) {
      s.signal();
    }
  });
  auto start = Clock::now();
  EXPECT_FALSE(s.wait(30));
  EXPECT_GE(elapsedMs(start), 29);
  returned = true;
  rescue.join();

  // A timed-out wait leaves nothing behind: one signal lets exactly one wait through.
  s.signal();
  EXPECT_TRUE(s.wait(1));
  EXPECT_FALSE(s.wait(1));
}

TEST(Semaphore, WaitForEverBlocksUntilSignalled) {
  i4_semaphore s;
  std::atomic<bool> passed{false};
  std::thread waiter([&] {
    EXPECT_TRUE(s.wait(0));
    passed = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(passed.load());
  s.signal();
  EXPECT_TRUE(testsupport::waitFor([&] { return passed.load(); }));
  waiter.join();
}

TEST(Semaphore, UsedAsLockKeepsCriticalSectionExclusive) {
  i4_semaphore lock;
  lock.signal();
  int counter = 0;  // guarded by the semaphore only: TSan sees any overlap
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // Mix waits for ever with short tries, as downloads do.
        if (lock.wait((t % 2 == 0) ? 0 : 1)) {
          ++counter;
          lock.signal();
        } else {
          --i;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 6 * 2000);
  EXPECT_TRUE(lock.wait(1));
  EXPECT_FALSE(lock.wait(1));
}

// Producers signal while consumers wait with time-outs that race the signals; every signal must
// be taken exactly once.
TEST(Semaphore, NoSignalLostOrCountedTwiceUnderTimeOutRaces) {
  i4_semaphore s;
  constexpr int kProducers = 4;
  constexpr int kSignalsEach = 2000;
  std::atomic<int> taken{0};
  std::atomic<bool> producing{true};
  std::vector<std::thread> consumers;
  for (int c = 0; c < 8; ++c) {
    consumers.emplace_back([&] {
      // After the producers stop, keep taking until every signal is in or none came for 1 s.
      auto last_taken = Clock::now();
      while (producing.load() || (taken.load() < kProducers * kSignalsEach &&
                                  Clock::now() - last_taken < std::chrono::seconds(1))) {
        if (s.wait(1)) {
          taken.fetch_add(1);
          last_taken = Clock::now();
        }
      }
    });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&] {
      // Signals spaced around the waiters' 1 ms time-outs, so time-outs and signals meet.
      for (int i = 0; i < kSignalsEach; ++i) {
        s.signal();
        if (i % 4 == 0)
          std::this_thread::sleep_for(std::chrono::microseconds(200 + (i * 37) % 900));
      }
    });
  }
  for (auto& t : producers) t.join();
  producing = false;
  for (auto& t : consumers) t.join();
  EXPECT_EQ(taken.load(), kProducers * kSignalsEach);
  EXPECT_FALSE(s.wait(5));

  // The counts came out straight: a waiter for ever is woken by the next signal.
  std::atomic<bool> woken{false};
  std::thread late([&] {
    s.wait(0);
    woken = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  s.signal();
  EXPECT_TRUE(testsupport::waitFor([&] { return woken.load(); }, std::chrono::milliseconds(2000)));
  if (!woken.load()) s.signal();  // release it so the test can end
  late.join();
}

struct StartCase {
  std::atomic<int>* slot;
  int value;
};

void storeValue(void* argument) {
  auto* c = static_cast<StartCase*>(argument);
  c->slot->store(c->value);
}

TEST(StartThread, EachThreadRunsItsOwnFunctionWithItsOwnArgument) {
  std::atomic<int> a{0}, b{0};
  StartCase first{&a, 11};
  StartCase second{&b, 22};
  EXPECT_EQ(i4_start_thread(storeValue, 51200, &first), 0);
  EXPECT_EQ(i4_start_thread(storeValue, 51200, &second), 0);
  EXPECT_TRUE(testsupport::waitFor([&] { return a.load() == 11 && b.load() == 22; }));
  EXPECT_TRUE(testsupport::waitFor([] { return i4_live_thread_count() == 0; }));
  i4_wait_threads();
}

void throwPlatformError(void*) {
  throw i4_err("x");
}
void throwOtherError(void*) {
  throw 42;
}

TEST(StartThread, EscapedErrorEndsProcessWithStatusOne) {
  struct Case {
    const char* name;
    i4_thread_func_type fn;
    const char* output;
  } cases[] = {
      {"platform error", throwPlatformError, "Thread error : x\n"},
      {"other exception", throwOtherError, "Thread unkown error\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = testsupport::runInChild([&] {
      i4_start_thread(c.fn, 51200, nullptr);
      for (;;) i4_milli_sleep(100);  // the thread ends the process
      return 0;
    });
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.output, c.output);
  }
}

void throwAfterAWhile(void*) {
  i4_milli_sleep(100);
  throw i4_err("late");
}

// The main thread sits in a read of standard input (the prompt) when another thread fails: the
// process must still end, not hang on the input stream's lock.
TEST(StartThread, EscapedErrorEndsProcessWhileMainThreadReadsInput) {
  auto result = testsupport::runInChild(
      [] {
        int idle[2];
        if (pipe(idle) != 0) return 10;
        dup2(idle[0], 0);  // input that never comes, the write end kept open
        i4_start_thread(throwAfterAWhile, 51200, nullptr);
        char line[64];
        i4_stdin_getline(line, sizeof line);
        return 11;
      },
      "", 5);
  EXPECT_TRUE(result.exited) << "the process hung and was killed";
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.output, "Thread error : late\n");
}

// Sanitizer runtimes reserve far more address space than any limit that would stop a thread.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

TEST(StartThread, FailedCreationIsReportedAndNotCountedAsRunning) {
  if (kSanitized) GTEST_SKIP() << "address-space limits do not apply under a sanitizer";
  auto result = testsupport::runInChild([] {
    // Stacks of threads that ended earlier in this process are cached and reused without new
    // address space; blocked threads hold on to them while the limit is in force.
    i4_semaphore release;
    std::atomic<int> holding{0};
    std::vector<std::thread> holders;
    for (int i = 0; i < 16; ++i) {
      holders.emplace_back([&] {
        holding.fetch_add(1);
        release.wait(0);
      });
    }
    while (holding.load() < 16) i4_yield();
    long pages = 0;
    FILE* statm = std::fopen("/proc/self/statm", "r");
    if (!statm || std::fscanf(statm, "%ld", &pages) != 1) return 10;
    std::fclose(statm);
    rlimit saved{};
    getrlimit(RLIMIT_AS, &saved);
    // Room for small allocations but not for a thread's stack.
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + (1 << 20);
    if (setrlimit(RLIMIT_AS, &tight) != 0) return 11;
    std::atomic<int> ran{0};
    StartCase never{&ran, 1};
    int failed = i4_start_thread(storeValue, 51200, &never);
    setrlimit(RLIMIT_AS, &saved);
    for (size_t i = 0; i < holders.size(); ++i) release.signal();
    for (auto& t : holders) t.join();
    if (failed != -1) return 12;
    if (i4_live_thread_count() != 0) return 13;
    // The next start is not held up by the failed one.
    StartCase later{&ran, 2};
    if (i4_start_thread(storeValue, 51200, &later) != 0) return 14;
    i4_wait_threads();
    return ran.load() == 2 ? 0 : 15;
  });
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.output.rfind("pthread_create error ", 0), 0u) << result.output;
}

TEST(ThreadKeys, ValueIsPerThread) {
  i4_tls_key key = i4_tls_create();
  int mine = 1;
  i4_tls_set(key, &mine);
  void* seen_elsewhere = &mine;
  std::thread other([&] { seen_elsewhere = i4_tls_get(key); });
  other.join();
  EXPECT_EQ(i4_tls_get(key), &mine);
  EXPECT_EQ(seen_elsewhere, nullptr);
  i4_tls_delete(key);
}

TEST(ThreadPlaceholders, ReportNotImplemented) {
  const char* file = nullptr;
  int line = 0;
  try {
    i4_resume_thread(i4_thread_self());
    FAIL() << "no error raised";
  } catch (const i4_err& e) {
    EXPECT_STREQ(e.message(), "implemenet_me");
  }
  i4_get_error_location(&file, &line);
  EXPECT_STREQ(file, "../../v4oru/threads/linux/linux_threads");
  EXPECT_EQ(line, 240);
}

}  // namespace
