// Upload speed over loopback: the upload pool serving one downloader on raw sockets that asks for
// three ranges of 180 KiB at a time (the way downloads ask) and asks again once the first is in,
// 128 MiB in all, with the client's
// socket pool, the upload pool and the downloader on one thread; next to a plain non-blocking
// socket copy of the same bytes. Both report MB/s and the process CPU seconds per GB.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include "plain_copy.h"
#include "support/loopback.h"
#include "support/temp_dir.h"
#include "support/upload_client.h"
#include "transfers/uploads/UploadPool.h"

namespace {

using namespace peertest;
using wire::packet;
using wire::u32;

constexpr int64_t kTotalBytes = 128LL * 1024 * 1024;
constexpr uint32_t kFileSize = 32u * 1024 * 1024;
constexpr uint32_t kRange = 180 * 1024;

void report(benchmark::State& state, double cpuSeconds) {
  const double bytes = static_cast<double>(state.iterations()) * kTotalBytes;
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["cpu_s_per_GB"] = cpuSeconds / (bytes / 1e9);
}

void BM_UploadPoolToDownloader(benchmark::State& state) {
  testsupport::TempDir dir;
  std::string content(kFileSize, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 13 + (i >> 12));
  testsupport::writeFile(dir.file("file.bin"), content);
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Client c(kOwnId);
    ServedDownloader served(c, dir.file("file.bin"), wire::hash(0x5A), 0x42);
    UploadPool& uploads = served.uploads;
    FakePeer* fake = served.fake.get();
    const std::string& hash = served.files.hash;
    PeerFrame frame;
    served.askSlot(&frame);
    state.ResumeTiming();

    const double cpuStart = processCpuSeconds();
    auto last = std::chrono::steady_clock::now();
    int64_t received = 0;
    int64_t cycle = 0;
    uint32_t offset = 0;
    auto ask = [&] {
      std::string body = hash;
      for (uint32_t i = 0; i < 3; ++i) body += u32(offset + i * kRange);
      for (uint32_t i = 0; i < 3; ++i) body += u32(offset + (i + 1) * kRange);
      fake->sendPacket(0x47, body);
      offset = (offset + 3 * kRange) % (kFileSize - 3 * kRange);
      cycle = 0;
    };
    ask();
    while (received < kTotalBytes) {
      auto now = std::chrono::steady_clock::now();
      int elapsed = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count());
      if (elapsed > 0) last = now;
      c.pool->run(elapsed);
      uploads.run(elapsed);
      while (fake->poll(&frame)) {
        if (frame.opcode != 0x46) continue;
        const int64_t n = static_cast<int64_t>(frame.payload.size()) - 24;
        received += n;
        cycle += n;
        // The next request goes out once the first range is in, so the upload never runs dry.
        if (cycle >= kRange && received < kTotalBytes) ask();
      }
    }
    cpu += processCpuSeconds() - cpuStart;
    state.PauseTiming();
    c.connector.reset();
    c.pool.reset();
    state.ResumeTiming();
  }
  report(state, cpu);
}

void BM_PlainSocketCopy(benchmark::State& state) {
  double cpu = 0;
  runPlainSocketCopy(state, kTotalBytes, 64 * 1024, &cpu);
  report(state, cpu);
}

}  // namespace

BENCHMARK(BM_PlainSocketCopy)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_UploadPoolToDownloader)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
