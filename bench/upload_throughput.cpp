// Upload speed over loopback as a downloader sees it: the client binary shares a 32 MiB file from
// its incoming directory and serves one raw downloader (this process, on a socket of its own, its
// frames taken in place from a large buffer) that greets it, asks for an upload slot and then for
// three ranges of 180 KiB at a time, the way downloads ask, asking again once the first range is
// in: 128 MiB in all per iteration. Next to it, a plain non-blocking socket copy of the same bytes
// in the same run. Both report MB/s; the upload also the client's processor seconds per GB.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "plain_copy.h"
#include "process_cpu.h"
#include "support/binary_driver.h"
#include "support/fake_peer.h"
#include "support/fake_uploader.h"
#include "support/loopback.h"
#include "support/temp_dir.h"

namespace {

namespace wire = testsupport::wire;
using Clock = std::chrono::steady_clock;

constexpr int64_t kTotalBytes = 128LL * 1024 * 1024;
constexpr uint32_t kFileSize = 32u * 1024 * 1024;
constexpr uint32_t kRange = 180 * 1024;

// A downloader on a raw blocking socket: frames are taken in place from one large buffer, so the
// reader costs a memcpy-free parse per frame and a system call per buffer, not per frame.
class RawDownloader {
 public:
  explicit RawDownloader(uint16_t port) : buffer_(4 << 20) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = testsupport::loopbackAddress(port);
    if (fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~RawDownloader() {
    if (fd_ >= 0) close(fd_);
  }
  bool connected() const { return fd_ >= 0; }
  bool send(uint8_t opcode, const std::string& payload) {
    return testsupport::sendAllFd(fd_, wire::packet(opcode, payload));
  }
  // The next frame: its opcode, and the payload's place in the buffer (valid until the next call);
  // false on close, error or time-out.
  bool next(uint8_t* opcode, const char** payload, size_t* length, int timeoutMs = 15000) {
    for (;;) {
      size_t have = end_ - begin_;
      if (have >= 5) {
        uint32_t n = 0;
        std::memcpy(&n, buffer_.data() + begin_ + 1, 4);
        if (n >= 1 && have >= 5 + static_cast<size_t>(n)) {
          *opcode = static_cast<uint8_t>(buffer_[begin_ + 5]);
          *payload = buffer_.data() + begin_ + 6;
          *length = n - 1;
          begin_ += 5 + n;
          return true;
        }
        if (5 + static_cast<size_t>(n) > buffer_.size()) buffer_.resize(5 + n);
      }
      if (begin_ > 0 && end_ + 65536 > buffer_.size()) {
        std::memmove(buffer_.data(), buffer_.data() + begin_, have);
        begin_ = 0;
        end_ = have;
      }
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, timeoutMs) <= 0) return false;
      ssize_t got = recv(fd_, buffer_.data() + end_, buffer_.size() - end_, 0);
      if (got <= 0) return false;
      end_ += static_cast<size_t>(got);
    }
  }

 private:
  int fd_ = -1;
  std::vector<char> buffer_;
  size_t begin_ = 0, end_ = 0;
};

void report(benchmark::State& state, double cpuSeconds) {
  const double bytes = static_cast<double>(state.iterations()) * kTotalBytes;
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["cpu_s_per_GB"] = cpuSeconds / (bytes / 1e9);
}

void BM_ClientUploadsToRawDownloader(benchmark::State& state) {
  testsupport::TempDir dir;
  mkdir(dir.file("incoming").c_str(), 0700);
  const std::string content = testsupport::testBytes(kFileSize, 7);
  testsupport::writeFile(dir.file("incoming/file.bin"), content);
  const std::string hash = testsupport::hashBytes(content).fileHash;
  testsupport::BinaryDriver client(QUORVEX_BINARY, dir.path());
  if (!client.waitForOutput("Done loading shared files.", 1, std::chrono::seconds(120))) {
    state.SkipWithError("the client did not share its file");
    return;
  }
  double cpu = 0;
  for (auto _ : state) {
    RawDownloader down(client.doorPort());
    uint8_t opcode = 0;
    const char* payload = nullptr;
    size_t length = 0;
    bool ready = down.connected() &&
                 down.send(0x01, wire::hello(wire::userRecord(wire::hash(0x42),
                                                              testsupport::clientIdOf("127.0.0.1"),
                                                              5000, "downloader"),
                                             0, 0)) &&
                 down.send(0x54, hash);
    while (ready && (ready = down.next(&opcode, &payload, &length)) && opcode != 0x55) {
    }
    if (!ready) {
      state.SkipWithError("no upload slot");
      break;
    }
    const double cpuStart = processCpuSeconds(client.pid());
    auto begin = Clock::now();
    int64_t received = 0;
    int64_t cycle = 0;
    uint32_t offset = 0;
    auto ask = [&] {
      std::string body = hash;
      for (uint32_t i = 0; i < 3; ++i) body += wire::u32(offset + i * kRange);
      for (uint32_t i = 0; i < 3; ++i) body += wire::u32(offset + (i + 1) * kRange);
      offset = (offset + 3 * kRange) % (kFileSize - 3 * kRange);
      cycle = 0;
      return down.send(0x47, body);
    };
    bool flowing = ask();
    while (flowing && received < kTotalBytes && down.next(&opcode, &payload, &length)) {
      if (opcode != 0x46 || length < 24) continue;
      const int64_t n = static_cast<int64_t>(length) - 24;
      received += n;
      cycle += n;
      // The next request goes out once the first range is in, so the upload never runs dry.
      if (cycle >= kRange && received < kTotalBytes) flowing = ask();
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - begin).count());
    cpu += processCpuSeconds(client.pid()) - cpuStart;
    if (received < kTotalBytes) {
      state.SkipWithError("the upload stopped");
      break;
    }
  }
  report(state, cpu);
  client.type("q\ny\n");
  client.waitExit();
}

void BM_PlainSocketCopy(benchmark::State& state) {
  double cpu = 0;
  runPlainSocketCopy(state, kTotalBytes, 64 * 1024, &cpu);
  report(state, cpu);
}

}  // namespace

BENCHMARK(BM_PlainSocketCopy)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ClientUploadsToRawDownloader)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseManualTime();
