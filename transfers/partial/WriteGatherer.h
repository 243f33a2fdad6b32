#pragma once
// The write gatherer of a partial file: bytes received in order are held in memory and written
// together, so a range that arrives in many small blocks costs a few writes instead of one per
// block. Held bytes are still missing (the record, uploads and part checks see them as not there)
// until they are written.
//
// Threads: task thread only, under the download's lock like the writes; it has no lock of its own.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "transfers/partial/GapList.h"

// Where held runs go: the partial file's own write at an offset.
class GatherWriter {
 public:
  // Writes n bytes at start as far as the disk takes them; the range written (if any) is no longer
  // missing and is appended to `written`. False after a short write.
  virtual bool writeNow(int64_t start, const uint8_t* data, int n, std::vector<Gap>& written) = 0;

 protected:
  ~GatherWriter() = default;
};

class WriteGatherer {
 public:
  // Bytes one held run may grow to, and how many runs are held at most.
  static constexpr int64_t kRunBytes = 256 * 1024;
  static constexpr size_t kMaxRuns = 3;
  // The runs' buffers are given back once nothing was gathered for this long.
  static constexpr int kIdleMs = 2000;

  // `missing` is the file's gap list, `writer` its write; both outlive the gatherer.
  WriteGatherer(const GapList& missing, GatherWriter& writer)
      : missing_(missing), writer_(writer) {}

  // Takes the still-missing bytes of [start, end) (a range inside the file): appended to the held
  // run that ends at start, or a new run. A held run that the block overlaps is written first.
  // Runs are written when they would exceed kRunBytes, when a new run needs the room of the
  // oldest, and when the block ends the range it was asked in, [rangeStart, rangeEnd) (every run
  // in that range is written then). The ranges that reached the disk are appended to `written`.
  // False after a short write: nothing more is held then, what was held is missing again.
  bool gather(int64_t start, int64_t end, const uint8_t* data, int64_t rangeStart, int64_t rangeEnd,
              std::vector<Gap>& written);
  // Writes every held run, lowest offset first.
  void writeAll(std::vector<Gap>& written);
  bool empty() const { return runs_.empty(); }
  // Counts idle time; gives the spare buffers back after kIdleMs without a gather.
  void age(int ms);
  // Drops what is held (it stays missing) and gives the buffers back.
  void release();

 private:
  // A held run of bytes that starts at `start`.
  struct Run {
    int64_t start = 0;
    std::vector<uint8_t> bytes;
    int64_t end() const { return start + static_cast<int64_t>(bytes.size()); }
  };
  // Writes the run at its offset and forgets it; after a short write every run is dropped (false).
  bool writeRun(size_t index, std::vector<Gap>& written);
  // Forgets every held run (their bytes stay missing).
  void dropRuns();

  const GapList& missing_;
  GatherWriter& writer_;
  // The held runs, oldest first; spare buffers are kept for the next runs.
  std::vector<Run> runs_;
  std::vector<std::vector<uint8_t>> spareBuffers_;
  bool gatheredRecently_ = false;
  int idleMs_ = 0;
  // The still-missing pieces of a block, kept to spare an allocation per block.
  std::vector<Gap> pieces_;
};
