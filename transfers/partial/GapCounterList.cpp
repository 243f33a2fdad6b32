/*
 * Keeps GapCounterList's counters and the rule each counter follows. apply clips the range, splits
 * the counters at its edges, applies the delta to each counter inside through applyDelta, then
 * merges equal neighbours, so the list stays short and in position order.
 */
#include "transfers/partial/GapCounterList.h"

#include <algorithm>

#include "foundation/UIGateway.h"

GapCounter::GapCounter(int64_t s, int64_t e, int c) : start(s), end(e), count(c) {
  if (e < s || c < 0) getUIGateway()->print("Bad GapCounter");
}

void GapCounter::applyDelta(int delta) {
  constexpr int kRequested = GapCounterList::kRequested;
  constexpr int kReceived = GapCounterList::kReceived;
  // Requesting again changes nothing: 1002 stays 1002 instead of passing 2000.
  if (delta == kRequested && count >= kRequested) return;
  if (count == kReceived || delta == kReceived) {
    // Received wins: 2000 given +1 or -1000 stays 2000; only -2000 gives 0, dropping the source
    // count too.
    count = delta == -kReceived ? 0 : kReceived;
    return;
  }
  count += delta;
  if (count < 0) count = 0;
  // E.g. 1000 (requested, no sources) loses a source: 999 would read as free, so it goes back to
  // 1000.
  if (count == kRequested - 1) count = kRequested;
}

void GapCounterList::reset(int64_t size) {
  if (size < 0) size = 0;
  ScopedLock lock(&mutex_);
  counters_.clear();
  fileSize_ = size;
  if (size > 0) counters_.emplace_back(0, size, 0);
}

int64_t GapCounterList::getFileSize() const {
  ScopedLock lock(&mutex_);
  return fileSize_;
}

void GapCounterList::apply(int64_t start, int64_t end, int delta) {
  ScopedLock lock(&mutex_);
  if (start < 0) start = 0;
  if (end > fileSize_) end = fileSize_;
  if (end <= start) return;
  // The counters are in position order: split the ones at either edge of the range so that the
  // range is covered by whole counters, then apply the delta to each of them.
  auto splitAt = [this](int64_t at) {
    for (size_t i = 0; i < counters_.size(); ++i) {
      GapCounter& c = counters_[i];
      // Only a counter holding `at` strictly inside splits. E.g. [0,100) count 0, apply(20,50,+1):
      // [0,20),[20,100), then [20,50),[50,100), and only [20,50) becomes 1.
      if (c.start < at && at < c.end) {
        GapCounter right(at, c.end, c.count);
        c.end = at;
        counters_.insert(counters_.begin() + static_cast<std::ptrdiff_t>(i) + 1, right);
        return;
      }
    }
  };
  splitAt(start);
  splitAt(end);
  int64_t covered = start;
  for (GapCounter& c : counters_) {
    if (c.start >= start && c.end <= end) {
      c.applyDelta(delta);
      covered = std::max(covered, c.end);
    }
  }
  // Only possible before reset covered the file: a positive delta starts a counter of its own.
  if (covered < end && delta > 0) {
    GapCounter extra(covered, end, 0);
    extra.applyDelta(delta);
    auto at = std::find_if(counters_.begin(), counters_.end(),
                           [&](const GapCounter& c) { return c.start >= end; });
    counters_.insert(at, extra);
  }
  mergeEqualLocked();
}

void GapCounterList::mergeEqualLocked() {
  if (counters_.empty()) return;
  // Compacts in place: out is the last kept counter, which absorbs each touching one of equal
  // count; e.g. [0,20) 0, [20,50) 0, [50,60) 1 becomes [0,50) 0, [50,60) 1.
  size_t out = 0;
  for (size_t i = 1; i < counters_.size(); ++i) {
    GapCounter& r = counters_[out];
    const GapCounter& q = counters_[i];
    if (r.count == q.count && r.end == q.start)
      r.end = q.end;
    else
      counters_[++out] = q;
  }
  counters_.resize(out + 1);
}

void GapCounterList::clear() {
  ScopedLock lock(&mutex_);
  counters_.clear();
}

std::vector<GapCounter> GapCounterList::counters() const {
  ScopedLock lock(&mutex_);
  return counters_;
}

void GapCounterList::copyTo(GapCounterList& target) const {
  if (&target == this) return;
  // The source's lock is released before the target's is taken; the copies are appended unmerged.
  std::vector<GapCounter> copy = counters();
  ScopedLock lock(&target.mutex_);
  target.counters_.insert(target.counters_.end(), copy.begin(), copy.end());
}

void GapCounterList::dump() const {
  std::vector<GapCounter> copy = counters();
  UIGateway* ui = getUIGateway();
  ui->message("#   (start- end)   count");
  int n = 1;
  for (const GapCounter& c : copy)
    ui->message("(%d) (%lld-%lld) %d", n++, static_cast<long long>(c.start),
                static_cast<long long>(c.end), c.count);
}
