#pragma once
// The console as an i4_file: writes go to the one console channel on descriptor 1, reads take
// whole items from the standard input stream. It has no position or size.
#include "v4oru/file/file.h"

class i4_debug_file_class : public i4_file {
 public:
  constexpr i4_debug_file_class() = default;

  // Reads one item of n bytes: returns 1 when all n bytes came, 0 otherwise (not a byte count).
  int read(void* buffer, int n) override;
  // Writes the n bytes as one unit on the console channel; returns n.
  int write(const void* buffer, int n) override;
  int64_t seek(int64_t) override { return 0; }
  int64_t size() override { return 0; }
  int64_t tell() override { return 0; }
};
