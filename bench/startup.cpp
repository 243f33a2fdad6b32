// Start-up with a large saved state: 100,000 known files (known.met) and 5,000 servers
// (server.met), measured from the process start until a command typed at once has run, which
// happens only after the saved state loaded (the command travels behind the load on the task
// thread). Next to it the same start with no saved state.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>

#include "core/FileList.h"
#include "foundation/MetaTag.h"
#include "support/binary_driver.h"
#include "support/fake_wire.h"
#include "support/temp_dir.h"

namespace {

constexpr int kKnownFiles = 100000;
constexpr int kServers = 5000;

bool writeKnownMet(const std::string& path) {
  FileList known;
  for (int i = 0; i < kKnownFiles; ++i) {
    auto* file = new FileMeta();
    std::memcpy(file->hash, &i, sizeof i);
    file->date = 1700000000u + static_cast<uint32_t>(i);
    std::string name = "shared file number " + std::to_string(i) + ".mp3";
    file->setFileName(name.c_str());
    int size = 3000000 + i;
    file->setTagById(TagId::Size, &size);
    known.add(file);
  }
  bool saved = known.save(path.c_str());
  known.clear();
  return saved;
}

bool writeServerMet(const std::string& path) {
  std::vector<testsupport::WireServerRecord> servers;
  for (int i = 0; i < kServers; ++i) {
    testsupport::WireServerRecord server;
    // Loopback addresses only: nothing leaves the machine should the client try one.
    server.ip = 0x7F | (static_cast<uint32_t>(i % 250 + 1) << 8) |
                (static_cast<uint32_t>(i / 250 + 1) << 16);
    server.port = 4661;
    server.tags.push_back(
        testsupport::WireTag::string(testsupport::tagname::kName, "server " + std::to_string(i)));
    servers.push_back(server);
  }
  return testsupport::writeFile(path, testsupport::serverMetFile(servers));
}

// One start: until the typed command's answer shows, then the client is let go (untimed).
void startOnce(benchmark::State& state, const std::string& dir) {
  auto begin = std::chrono::steady_clock::now();
  auto driver = std::make_unique<testsupport::BinaryDriver>(QUORVEX_BINARY, dir);
  driver->type("vo\n");
  if (!driver->waitForOutput("AdminPort:", 1, std::chrono::seconds(60)))
    state.SkipWithError("the command never ran");
  auto end = std::chrono::steady_clock::now();
  state.SetIterationTime(std::chrono::duration<double>(end - begin).count());
  driver->closeInput();
  driver->waitExit(std::chrono::seconds(60));
}

void BM_StartWithLargeState(benchmark::State& state) {
  testsupport::TempDir dir;
  if (!writeKnownMet(dir.file("known.met")) || !writeServerMet(dir.file("server.met"))) {
    state.SkipWithError("state files not written");
    return;
  }
  for (auto _ : state) startOnce(state, dir.path());
}
BENCHMARK(BM_StartWithLargeState)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_StartWithNoState(benchmark::State& state) {
  testsupport::TempDir dir;
  for (auto _ : state) startOnce(state, dir.path());
}
BENCHMARK(BM_StartWithNoState)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
