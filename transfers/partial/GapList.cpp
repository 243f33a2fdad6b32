/*
 * Keeps GapList's missing ranges behind one lock and converts them to and from the progress
 * record's form. fill cuts received ranges out, addGap merges returned ones in, and the queries
 * scan the whole list, since it is not in position order; copies and writes work on a snapshot
 * taken under the lock.
 */
#include "transfers/partial/GapList.h"

#include <algorithm>

#include "foundation/UIGateway.h"
#include "v4oru/error/error.h"
#include "v4oru/file/file.h"

namespace {

// The record form holds a u16 count of u32 positions.
constexpr size_t kMaxStoredGaps = 0xFFFF;
constexpr int64_t kMaxStoredPosition = 0xFFFFFFFFLL;
constexpr int kStoredGapBytes = 8;

// True when start lies in g, end lies in (g.start, g.end], or the range covers g; e.g. with g =
// [10,20), the empty range [20,20) counts through its end.
bool hasPoint(const Gap& g, int64_t start, int64_t end) {
  return (start >= g.start && start < g.end) || (end > g.start && end <= g.end) ||
         (start <= g.start && end >= g.end);
}

}  // namespace

void GapList::append(const Gap& gap) {
  ScopedLock lock(&mutex_);
  ++reopened_;
  gaps_.push_back(gap);
}

void GapList::fill(int64_t start, int64_t end) {
  ScopedLock lock(&mutex_);
  fillLocked(start, end);
}

void GapList::fillLocked(int64_t start, int64_t end) {
  if (end <= start) return;
  // In place: what is kept keeps its order, and the remainder of a split gap goes to the end of
  // the list, not visited again in this pass. Disjoint gaps split at most once; more splits (gaps
  // read back as they were given) are kept in order too.
  const size_t visited = gaps_.size();
  size_t kept = 0;
  Gap tail;
  bool hasTail = false;
  std::vector<Gap> moreTails;
  for (size_t i = 0; i < visited; ++i) {
    Gap g = gaps_[i];
    if (g.end <= start || g.start >= end) {
      gaps_[kept++] = g;
      continue;
    }
    bool left = g.start < start;
    bool right = g.end > end;
    // The range sits inside g: e.g. gaps [0,100), fill(20,30) keeps [0,20) in place and appends
    // [30,100).
    if (left && right) {
      if (!hasTail) {
        tail = {end, g.end};
        hasTail = true;
      } else {
        // A second gap containing the range only occurs with overlapping gaps; their tails follow
        // the first in the order met.
        moreTails.push_back({end, g.end});
      }
      gaps_[kept++] = {g.start, start};
    } else if (left) {
      gaps_[kept++] = {g.start, start};
    } else if (right) {
      gaps_[kept++] = {end, g.end};
    }
  }
  gaps_.resize(kept);
  if (hasTail) gaps_.push_back(tail);
  gaps_.insert(gaps_.end(), moreTails.begin(), moreTails.end());
}

void GapList::addGap(int64_t start, int64_t end) {
  if (end <= start) return;
  ScopedLock lock(&mutex_);
  ++reopened_;
  // The first gap that takes the range in keeps its place; every other gap it reaches (touching
  // counts) is merged into it, until nothing more joins.
  size_t keeper = gaps_.size();
  Gap merged{start, end};
  bool joined = true;
  // Repeated because the merged range may grow to reach a gap skipped earlier: gaps [19,30),[5,19)
  // and addGap(0,6) take [5,19) on the first pass, making [0,19), and only the second pass joins
  // [19,30), leaving [0,30) at index 0.
  while (joined) {
    joined = false;
    for (size_t i = 0; i < gaps_.size(); ++i) {
      if (i == keeper) continue;
      const Gap g = gaps_[i];
      if (g.start > merged.end || g.end < merged.start) continue;
      merged.start = std::min(merged.start, g.start);
      merged.end = std::max(merged.end, g.end);
      if (keeper == gaps_.size()) {
        keeper = i;
      } else {
        gaps_.erase(gaps_.begin() + static_cast<std::ptrdiff_t>(i));
        if (i < keeper) --keeper;
        // Steps back over the erased slot; at i = 0 this wraps and the loop's ++i brings it back
        // to 0.
        --i;
      }
      joined = true;
    }
  }
  if (keeper == gaps_.size())
    gaps_.push_back(merged);
  else
    gaps_[keeper] = merged;
}

bool GapList::overlaps(int64_t start, int64_t end) const {
  ScopedLock lock(&mutex_);
  for (const Gap& g : gaps_)
    if (hasPoint(g, start, end)) return true;
  return false;
}

