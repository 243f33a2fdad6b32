#pragma once
// Benchmark input files: pseudo-random bytes written once and read back once, so that the
// benchmarks that hash them measure hashing from the page cache, not the disk.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

// Writes `size` bytes (a whole number of MiB) to path, a different pattern for each seed, then
// reads them back.
inline void writePageCachedFile(const std::string& path, size_t size, unsigned seed) {
  std::vector<char> chunk(1 << 20);
  for (size_t i = 0; i < chunk.size(); ++i)
    chunk[i] = static_cast<char>((i + seed) * 2654435761u >> 13);
  FILE* f = std::fopen(path.c_str(), "wb");
  for (size_t written = 0; f != nullptr && written < size; written += chunk.size())
    std::fwrite(chunk.data(), 1, chunk.size(), f);
  if (f != nullptr) std::fclose(f);
  int fd = open(path.c_str(), O_RDONLY);
  while (fd >= 0 && read(fd, chunk.data(), chunk.size()) > 0) {
  }
  if (fd >= 0) close(fd);
}
