#pragma once
// The thread that sends a controller the transfer status lists: one interval after it starts, and
// every interval after that, it asks its connection to send them (op 197 and op 198, each while
// the controller asked for it). One per controller connection, running only while a list is asked
// for.
#include <atomic>
#include <functional>
#include <utility>

#include "foundation/Thread.h"

class UIStatusThread : public Thread {
 public:
  // How often the sleep looks whether the thread is being stopped, so a stop never waits out a
  // whole interval.
  static constexpr int kWakeMs = 50;

  UIStatusThread() = default;
  // The owner stops the thread first.
  ~UIStatusThread() override = default;

  void run() override;

  void setInterval(int ms) { interval_.store(ms); }
  int getInterval() const { return interval_.load(); }
  // What sends the lists (set before the thread first starts; none: nothing is sent).
  void setSender(std::function<void()> sender) { sender_ = std::move(sender); }

 private:
  std::function<void()> sender_;
  std::atomic<int> interval_{0};
};
