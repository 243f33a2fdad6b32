#pragma once
// The byte ranges of a file that are still missing. Ranges are half-open, [start, end), and
// positions are 64-bit so files beyond 4 GiB work.
//
// fill and addGap keep the gaps disjoint and non-empty. The list is not kept in position order:
// the remainder of a split gap goes to the end, and the list order is the order in which the gaps
// are written to the progress record.
#include <atomic>
#include <cstdint>
#include <vector>

#include "v4oru/threads/threads.h"

class i4_file;

struct Gap {
  int64_t start = 0;
  int64_t end = 0;
};

class GapList {
 public:
  GapList() = default;
  virtual ~GapList() = default;
  GapList(const GapList&) = delete;
  GapList& operator=(const GapList&) = delete;

  // Appends the gap as it is, without merging (a new file's first gap, gaps read back).
  void append(const Gap& gap);
  // The range has arrived: removes it from the set.
  void fill(int64_t start, int64_t end);
  // The range is missing again: adds it, merging with gaps it overlaps or touches.
  void addGap(int64_t start, int64_t end);
  // A non-empty range intersects a gap; an empty range [x, x) lies within or at the edge of one.
  bool overlaps(int64_t start, int64_t end) const;
  // The bytes of a non-empty range still missing.
  int64_t missingBytesIn(int64_t start, int64_t end) const;
  bool isComplete() const;
  // Replaces the gaps by copies of the source's (lock order: this list, then the source).
  void assign(const GapList& source);
  // Appends copies of the gaps, in list order, to the target.
  void copyTo(GapList& target) const;
  // Replaces the gaps by their complement within [0, size): the ranges already received.
  void invert(int64_t size);
  void clear();
  // The part of the first gap (in list order) that meets [start, end); false when none does.
  bool firstOverlap(int64_t start, int64_t end, Gap& out) const;
  // The parts of [start, end) still missing, in list order, in place of out's contents.
  void missingIn(int64_t start, int64_t end, std::vector<Gap>& out) const;
  // A copy of the gaps in list order.
  std::vector<Gap> gaps() const;
  // Where the bytes present from start on end: the first missing byte in [start, end), or end.
  int64_t presentUntil(int64_t start, int64_t end) const;
  // Counts every change that may have made present bytes missing (any change but fill). Bytes
  // read while it stood at some value were present then, and still are while it stands there.
  uint64_t reopenCount() const { return reopened_.load(); }

  // u16 count, then u32 start and u32 end per gap. False (nothing written) when the count or a
  // position does not fit that form.
  bool writeTo(i4_file* stream) const;
  // Replaces the gaps by the form above; false (gaps unchanged) on a short or reversed one.
  bool readFrom(i4_file* stream);
  // The gaps on the console, for diagnostics.
  void dump() const;

 protected:
  // For owners that must hold the lock across several steps of their own.
  i4_mutex* gapMutex() const { return &mutex_; }

 private:
  void fillLocked(int64_t start, int64_t end);

  mutable i4_mutex mutex_;
  std::vector<Gap> gaps_;
  std::atomic<uint64_t> reopened_{0};
};
