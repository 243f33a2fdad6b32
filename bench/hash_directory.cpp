// Hashing a shared directory: 1 GiB in four files, in the page cache, each file hashed part by
// part as the hash thread does it, on one thread (the reference) and on the pool of part-hashing
// threads. Both must give the same part hashes; the ratio of the two is the gain a user sees
// before the shared files can be published. (The hash thread adds its 40 ms pause per file on
// top of either.)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/FileHash.h"
#include "page_cached_file.h"

namespace {

constexpr int kFiles = 4;
constexpr size_t kFileSize = size_t{256} * 1024 * 1024;

std::string benchDir() {
  return "/tmp/quorvex_bench_share_" + std::to_string(getpid());
}

void removeDir() {
  for (int i = 0; i < kFiles; ++i) std::remove((benchDir() + "/f" + std::to_string(i)).c_str());
  rmdir(benchDir().c_str());
}

// Writes the files once per process and reads them once so that they sit in the page cache.
const std::vector<std::string>& benchFiles() {
  static const std::vector<std::string> files = [] {
    std::vector<std::string> paths;
    mkdir(benchDir().c_str(), 0700);
    for (int n = 0; n < kFiles; ++n) {
      std::string p = benchDir() + "/f" + std::to_string(n);
      writePageCachedFile(p, kFileSize, static_cast<unsigned>(n));
      paths.push_back(p);
    }
    std::atexit(removeDir);
    return paths;
  }();
  return files;
}

// The part hashes of every file, hashed with the given number of threads.
std::vector<std::vector<PartHash>> hashAll(int threads) {
  std::vector<std::vector<PartHash>> all;
  for (const std::string& path : benchFiles()) {
    all.emplace_back();
    PartHashing how;
    how.threads = threads;
    if (hashFileParts(path.c_str(), all.back(), how) == 0) all.back().clear();
  }
  return all;
}

void run(benchmark::State& state, int threads) {
  static const std::vector<std::vector<PartHash>> reference = hashAll(1);
  for (auto _ : state) {
    std::vector<std::vector<PartHash>> got = hashAll(threads);
    if (got != reference || got.front().empty()) state.SkipWithError("part hashes differ");
    benchmark::DoNotOptimize(got);
  }
  state.counters["threads"] = threads;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFiles * kFileSize);
}

void BM_HashDirectoryOneThread(benchmark::State& state) {
  run(state, 1);
}
BENCHMARK(BM_HashDirectoryOneThread)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HashDirectoryPartPool(benchmark::State& state) {
  run(state, defaultPartHashThreads());
}
BENCHMARK(BM_HashDirectoryPartPool)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
