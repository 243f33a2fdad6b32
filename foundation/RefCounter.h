#pragma once
// A use count for objects that several owners hold, on several threads: the last release deletes
// the object. An object on which addRef was never called is deleted by its first release.
#include <atomic>

class RefCounter {
 public:
  RefCounter() = default;
  virtual ~RefCounter() = default;
  RefCounter(const RefCounter&) = delete;
  RefCounter& operator=(const RefCounter&) = delete;

  RefCounter* addRef() {
    count_.fetch_add(1, std::memory_order_relaxed);
    return this;
  }
  // Ends the object (lastReleased) when the count drops to 0 or below.
  void release() {
    if (count_.fetch_sub(1, std::memory_order_acq_rel) - 1 <= 0) lastReleased();
  }
  int getRefCount() const { return count_.load(std::memory_order_relaxed); }

 protected:
  // The last use went: deletes the object. An object that must be destroyed on one thread
  // overrides it; released elsewhere, it takes the use back (retakeLastUse) and hands it to
  // that thread.
  virtual void lastReleased() { delete this; }
  // With no use left: the count is 1 again, a use the caller now holds. Nobody else can take one,
  // since nobody held one.
  void retakeLastUse() { count_.store(1, std::memory_order_relaxed); }

 private:
  std::atomic<int> count_{0};
};
