// Transfer speed between two real clients over loopback: one client binary shares a 256 MiB file
// from its incoming directory, the other downloads it with the test index server naming the
// sharer as the source. The time is from the download's first request (the link typed at the
// downloader) to the finished file in its incoming directory (which includes the whole-file check
// and the move); data_MBps is the file's size over the time from the first data byte reaching the
// downloader to the finished file, and the CPU time of both processes over that span is reported
// per GB. Next to it, a plain non-blocking socket copy of the same amount over loopback in the
// same run, with the CPU time of this process per GB.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "plain_copy.h"
#include "process_cpu.h"
#include "two_clients.h"

namespace {

constexpr int64_t kSize = 256LL * 1024 * 1024;
// What the downloader reads before the first data: greeting, file name, part map and hash set.
constexpr int64_t kControlBytes = 2048;

// Bytes the process has read through system calls so far (sockets included), from /proc.
int64_t processReadBytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/io");
  std::string key;
  int64_t value = 0;
  while (in >> key >> value)
    if (key == "rchar:") return value;
  return -1;
}

int64_t fileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

void report(benchmark::State& state, double cpuSeconds) {
  const double bytes = static_cast<double>(state.iterations()) * kSize;
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["cpu_s_per_GB"] = cpuSeconds / (bytes / 1e9);
}

void BM_TwoClientsOverLoopback(benchmark::State& state) {
  const std::string data = testsupport::testBytes(kSize, 42);
  const std::string hash = testsupport::hashBytes(data).fileHash;
  double cpu = 0;
  double sent = 0;
  double dataSeconds = 0;
  for (auto _ : state) {
    TwoClients two(data, hash);
    auto& sharer = two.sharer;
    auto& downloader = two.downloader;
    const int64_t readBefore = processReadBytes(downloader->pid());
    auto requested = std::chrono::steady_clock::now();
    two.download(kSize, hash);
    // The first data byte: the downloader has read more than the greeting, the file's name, its
    // part map and hash set come to (under 2 KiB). Looked at closely, so the moment is not missed
    // by much: on loopback a part goes by in a few milliseconds.
    while (processReadBytes(downloader->pid()) - readBefore <= kControlBytes &&
           std::chrono::steady_clock::now() - requested < std::chrono::seconds(60)) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const auto firstData = std::chrono::steady_clock::now();
    const double cpuStart = processCpuSeconds(sharer->pid()) + processCpuSeconds(downloader->pid());
    bool done = testsupport::waitFor(
        [&] { return fileSize(two.downloaderDir.file("incoming/big.bin")) == kSize; },
        std::chrono::seconds(600));
    auto end = std::chrono::steady_clock::now();
    cpu += processCpuSeconds(sharer->pid()) + processCpuSeconds(downloader->pid()) - cpuStart;
    dataSeconds += std::chrono::duration<double>(end - firstData).count();
    // The downloader keeps its connection to the sharer's door a while after the file is in.
    sent += static_cast<double>(bytesAckedFrom(sharer->doorPort()));
    if (!done) state.SkipWithError("the download did not finish");
    state.SetIterationTime(std::chrono::duration<double>(end - requested).count());
    two.quit();
  }
  report(state, cpu);
  state.counters["data_MBps"] =
      static_cast<double>(state.iterations()) * static_cast<double>(kSize) / 1e6 / dataSeconds;
  // What the sharer sent on its door's connections (blocks with their headers, ranges sent twice
  // included) per byte of the file: a little above 1 when no range goes out twice.
  state.counters["sent_per_byte"] =
      sent / (static_cast<double>(state.iterations()) * static_cast<double>(kSize));
}
BENCHMARK(BM_TwoClientsOverLoopback)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_PlainSocketCopy(benchmark::State& state) {
  double cpu = 0;
  runPlainSocketCopy(state, kSize, 64 * 1024, &cpu);
  report(state, cpu);
}
BENCHMARK(BM_PlainSocketCopy)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
