// Start-up with a large saved state: 100,000 known files (known.met) and 5,000 servers
// (server.met), measured from the process start until a command typed at once has run, which
// happens only after the saved state loaded (the command travels behind the load on the task
// thread). Next to it the same start with no saved state.
//
// A restart sharing 20,000 files that known.met holds unchanged, measured from the process start
// until "Done loading shared files." is shown and the index server has been offered every file;
// next to it the first share of the same files (each one hashed, at the hash thread's pace).
#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "core/FileList.h"
#include "foundation/MetaTag.h"
#include "support/binary_driver.h"
#include "support/fake_index_server.h"
#include "support/fake_wire.h"
#include "support/temp_dir.h"

namespace {

constexpr int kKnownFiles = 100000;
constexpr int kServers = 5000;
constexpr int kSharedFiles = 20000;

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

// kSharedFiles small files in the client's incoming directory (always shared); with `known`, a
// known.met that holds each of them as it is on disk (name, size, time), under a made-up hash.
bool writeSharedFiles(const testsupport::TempDir& dir, bool known) {
  const std::string incoming = dir.file("incoming");
  if (mkdir(incoming.c_str(), 0700) != 0) return false;
  FileList records;
  bool written = true;
  for (int i = 0; i < kSharedFiles && written; ++i) {
    const std::string name = "shared file " + std::to_string(i) + ".txt";
    const std::string path = incoming + "/" + name;
    const std::string content = "the content of file " + std::to_string(i) + "\n";
    struct stat st;
    written = testsupport::writeFile(path, content) && stat(path.c_str(), &st) == 0;
    if (!written || !known) continue;
    auto* file = new FileMeta();
    std::memcpy(file->hash, &i, sizeof i);
    file->hash[15] = 0x5A;
    file->date = static_cast<uint32_t>(st.st_mtime);
    file->setFileName(name.c_str());
    int size = static_cast<int>(content.size());
    file->setTagById(TagId::Size, &size);
    records.add(file);
  }
  if (known && written) written = records.save(dir.file("known.met").c_str());
  records.clear();
  return written;
}

// One start until the shared files are loaded and every one was offered to the server; then the
// client is let go (untimed).
void shareOnce(benchmark::State& state, const std::string& dir, std::chrono::minutes limit) {
  testsupport::FakeIndexServer server;
  // The server list of an earlier start would hold the last server, at a port now gone.
  std::remove((dir + "/server.met").c_str());
  auto begin = std::chrono::steady_clock::now();
  auto driver = std::make_unique<testsupport::BinaryDriver>(QUORVEX_BINARY, dir);
  driver->type("n 127.0.0.1 " + std::to_string(server.tcpPort()) + "\nc 1\n");
  const auto deadline = begin + limit;
  bool loaded = driver->waitForOutput("Done loading shared files.", 1, limit);
  while (loaded && server.published().size() < static_cast<size_t>(kSharedFiles) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto end = std::chrono::steady_clock::now();
  if (!loaded || server.published().size() < static_cast<size_t>(kSharedFiles))
    state.SkipWithError("the files were not loaded and offered in time");
  state.SetIterationTime(std::chrono::duration<double>(end - begin).count());
  state.counters["offered"] = static_cast<double>(server.published().size());
  driver->type("q\ny\n");
  driver->waitExit(std::chrono::seconds(60));
}

void BM_RestartSharingKnownFiles(benchmark::State& state) {
  testsupport::TempDir dir;
  if (!writeSharedFiles(dir, true)) {
    state.SkipWithError("shared files not written");
    return;
  }
  for (auto _ : state) shareOnce(state, dir.path(), std::chrono::minutes(5));
}
BENCHMARK(BM_RestartSharingKnownFiles)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// Hashes every file: minutes at the hash thread's pace, so one iteration.
void BM_FirstShareOfTheSameFiles(benchmark::State& state) {
  for (auto _ : state) {
    testsupport::TempDir dir;
    if (!writeSharedFiles(dir, false)) {
      state.SkipWithError("shared files not written");
      return;
    }
    shareOnce(state, dir.path(), std::chrono::minutes(40));
  }
}
BENCHMARK(BM_FirstShareOfTheSameFiles)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
