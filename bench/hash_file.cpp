// Hashing throughput: the file hash of a large file in the page cache, next to MD4 over a buffer
// already in memory (the ceiling) and plain reads of the same file (the I/O floor).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/FileHash.h"
#include "foundation/Md4.h"
#include "page_cached_file.h"

namespace {

constexpr size_t kFileSize = size_t{256} * 1024 * 1024;

// Writes the file once per process and reads it once so that it sits in the page cache.
const std::string& benchFile() {
  static const std::string path = [] {
    std::string p = "/tmp/quorvex_bench_hash_" + std::to_string(getpid());
    writePageCachedFile(p, kFileSize, 0);
    std::atexit(
        [] { std::remove(("/tmp/quorvex_bench_hash_" + std::to_string(getpid())).c_str()); });
    return p;
  }();
  return path;
}

void BM_HashFile(benchmark::State& state) {
  const std::string& path = benchFile();
  for (auto _ : state) {
    uint8_t hash[16];
    std::vector<PartHash> parts;
    if (hashFileParts(path.c_str(), parts) == 0 || !fileHashFromParts(parts, hash))
      state.SkipWithError("hashing failed");
    benchmark::DoNotOptimize(hash);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFileSize);
}
BENCHMARK(BM_HashFile)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Md4InMemory(benchmark::State& state) {
  std::vector<uint8_t> data(64 * 1024 * 1024, 0x5A);
  for (auto _ : state) {
    Md4Context context;
    uint8_t digest[16];
    md4Init(&context);
    md4Update(&context, data.data(), data.size());
    md4Final(digest, &context);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Md4InMemory)->Unit(benchmark::kMillisecond);

void BM_ReadFileOnly(benchmark::State& state) {
  const std::string& path = benchFile();
  std::vector<char> buffer(64 * 1024);
  for (auto _ : state) {
    int fd = open(path.c_str(), O_RDONLY);
    while (read(fd, buffer.data(), buffer.size()) > 0) {
    }
    close(fd);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFileSize);
}
BENCHMARK(BM_ReadFileOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
