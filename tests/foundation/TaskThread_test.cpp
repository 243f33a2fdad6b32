#include "foundation/TaskThread.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/Thread.h"
#include "support/pausing_task_thread.h"
#include "support/temp_dir.h"
#include "v4oru/threads/threads.h"

namespace {

using testsupport::waitFor;

// Counts its steps; ends its own loop after endAfter steps (0: never).
class CountingThread : public Thread {
 public:
  explicit CountingThread(int endAfter = 0) : endAfter_(endAfter) {}
  ~CountingThread() override { stop(); }
  void run() override {
    int n = ++runs;
    if (stopSelf.load()) stop();
    if (n == endAfter_) setState(kStopAsked);
    i4_milli_sleep(1);
  }
  void onFinished() override { ++finished; }

  std::atomic<int> runs{0};
  std::atomic<int> finished{0};
  std::atomic<bool> stopSelf{false};

 private:
  int endAfter_;
};

TEST(Thread, StartAndStopHandshake) {
  CountingThread t;
  t.stop();  // stopped: returns at once
  EXPECT_EQ(t.state(), Thread::kStopped);

  int liveBefore = i4_live_thread_count();
  t.start();
  EXPECT_EQ(t.state(), Thread::kRunning);
  t.start();  // running: nothing happens
  ASSERT_TRUE(waitFor([&] { return t.runs.load() > 3; }));
  EXPECT_EQ(i4_live_thread_count(), liveBefore + 1);
  t.stop();
  EXPECT_EQ(t.state(), Thread::kStopped);
  int runs = t.runs.load();
  i4_milli_sleep(20);
  EXPECT_EQ(t.runs.load(), runs);
  EXPECT_EQ(t.finished.load(), 0);  // not after stop()

  // A stopped thread starts again.
  t.start();
  ASSERT_TRUE(waitFor([&] { return t.runs.load() > runs; }));
  t.stop();
  EXPECT_EQ(t.finished.load(), 0);
}

TEST(Thread, EndingItselfRunsOnceThenFinishes) {
  CountingThread t(1);
  t.start();
  ASSERT_TRUE(waitFor([&] { return t.finished.load() == 1; }));
  EXPECT_EQ(t.state(), Thread::kStopped);
  i4_milli_sleep(20);
  EXPECT_EQ(t.runs.load(), 1);
  EXPECT_EQ(t.finished.load(), 1);
}

// Ends its loop on the first step; its onFinished() is slow and touches the object at its end.
class SlowFinish : public Thread {
 public:
  void run() override { setState(kStopAsked); }
  void onFinished() override {
    i4_milli_sleep(150);
    finished.store(true);
  }
  std::atomic<bool> finished{false};
};

TEST(Thread, StopWaitsForAnOnFinishedStillRunning) {
  // An owner that stops and then destroys a thread which ended itself (a download's completion
  // thread) must not return while onFinished() still uses the object.
  auto t = std::make_unique<SlowFinish>();
  t->start();
  ASSERT_TRUE(waitFor([&] { return t->state() == Thread::kStopped; }));
  t->stop();
  EXPECT_TRUE(t->finished.load());
  t.reset();

  SlowFinish never;
  never.stop();  // never started: returns at once
}

TEST(Thread, StopFromTheThreadItselfDoesNotHang) {
  CountingThread t;
  t.stopSelf = true;
  t.start();
  ASSERT_TRUE(waitFor([&] { return t.state() == Thread::kStopped; }));
  EXPECT_EQ(t.runs.load(), 1);
  EXPECT_EQ(t.finished.load(), 0);
}

TEST(Thread, FailedStartIsNotRunning) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "limits the address space, which the sanitizers' runtimes need";
#else
  // In a child whose address space has no room for a new thread's stack, start() must leave the
  // thread stopped and stop() must return.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Freed stacks of earlier threads are cached and reused, so start threads until one fails.
    std::vector<CountingThread> threads(64);
    long pages = 0;
    FILE* statm = std::fopen("/proc/self/statm", "r");
    if (!statm || std::fscanf(statm, "%ld", &pages) != 1) _exit(3);
    std::fclose(statm);
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max =
        static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + (1 << 20);
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(4);
    for (CountingThread& t : threads) {
      t.start();
      if (t.state() == Thread::kStopped) {
        t.stop();
        _exit(t.runs.load() == 0 ? 0 : 2);
      }
    }
    _exit(1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
#endif
}

// Records its slices into a shared log; optionally sleeps inside its slice.
class LoggingTask : public TimeSliceTask {
 public:
  struct Slice {
    std::string name;
    int32_t elapsed;
  };
  LoggingTask(std::string name, std::vector<Slice>* log, std::mutex* mutex, int sleepMs = 0,
              bool worked = true)
      : name_(std::move(name)), log_(log), mutex_(mutex), sleepMs_(sleepMs), worked_(worked) {}
  bool run(int32_t elapsedMs) override {
    {
      std::lock_guard<std::mutex> hold(*mutex_);
      log_->push_back({name_, elapsedMs});
    }
    if (sleepMs_ > 0) i4_milli_sleep(sleepMs_);
    ++slices;
    return worked_;
  }
  std::atomic<int> slices{0};

