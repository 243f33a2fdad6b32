#pragma once
// The one thread that does the downloads' slow disk work in the order it was handed over: the
// checks of finished parts and the writing of progress records. Nothing of it runs on the task
// thread; a job that has a result hands it back as a message.
//
// A job owns what it works on (a use of a download taken on the task thread, a record's bytes);
// one that is dropped unrun, when the worker stops, is destroyed on the thread that stops it.
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "foundation/Thread.h"

class DiskJob {
 public:
  virtual ~DiskJob() = default;
  virtual void run() = 0;
};

// A job made of a callable, which may own what it captures (it is never copied).
template <class F>
std::unique_ptr<DiskJob> makeDiskJob(F&& work) {
  class Job : public DiskJob {
   public:
    explicit Job(F&& f) : f_(std::forward<F>(f)) {}
    void run() override { f_(); }

   private:
    std::decay_t<F> f_;
  };
  return std::make_unique<Job>(std::forward<F>(work));
}

class DiskWorker : public Thread {
 public:
  // How long the idle thread waits for a job before it looks whether it is asked to stop.
  static constexpr int kIdleWaitMs = 50;

  DiskWorker() = default;
  ~DiskWorker() override;

  // Any thread: queues the job and starts the thread when it is not running.
  void post(std::unique_ptr<DiskJob> job);
  // Finishes the job in hand, drops the queued ones here and stops. A later post starts again.
  void stopAndDrop();
  // Jobs queued and not yet taken.
  size_t pending();

  void run() override;

 private:
  std::mutex mutex_;
  std::condition_variable queued_;
  std::deque<std::unique_ptr<DiskJob>> jobs_;
};
