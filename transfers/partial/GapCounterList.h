#pragma once
// Counters over contiguous byte ranges of a file, one number per range saying at once how many
// sources offer it, whether it has been requested and whether it has arrived:
//   0 to 999         the number of sources whose part map includes the range;
//   1000 + sources   requested from a source and not yet received;
//   exactly 2000     received, whatever the sources do afterwards.
// A range is free to request while its count is below 1000. After reset the counters cover
// [0, file size) in ascending order without gap or overlap; apply keeps it so.
#include <cstdint>
#include <vector>

#include "v4oru/threads/threads.h"

struct GapCounter {
  GapCounter() = default;
  // Prints "Bad GapCounter" for end < start or count < 0 and keeps the values all the same.
  GapCounter(int64_t start, int64_t end, int count);
  // The counter rule: a range already requested is not requested twice; received is sticky
  // (only -2000 clears it, +2000 sets it whatever the count); otherwise the delta is added, a
  // negative result becomes 0 and 999 becomes 1000 (a requested range whose last source left).
  void applyDelta(int delta);

  int64_t start = 0;
  int64_t end = 0;
  int count = 0;
};

class GapCounterList {
 public:
  static constexpr int kRequested = 1000;
  static constexpr int kReceived = 2000;

  GapCounterList() = default;
  virtual ~GapCounterList() = default;
  GapCounterList(const GapCounterList&) = delete;
  GapCounterList& operator=(const GapCounterList&) = delete;

  // Empties the list and covers [0, size) with one counter of count 0.
  void reset(int64_t size);
  int64_t getFileSize() const;

  // Adds a delta to the counters of [start, end), clipped to the file size; an empty or reversed
  // range changes nothing. Neighbours with equal counts are merged afterwards.
  void apply(int64_t start, int64_t end, int delta);
  void markRequested(int64_t start, int64_t end) { apply(start, end, kRequested); }
  // A request for the range ended without the data.
  void unmarkRequested(int64_t start, int64_t end) { apply(start, end, -kRequested); }
  void markReceived(int64_t start, int64_t end) { apply(start, end, kReceived); }
  // The part failed its check.
  void unmarkReceived(int64_t start, int64_t end) { apply(start, end, -kReceived); }
  void addSourceRange(int64_t start, int64_t end) { apply(start, end, 1); }
  void removeSourceRange(int64_t start, int64_t end) { apply(start, end, -1); }

  void clear();
  // A copy of the counters in position order.
  std::vector<GapCounter> counters() const;
  // Appends copies of the counters to the target's list.
  void copyTo(GapCounterList& target) const;
  // The counters on the console, for diagnostics.
  void dump() const;

 protected:
  // The counters' lock: innermost of the download's locks.
  i4_mutex* counterMutex() const { return &mutex_; }
  // Callers hold counterMutex().
  const std::vector<GapCounter>& countersLocked() const { return counters_; }

 private:
  void mergeEqualLocked();

  mutable i4_mutex mutex_;
  std::vector<GapCounter> counters_;
  int64_t fileSize_ = 0;
};
