// How closely the bandwidth limits hold: two real clients over loopback, the sharer with an
// upload limit or the downloader with a download limit ("dumax <down> <up>", KB/s, 1 KB = 1000
// bytes), and the rate achieved measured from the data the downloader has written over a window
// after the transfer has started (the disk space its data file takes: the file is sparse and
// never preallocated, so that is the bytes received, to a block). Each case reports the rate and
// its ratio to the limit; the unlimited case, in the same run, is the reference that the
// budgets' bookkeeping must not slow.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "two_clients.h"

namespace {

constexpr int64_t kSize = 256LL * 1024 * 1024;
constexpr auto kWarmUp = std::chrono::seconds(2);
constexpr auto kWindow = std::chrono::seconds(8);

// Bytes a sparse file holds on disk; 0 while it does not exist.
int64_t allocatedBytes(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_blocks) * 512 : 0;
}

// state.range(0): the limit in KB/s (0: none); state.range(1): 1 limits the downloader's
// download, 0 the sharer's upload.
void BM_RateLimit(benchmark::State& state) {
  const int64_t limit = state.range(0);
  const bool downloadSide = state.range(1) != 0;
  const std::string limited =
      downloadSide ? std::to_string(limit) + " 0" : "0 " + std::to_string(limit);
  static const std::string data = testsupport::testBytes(kSize, 42);
  static const std::string hash = testsupport::hashBytes(data).fileHash;
  double rate = 0;
  double wire = 0;
  for (auto _ : state) {
    TwoClients two(data, hash, downloadSide ? "0 0" : limited, downloadSide ? limited : "0 0");
    auto& sharer = two.sharer;
    const std::string part = two.downloaderDir.file("temp/1.part");
    two.download(kSize, hash);
    bool started = testsupport::waitFor([&] { return allocatedBytes(part) > 64 * 1024; },
                                        std::chrono::seconds(60));
    // Without a limit the whole file takes well under the warm-up: that case is measured from the
    // start, up to the finished file.
    if (limit > 0) std::this_thread::sleep_for(kWarmUp);
    const int64_t first = allocatedBytes(part);
    const int64_t firstWire = bytesAckedFrom(sharer->doorPort());
    auto begin = std::chrono::steady_clock::now();
    const std::string finished = two.downloaderDir.file("incoming/big.bin");
    int64_t last = first;
    // Sampled until the window ends or the file is finished (its part file is gone then).
    while (std::chrono::steady_clock::now() - begin < kWindow) {
      if (allocatedBytes(finished) >= kSize - 64 * 1024) {
        last = kSize;
        break;
      }
      last = std::max(last, allocatedBytes(part));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const int64_t lastWire = bytesAckedFrom(sharer->doorPort());
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    if (!started) state.SkipWithError("the transfer did not start");
    rate = static_cast<double>(last - first) / seconds / 1000.0;
    wire = static_cast<double>(lastWire - firstWire) / seconds / 1000.0;
    state.SetIterationTime(seconds);
    two.quit();
  }
  // The data kept, and everything the sharer sent (ranges sent twice included).
  state.counters["data_KBps"] = rate;
  state.counters["wire_KBps"] = wire;
  if (limit > 0) {
    state.counters["data_to_limit"] = rate / static_cast<double>(limit);
    state.counters["wire_to_limit"] = wire / static_cast<double>(limit);
  }
}
BENCHMARK(BM_RateLimit)
    ->ArgNames({"limit_KBps", "download_side"})
    ->Args({0, 1})
    ->Args({100, 1})
    ->Args({1000, 1})
    ->Args({10000, 1})
    ->Args({100, 0})
    ->Args({1000, 0})
    ->Args({10000, 0})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