 private:
  std::string name_;
  std::vector<Slice>* log_;
  std::mutex* mutex_;
  int sleepMs_;
  bool worked_;
};

int64_t msSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

TEST(TaskThread, PassGivesEveryTaskTheElapsedTimeInOrder) {
  std::vector<LoggingTask::Slice> log;
  std::mutex mutex;
  LoggingTask a("a", &log, &mutex, 40), b("b", &log, &mutex), c("c", &log, &mutex);
  TaskThread tt;
  tt.addTask(&a);
  tt.addTask(&b);
  tt.addTask(&c);
  tt.addTask(&a);  // already there: no second slice

  // Each pass's figure lies within the time the test saw between the calls of its pass and of the
  // one before.
  auto beforeFirst = std::chrono::steady_clock::now();
  tt.run();  // measures from construction
  log.clear();
  auto beforeSecond = std::chrono::steady_clock::now();
  tt.run();  // includes the 40 ms that a slept in the first pass
  auto afterSecond = std::chrono::steady_clock::now();
  i4_milli_sleep(130);
  tt.run();
  auto afterThird = std::chrono::steady_clock::now();
  auto ms = [](auto span) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(span).count();
  };

  ASSERT_EQ(log.size(), 6u);
  const char* order[] = {"a", "b", "c", "a", "b", "c"};
  for (size_t i = 0; i < log.size(); ++i) EXPECT_EQ(log[i].name, order[i]) << i;
  for (size_t pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    EXPECT_EQ(log[pass * 3].elapsed, log[pass * 3 + 1].elapsed);
    EXPECT_EQ(log[pass * 3].elapsed, log[pass * 3 + 2].elapsed);
  }
  EXPECT_GE(log[0].elapsed, 40);
  EXPECT_LE(log[0].elapsed, ms(afterSecond - beforeFirst));
  EXPECT_GE(log[3].elapsed, 40 + 130);  // the previous pass's own sleep counts too
  EXPECT_LE(log[3].elapsed, ms(afterThird - beforeSecond));
}

TEST(TaskThread, SleepsOnlyWhenNoTaskWorked) {
  std::vector<LoggingTask::Slice> log;
  std::mutex mutex;
  LoggingTask idle("idle", &log, &mutex, 0, false), busy("busy", &log, &mutex, 0, true);

  TaskThread empty;
  auto start = std::chrono::steady_clock::now();
  empty.run();
  EXPECT_GE(msSince(start), TaskThread::kIdleSleepMs);

  TaskThread quiet;
  quiet.addTask(&idle);
  start = std::chrono::steady_clock::now();
  quiet.run();
  EXPECT_GE(msSince(start), TaskThread::kIdleSleepMs);

  // Where the passes wait is seen directly: not at all once a task worked, the pause otherwise.
  struct RecordingWait : IdleWait {
    void waitIdle(int ms, int) override { waits.push_back(ms); }
    std::vector<int> waits;
  } recorded;
  TaskThread working;
  working.setIdleWait(&recorded);
  working.addTask(&idle);
  working.addTask(&busy);
  for (int i = 0; i < 3; ++i) working.run();
  EXPECT_TRUE(recorded.waits.empty());
  working.setIdleWait(nullptr);
  TaskThread quietRecorded;
  quietRecorded.setIdleWait(&recorded);
  quietRecorded.addTask(&idle);
  quietRecorded.run();
  EXPECT_EQ(recorded.waits, std::vector<int>{TaskThread::kIdleSleepMs});
  quietRecorded.setIdleWait(nullptr);
}

