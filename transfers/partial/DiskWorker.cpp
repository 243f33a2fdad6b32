#include "transfers/partial/DiskWorker.h"

#include <chrono>

DiskWorker::~DiskWorker() {
  stopAndDrop();
}

void DiskWorker::post(std::unique_ptr<DiskJob> job) {
  if (!job) return;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    jobs_.push_back(std::move(job));
  }
  queued_.notify_one();
  // A stop in progress ends its loop before the thread can be started again.
  while (state() == kStopAsked) i4_milli_sleep(1);
  if (state() == kStopped) start();
}

void DiskWorker::stopAndDrop() {
  // The loop's wait ends within kIdleWaitMs and sees the stop.
  stop();
  std::deque<std::unique_ptr<DiskJob>> dropped;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    dropped.swap(jobs_);
  }
}

size_t DiskWorker::pending() {
  std::lock_guard<std::mutex> hold(mutex_);
  return jobs_.size();
}

void DiskWorker::run() {
  std::unique_ptr<DiskJob> job;
  {
    std::unique_lock<std::mutex> hold(mutex_);
    queued_.wait_for(hold, std::chrono::milliseconds(kIdleWaitMs),
                     [this] { return !jobs_.empty() || state() != kRunning; });
    if (jobs_.empty() || state() != kRunning) return;
    job = std::move(jobs_.front());
    jobs_.pop_front();
  }
  job->run();
}
