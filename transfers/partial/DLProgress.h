#pragma once
// Part selection: which byte range to ask a source for next. The counters (the base) say per
// range whether it is received, requested or how many sources offer it; the part entries, one
// per part that still missed bytes at the last rebuild, are kept sorted so that the parts with
// more bytes already on disk come first and, among equals, the rarer ones.
//
// Callers run under the owning download's lock; the counters take their own lock inside, and the
// gap list's lock is never held together with it.
#include <cstdint>
#include <vector>

#include "transfers/partial/GapCounterList.h"

class BitField;
class GapList;

class DLProgress : public GapCounterList {
 public:
  DLProgress() = default;

  // Recomputes counters and part entries from the file's missing ranges (a new download, or a
  // resumed one once it has been checked). The gap list must outlive this object's use of it.
  void rebuild(const GapList* missing, int64_t size);
  // A source's part map was set (+1) or cleared (-1). Only the file's own parts are read from
  // it, whatever bit count the peer sent. Null changes nothing.
  void addSourceParts(const BitField* map) { applySourceParts(map, 1); }
  void removeSourceParts(const BitField* map) { applySourceParts(map, -1); }
  // The first free range of the best part the source has, at most PeerProtocol::kMaxBlock long, now
  // marked requested; false when there is none.
  bool pickBlock(const BitField* map, int64_t& start, int64_t& end);
  // The first range in position order with a count below 1000 that meets [start, end): the
  // intersection, cut to PeerProtocol::kMaxBlock.
  bool findFreeRange(int64_t start, int64_t end, int64_t& outStart, int64_t& outEnd) const;
  // The share of the file received, requested or offered by at least one known source.
  float getAvailability() const;

  struct PartEntry {
    int64_t start;
    int64_t end;
    int sources;
  };
  // The part entries in their current order.
  std::vector<PartEntry> partOrder() const { return parts_; }

 private:
  void applySourceParts(const BitField* map, int delta);
  // Orders the entries: more bytes received first, then fewer sources.
  void sortParts();

  std::vector<PartEntry> parts_;
  const GapList* missing_ = nullptr;
  int64_t size_ = 0;
  int partCount_ = 0;
};