int64_t GapList::missingBytesIn(int64_t start, int64_t end) const {
  ScopedLock lock(&mutex_);
  int64_t sum = 0;
  for (const Gap& g : gaps_) {
    if (!hasPoint(g, start, end)) continue;
    // Each meeting gap adds its overlap with the range; n > 0 drops an empty range that only
    // touches a gap's edge.
    int64_t n = std::min(g.end, end) - std::max(g.start, start);
    if (n > 0) sum += n;
  }
  return sum;
}

bool GapList::isComplete() const {
  ScopedLock lock(&mutex_);
  return gaps_.empty();
}

void GapList::assign(const GapList& source) {
  if (&source == this) return;
  std::vector<Gap> copy = source.gaps();
  ScopedLock lock(&mutex_);
  ++reopened_;
  gaps_.swap(copy);
}

void GapList::copyTo(GapList& target) const {
  if (&target == this) return;
  std::vector<Gap> copy = gaps();
  ScopedLock lock(&target.mutex_);
  ++target.reopened_;
  target.gaps_.insert(target.gaps_.end(), copy.begin(), copy.end());
}

void GapList::invert(int64_t size) {
  ScopedLock lock(&mutex_);
  ++reopened_;
  std::vector<Gap> old;
  old.swap(gaps_);
  // E.g. size 100 with gaps [20,30),[50,60): [0,100) becomes [0,20),[30,100), then
  // [0,20),[30,50),[60,100). A size of 0 or less gives an empty list.
  if (size > 0) gaps_.push_back({0, size});
  for (const Gap& g : old) fillLocked(g.start, g.end);
}

void GapList::clear() {
  ScopedLock lock(&mutex_);
  ++reopened_;
  gaps_.clear();
}

bool GapList::firstOverlap(int64_t start, int64_t end, Gap& out) const {
  ScopedLock lock(&mutex_);
  for (const Gap& g : gaps_) {
    if (g.start < end && g.end > start) {
      out = {std::max(start, g.start), std::min(end, g.end)};
      return true;
    }
  }
  return false;
}

void GapList::missingIn(int64_t start, int64_t end, std::vector<Gap>& out) const {
  out.clear();
  ScopedLock lock(&mutex_);
  for (const Gap& g : gaps_)
    if (g.start < end && g.end > start)
      out.push_back({std::max(g.start, start), std::min(g.end, end)});
}

int64_t GapList::presentUntil(int64_t start, int64_t end) const {
  ScopedLock lock(&mutex_);
  // until only shrinks, to the start of a gap below it, or to start itself when a gap already
  // covers start; e.g. range [10,50) with gaps [30,40),[5,12) gives 30, then 10.
  int64_t until = end;
  for (const Gap& g : gaps_)
    if (g.start < until && g.end > start) until = std::max(start, g.start);
  return until;
}

std::vector<Gap> GapList::gaps() const {
  ScopedLock lock(&mutex_);
  return gaps_;
}

bool GapList::writeTo(i4_file* stream) const {
  std::vector<Gap> copy = gaps();
  // Everything is checked before the first write, so a failure leaves the stream untouched.
  if (copy.size() > kMaxStoredGaps) return false;
  for (const Gap& g : copy)
    if (g.start < 0 || g.end < 0 || g.start > kMaxStoredPosition || g.end > kMaxStoredPosition)
      return false;
  stream->write_16(static_cast<uint32_t>(copy.size()));
  for (const Gap& g : copy) {
    stream->write_32(static_cast<uint32_t>(g.start));
    stream->write_32(static_cast<uint32_t>(g.end));
  }
  return true;
}

bool GapList::readFrom(i4_file* stream) {
  std::vector<Gap> read;
  try {
    uint16_t count = stream->read_16();
    // A count larger than the bytes left fails before anything is reserved or read.
    if (stream->size() - stream->tell() < int64_t{count} * kStoredGapBytes) return false;
    read.reserve(count);
    for (uint16_t i = 0; i < count; ++i) {
      Gap g;
      g.start = stream->read_32();
      g.end = stream->read_32();
      if (g.end < g.start) return false;
      read.push_back(g);
    }
  } catch (const i4_err&) {
    return false;
  }
  ScopedLock lock(&mutex_);
  ++reopened_;
  gaps_.swap(read);
  return true;
}

void GapList::dump() const {
  std::vector<Gap> copy = gaps();
  UIGateway* ui = getUIGateway();
  ui->message("\n#   (start- end)");
  int n = 1;
  for (const Gap& g : copy)
    ui->printFlush("(%d) (%lld-%lld)", n++, static_cast<long long>(g.start),
                   static_cast<long long>(g.end));
  ui->printFlush("\n");
}
