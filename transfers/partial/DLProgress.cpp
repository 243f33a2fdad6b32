/*
 * Chooses the next byte range to request by combining the base counters with a sorted list of part
 * entries. rebuild seeds both from the missing gaps. applySourceParts shifts offer counts and
 * entry source counts as peers' part maps come and go, then re-sorts. pickBlock walks the entries
 * in order and asks findFreeRange for the first range the peer has that is not yet requested.
 */
#include "transfers/partial/DLProgress.h"

#include <algorithm>
#include <random>

#include "foundation/BitField.h"
#include "foundation/FileHash.h"
#include "foundation/TaskThread.h"
#include "transfers/partial/GapList.h"
#include "transfers/peers/PeerProtocol.h"

void DLProgress::rebuild(const GapList* missing, int64_t size) {
  assertTaskThread();
  clear();
  parts_.clear();
  missing_ = missing;
  size_ = size < 0 ? 0 : size;
  // For a size of exactly two parts this gives 3, the third starting at the file's end; a size of
  // 0 gives 1.
  partCount_ = static_cast<int>(size_ / kPartSize + 1);
  reset(size_);
  if (missing_ == nullptr) return;

  GapList received;
  received.assign(*missing_);
  received.invert(size_);
  for (const Gap& g : received.gaps()) markReceived(g.start, g.end);

  // The unclipped range: the empty last part of a size that is a multiple of the part size never
  // gets an entry.
  for (int i = 0; i < partCount_; ++i) {
    int64_t start = i * kPartSize;
    if (missing_->overlaps(start, start + kPartSize))
      parts_.push_back({start, std::min(start + kPartSize, size_), 0});
  }
  // The shuffle makes the order among equal entries random; the sort keeps it.
  static thread_local std::minstd_rand random{std::random_device{}()};
  std::shuffle(parts_.begin(), parts_.end(), random);
  sortParts();
}

void DLProgress::sortParts() {
  if (missing_ == nullptr) return;
  struct Keyed {
    int64_t received;
    PartEntry entry;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(parts_.size());
  for (const PartEntry& e : parts_)
    keyed.push_back({(e.end - e.start) - missing_->missingBytesIn(e.start, e.end), e});
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.received != b.received) return a.received > b.received;
    return a.entry.sources < b.entry.sources;
  });
  for (size_t i = 0; i < keyed.size(); ++i) parts_[i] = keyed[i].entry;
}

void DLProgress::applySourceParts(const BitField* map, int delta) {
  assertTaskThread();
  if (map == nullptr) return;
  // Map bits beyond the file's part count are ignored.
  const int bits = std::min(map->getCount(), partCount_);
  bool changed = false;
  for (int i = 0; i < bits; ++i) {
    if (!map->get(i)) continue;
    const int64_t start = i * kPartSize;
    // Counters change even for parts without an entry, that is, parts complete at the last
    // rebuild.
    apply(start, start + kPartSize, delta);
    for (PartEntry& e : parts_) {
      if (e.start != start) continue;
      e.sources = std::max(0, e.sources + delta);
      changed = true;
      break;
    }
  }
  if (changed) sortParts();
}

bool DLProgress::findFreeRange(int64_t start, int64_t end, int64_t& outStart,
                               int64_t& outEnd) const {
  ScopedLock lock(counterMutex());
  for (const GapCounter& c : countersLocked()) {
    // Counts at or above kRequested mark ranges not to ask for.
    if (c.count >= kRequested) continue;
    int64_t lo = std::max(start, c.start);
    int64_t hi = std::min(end, c.end);
    if (lo >= hi) continue;
    outStart = lo;
    outEnd = std::min(hi, lo + PeerProtocol::kMaxBlock);
    return true;
  }
  return false;
}

bool DLProgress::pickBlock(const BitField* map, int64_t& start, int64_t& end) {
  assertTaskThread();
  if (map == nullptr) return false;
  for (const PartEntry& e : parts_) {
    int64_t index = e.start / kPartSize;
    if (index >= partCount_ || !map->get(static_cast<int>(index))) continue;
    int64_t lo = 0;
    int64_t hi = 0;
    if (!findFreeRange(e.start, e.end, lo, hi)) continue;
    markRequested(lo, hi);
    start = lo;
    end = hi;
    return true;
  }
  return false;
}

float DLProgress::getAvailability() const {
  ScopedLock lock(counterMutex());
  if (size_ <= 0) return 0.0f;
  int64_t unoffered = 0;
  for (const GapCounter& c : countersLocked())
    if (c.count == 0) unoffered += c.end - c.start;
  // For example, a size of 1000 with 250 bytes at count 0 gives 0.75.
  return static_cast<float>(size_ - unoffered) / static_cast<float>(size_);
}
