#include "transfers/partial/WriteGatherer.h"

#include <algorithm>
#include <utility>

bool WriteGatherer::writeRun(size_t index, std::vector<Gap>& written) {
  Run run = std::move(runs_[index]);
  runs_.erase(runs_.begin() + static_cast<std::ptrdiff_t>(index));
  bool ok =
      writer_.writeNow(run.start, run.bytes.data(), static_cast<int>(run.bytes.size()), written);
  run.bytes.clear();
  spareBuffers_.push_back(std::move(run.bytes));
  // The disk is full or failing: nothing more is held, the rest is fetched again later.
  if (!ok) dropRuns();
  return ok;
}

void WriteGatherer::dropRuns() {
  for (Run& r : runs_) {
    r.bytes.clear();
    spareBuffers_.push_back(std::move(r.bytes));
  }
  runs_.clear();
}

bool WriteGatherer::gather(int64_t start, int64_t end, const uint8_t* data, int64_t rangeStart,
                           int64_t rangeEnd, std::vector<Gap>& written) {
  gatheredRecently_ = true;
  // Bytes held for this range came from another delivery: they go to the disk first, and only
  // what is still missing after them is taken.
  for (size_t i = 0; i < runs_.size();) {
    if (runs_[i].start < end && runs_[i].end() > start) {
      if (!writeRun(i, written)) return false;
    } else {
      ++i;
    }
  }
  missing_.missingIn(start, end, pieces_);
  for (const Gap& m : pieces_) {
    const uint8_t* bytes = data + (m.start - start);
    size_t n = static_cast<size_t>(m.end - m.start);
    if (n > static_cast<size_t>(kRunBytes)) {
      // Large enough to be worth a write of its own.
      if (!writer_.writeNow(m.start, bytes, static_cast<int>(n), written)) {
        dropRuns();
        return false;
      }
      continue;
    }
    size_t at = runs_.size();
    for (size_t i = 0; i < runs_.size(); ++i)
      if (runs_[i].end() == m.start) at = i;
    if (at < runs_.size() && runs_[at].bytes.size() + n > static_cast<size_t>(kRunBytes)) {
      if (!writeRun(at, written)) return false;
      at = runs_.size();
    }
    if (at == runs_.size()) {
      if (runs_.size() >= kMaxRuns) {
        if (!writeRun(0, written)) return false;
      }
      Run run;
      run.start = m.start;
      if (!spareBuffers_.empty()) {
        run.bytes = std::move(spareBuffers_.back());
        spareBuffers_.pop_back();
      } else {
        run.bytes.reserve(static_cast<size_t>(kRunBytes));
      }
      runs_.push_back(std::move(run));
      at = runs_.size() - 1;
    }
    runs_[at].bytes.insert(runs_[at].bytes.end(), bytes, bytes + n);
  }
  // The asked range is in: whoever looks at it next (the source deciding on its next request)
  // must find it on disk.
  if (end >= rangeEnd) {
    for (size_t i = 0; i < runs_.size();) {
      if (runs_[i].start < rangeEnd && runs_[i].end() > rangeStart) {
        if (!writeRun(i, written)) return false;
      } else {
        ++i;
      }
    }
  }
  return true;
}

void WriteGatherer::age(int ms) {
  if (gatheredRecently_) {
    gatheredRecently_ = false;
    idleMs_ = 0;
    return;
  }
  idleMs_ += std::max(ms, 0);
  if (idleMs_ < kIdleMs) return;
  idleMs_ = 0;
  std::vector<std::vector<uint8_t>>().swap(spareBuffers_);
}

void WriteGatherer::release() {
  runs_.clear();
  std::vector<std::vector<uint8_t>>().swap(spareBuffers_);
}

void WriteGatherer::writeAll(std::vector<Gap>& written) {
  while (!runs_.empty()) {
    size_t lowest = 0;
    for (size_t i = 1; i < runs_.size(); ++i)
      if (runs_[i].start < runs_[lowest].start) lowest = i;
    writeRun(lowest, written);
  }
}
