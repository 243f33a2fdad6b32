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
  // Deletes the object when the count drops to 0 or below.
  void release() {
    if (count_.fetch_sub(1, std::memory_order_acq_rel) - 1 <= 0) delete this;
  }
  int getRefCount() const { return count_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int> count_{0};
};