TEST(TaskThread, TasksAddedWhileRunningGetSlices) {
  std::vector<LoggingTask::Slice> log;
  std::mutex mutex;
  std::vector<std::unique_ptr<LoggingTask>> tasks;
  for (int i = 0; i < 20; ++i) {
    std::string name = "t";
    name += std::to_string(i);
    tasks.push_back(std::make_unique<LoggingTask>(name, &log, &mutex, 0, i == 0));
  }
  {
    TaskThread tt;
    tt.addTask(tasks[0].get());
    tt.start();
    ASSERT_TRUE(waitFor([&] { return tasks[0]->slices.load() > 0; }));
    for (size_t i = 1; i < tasks.size(); ++i) tt.addTask(tasks[i].get());
    ASSERT_TRUE(waitFor([&] { return tasks.back()->slices.load() > 2; }));
    // Destroying a running task thread stops it first.
  }
  int slices = tasks.back()->slices.load();
  i4_milli_sleep(20);
  EXPECT_EQ(tasks.back()->slices.load(), slices);

  std::lock_guard<std::mutex> hold(mutex);
  for (const LoggingTask::Slice& s : log) EXPECT_GE(s.elapsed, 0);
}

}  // namespace

namespace {

// Holds its slice open until released, so a test can look at the world during a pass.
class HoldingTask : public TimeSliceTask {
 public:
  bool run(int32_t) override {
    onTaskThreadInside.store(onTaskThread());
    inside.store(true);
    while (!release.load()) i4_milli_sleep(1);
    return true;
  }
  std::atomic<bool> inside{false};
  std::atomic<bool> release{false};
  std::atomic<bool> onTaskThreadInside{false};
};

// Only the task thread's own pass, or a thread that stands in for it explicitly, is the task
// thread: no other thread is, whether a pass is running, the task thread is between passes, or no
// task thread runs at all.
TEST(TaskThread, TheTaskThreadIsKnownByIdentityAlone) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_FALSE(onTaskThread());
#ifndef NDEBUG
  EXPECT_DEATH(assertTaskThread(), "must run on the task thread");
#endif
  {
    TaskThreadScope standIn;
    EXPECT_TRUE(onTaskThread());
    // Scopes overlap in any order.
    auto inner = std::make_unique<TaskThreadScope>();
    TaskThreadScope second;
    inner.reset();
    EXPECT_TRUE(onTaskThread());
    assertTaskThread();
  }
  EXPECT_FALSE(onTaskThread());

  // A pass run by hand makes its caller the task thread for that pass only.
  HoldingTask byHand;
  byHand.release.store(true);
  TaskThread manual;
  manual.addTask(&byHand);
  manual.run();
  EXPECT_TRUE(byHand.onTaskThreadInside.load());
  EXPECT_FALSE(onTaskThread());

  HoldingTask task;
  testsupport::PausingTaskThread tt;
  tt.addTask(&task);
  tt.start();
  ASSERT_TRUE(waitFor([&] { return task.inside.load(); }));
  EXPECT_TRUE(task.onTaskThreadInside.load());
  EXPECT_FALSE(onTaskThread());
#ifndef NDEBUG
  EXPECT_DEATH(assertTaskThread(), "must run on the task thread");
#endif
  task.release.store(true);
  ASSERT_TRUE(waitFor([&] { return tt.between.load(); }));
  EXPECT_FALSE(onTaskThread());
  tt.release.store(true);
  tt.stop();
  EXPECT_FALSE(onTaskThread());
}

}  // namespace
