#pragma once
// Ends the task thread's idle wait early: any thread notifies, and the descriptor, which the idle
// wait polls with the sockets, becomes readable until the task thread drains it at the start of
// its next pass. A notify while one is already pending writes nothing, so posting in bulk costs
// one system call per pass, not one per post.
#include <atomic>

class WakeSignal {
 public:
  // A non-blocking pipe; without one (out of descriptors) notify does nothing and waits just run
  // their full time.
  WakeSignal();
  ~WakeSignal();
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;

  // Any thread.
  void notify();
  // The waiting thread, before it looks for work: what was notified until now is taken as seen.
  void drain();
  // The end to poll for reading; -1 without a pipe.
  int descriptor() const { return readEnd_; }

 private:
  int readEnd_ = -1;
  int writeEnd_ = -1;
  std::atomic<bool> pending_{false};
};
