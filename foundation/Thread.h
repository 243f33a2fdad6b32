#pragma once
// The base of every thread object: run() is called over and over on its own platform thread until
// the owner stops it or run() ends the loop itself.
#include <atomic>
#include <cstdint>
#include <memory>

#include "v4oru/threads/threads.h"

class Thread {
 public:
  static constexpr int32_t kRunning = 0;
  static constexpr int32_t kStopAsked = 1;
  static constexpr int32_t kStopped = 2;
  // Stack size handed to the platform (accepted there, not applied).
  static constexpr int kStackSize = 51200;
  // How often stop() looks whether the loop has ended.
  static constexpr int kStopPollMs = 200;

  Thread() = default;
  // The owner stops a running thread before destroying it; a thread that ends itself may delete
  // itself in onFinished(), and then nobody may call stop() on it.
  virtual ~Thread() = default;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Only from the stopped state. The state is running before the new thread exists; when the
  // platform cannot create the thread the state goes back to stopped.
  virtual void start();
  // Called once on the thread after run() ended the loop itself (not after stop()).
  virtual void onFinished() {}
  // One step of the thread's work.
  virtual void run() = 0;

  // Asks the loop to end and waits until the platform thread is done with this object, including
  // an onFinished() still running after a loop that ended itself; returns at once when the thread
  // never started. Called on the thread itself it only asks, since waiting would never end.
  void stop();
  void setPriority(int level);
  int32_t state() const { return state_.load(); }
  // True when called on this thread's own platform thread, inside its loop.
  bool isCurrent() const;

  // The body of the platform thread; the argument is the Thread.
  static void threadMain(void* self);

 protected:
  // A subclass ends its own loop with setState(kStopAsked) from inside run().
  void setState(int32_t state) { state_.store(state); }

 private:
  // One start's platform thread. Shared with that thread, so it can say it is done even after
  // onFinished() deleted the Thread.
  struct Pass {
    std::atomic<bool> done{false};
  };

  int32_t handle_ = 0;
  std::atomic<int32_t> state_{kStopped};
  std::atomic<bool> stopRequested_{false};
  // The latest start's pass; written by start() only while no loop runs, read by the owner.
  std::shared_ptr<Pass> pass_;
};
