/*
 * Serves the held string in slices of at most chunk bytes, tracking the position and counting the
 * reads that return data.
 */
#include "support/trickle_file.h"

#include <algorithm>
#include <cstring>

namespace testsupport {

TrickleFile::TrickleFile(std::string bytes, int chunk) : bytes_(std::move(bytes)), chunk_(chunk) {}

int TrickleFile::read(void* buffer, int n) {
  if (pos_ >= bytes_.size()) return closed_ ? -1 : 0;
  // Takes the smallest of n (negative as 0), chunk and what remains: n=100, chunk=30 and 50 left
  // gives 30.
  size_t take = std::min(
      {static_cast<size_t>(std::max(n, 0)), static_cast<size_t>(chunk_), bytes_.size() - pos_});
  if (take == 0) return 0;
  std::memcpy(buffer, bytes_.data() + pos_, take);
  pos_ += take;
  ++reads_;
  return static_cast<int>(take);
}

int TrickleFile::write(const void*, int) {
  return -1;
}

int64_t TrickleFile::seek(int64_t offset) {
  pos_ = static_cast<size_t>(std::clamp<int64_t>(offset, 0, size()));
  return tell();
}

}  // namespace testsupport
