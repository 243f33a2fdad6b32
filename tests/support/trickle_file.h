#pragma once
// An in-memory byte stream that hands out its bytes at most `chunk` per read, the way a socket
// delivers them. At the end a read returns 0 ("would block") until close(), then -1 (closed). It
// needs no test framework, so the fuzz targets and the benchmarks use it too.
#include <cstddef>
#include <cstdint>
#include <string>

#include "v4oru/file/file.h"

namespace testsupport {

class TrickleFile : public i4_file {
 public:
  static constexpr int kWhole = 1 << 30;

  explicit TrickleFile(std::string bytes, int chunk = kWhole);

  int read(void* buffer, int n) override;
  // Read only: writing fails.
  int write(const void* buffer, int n) override;
  int64_t seek(int64_t offset) override;
  int64_t size() override { return static_cast<int64_t>(bytes_.size()); }
  int64_t tell() override { return static_cast<int64_t>(pos_); }

  // More bytes arrive after the ones already there.
  void append(const std::string& more) { bytes_ += more; }
  // From now on a read at the end reports the far end closed.
  void close() { closed_ = true; }
  // Reads that delivered bytes.
  int reads() const { return reads_; }

 private:
  std::string bytes_;
  size_t pos_ = 0;
  int chunk_;
  bool closed_ = false;
  int reads_ = 0;
};

}  // namespace testsupport
