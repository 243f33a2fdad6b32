// Download speed as users feel it: the client binary fetches a 256 MiB file over loopback from two
// fake peers named by the test index server, timed from the first data byte served to the
// finished file in the incoming directory (which includes the whole-file check and the move);
// next to it, a plain blocking socket copy of the same bytes over loopback in the same run. The
// fake peers send data blocks of 512 bytes (what a real sharer starts with) and of 10 KiB.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "support/binary_driver.h"
#include "support/fake_index_server.h"
#include "support/fake_uploader.h"
#include "support/temp_dir.h"

namespace {

constexpr int64_t kSize = 256LL * 1024 * 1024;

std::shared_ptr<const std::string> fileBytes() {
  static auto data = std::make_shared<const std::string>(testsupport::testBytes(kSize, 42));
  return data;
}

int64_t fileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

void BM_ClientDownloadFromTwoPeers(benchmark::State& state) {
  auto data = fileBytes();
  for (auto _ : state) {
    testsupport::TempDir dir;
    testsupport::FakeIndexServer server;
    testsupport::FakeUploader a(data, "big.bin", 0x61);
    testsupport::FakeUploader b(data, "big.bin", 0x62);
    a.setBlockSize(static_cast<size_t>(state.range(0)));
    b.setBlockSize(static_cast<size_t>(state.range(0)));
    const std::string& hash = a.hashes().fileHash;
    server.setSources(hash,
                      {{testsupport::kLoopbackId, a.port()}, {testsupport::kLoopbackId, b.port()}});
    testsupport::BinaryDriver client(QUORVEX_BINARY, dir.path());
    client.waitForOutput("> ");
    client.type("n 127.0.0.1 " + std::to_string(server.tcpPort()) + "\nc 1\n");
    client.waitForOutput("Connected to: 127.0.0.1");
    client.type("dllink qvx4://|file|big.bin|" + std::to_string(kSize) + "|" +
                testsupport::hexHash(hash) + "|\n");
    testsupport::waitFor([&] { return a.bytesSent() + b.bytesSent() > 0; },
                         std::chrono::seconds(60));
    auto begin = std::chrono::steady_clock::now();
    bool done =
        testsupport::waitFor([&] { return fileSize(dir.path() + "/incoming/big.bin") == kSize; },
                             std::chrono::seconds(600));
    auto end = std::chrono::steady_clock::now();
    if (!done) state.SkipWithError("the download did not finish");
    state.SetIterationTime(std::chrono::duration<double>(end - begin).count());
    client.type("q\ny\n");
    client.waitExit();
  }
  state.SetBytesProcessed(state.iterations() * kSize);
}
BENCHMARK(BM_ClientDownloadFromTwoPeers)
    ->ArgName("block_bytes")
    ->Arg(512)
    ->Arg(10240)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

void BM_PlainSocketCopy(benchmark::State& state) {
  auto data = fileBytes();
  for (auto _ : state) {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener, 1);
    socklen_t length = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    std::thread sender([&] {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
      size_t sent = 0;
      while (sent < data->size()) {
        ssize_t n = send(fd, data->data() + sent, std::min<size_t>(65536, data->size() - sent), 0);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      close(fd);
    });
    int fd = accept(listener, nullptr, nullptr);
    std::string copy(static_cast<size_t>(kSize), '\0');
    size_t got = 0;
    while (got < copy.size()) {
      ssize_t n = recv(fd, copy.data() + got, copy.size() - got, 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    sender.join();
    close(fd);
    close(listener);
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(state.iterations() * kSize);
}
BENCHMARK(BM_PlainSocketCopy)->Unit(benchmark::kMillisecond);

}  // namespace
