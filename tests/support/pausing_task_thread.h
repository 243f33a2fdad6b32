#pragma once
// A task thread that holds its thread between two passes (outside TaskThread::run) until released,
// so a test can act while no pass runs and the task thread still exists.
#include <atomic>

#include "foundation/TaskThread.h"
#include "v4oru/threads/threads.h"

namespace testsupport {

class PausingTaskThread : public TaskThread {
 public:
  void run() override {
    TaskThread::run();
    between.store(true);
    while (!release.load()) i4_milli_sleep(1);
  }
  // Set once the thread is between passes.
  std::atomic<bool> between{false};
  std::atomic<bool> release{false};
};

}  // namespace testsupport
