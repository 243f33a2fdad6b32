// Two walks over long lists that the task thread makes in one go: offering every shared file to
// the index server (at each new client ID and after each completed download), and removing the
// filtered records from a search-result list. Each at 10,000, 20,000 and 40,000 records, next to
// a plain reference over the same records: copying each shared record once, and testing each
// result against the filter once. Linear work keeps the ratio to the reference flat as the list
// grows.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>

#include "core/Core.h"
#include "core/FileList.h"
#include "core/FileMeta.h"
#include "core/FilterMaster.h"
#include "core/MessageQ.h"
#include "core/TransferHooks.h"
#include "foundation/MetaTag.h"
#include "foundation/Packet.h"
#include "foundation/TCPConnection.h"
#include "foundation/TypedList.h"
#include "servers/MainServer.h"
#include "servers/ServerGateway.h"
#include "servers/ServerMessages.h"
#include "servers/ServerMeta.h"
#include "servers/ServerPool.h"
#include "support/pool_helpers.h"
#include "v4oru/file/file.h"

namespace {

// A record with a distinct hash, a name and a size, as the hash thread makes them.
FileMeta* makeRecord(int i, const char* kind) {
  auto* file = new FileMeta();
  std::memcpy(file->hash, &i, sizeof i);
  std::string name = "shared " + std::string(kind) + " number " + std::to_string(i) + ".mp3";
  file->setFileName(name.c_str());
  int size = 3000000 + i;
  file->setTagById(TagId::Size, &size);
  int priority = 0;
  file->setTagById(TagId::Priority, &priority);
  return file;
}

struct SharedHooks : TransferHooks {
  FileList* sharedFiles() override { return &shared; }
  FileList shared;
};

// The offer packets the link queued are dropped between iterations.
void dropQueued(MainServer& link) {
  LLsafe& queue = link.sendQueue();
  while (void* packet = queue.removeAt(0)) delete static_cast<TCPPacket*>(packet);
}

void BM_PublishSharedFiles(benchmark::State& state) {
  initTagNames();
  testsupport::installPlainProtocol();
  SharedHooks hooks;
  for (int i = 0; i < state.range(0); ++i) hooks.shared.add(makeRecord(i, "file"));
  MessageQ queue;
  Core core;
  ServerGateway gateway(core);
  gateway.setTransferHooks(hooks);
  gateway.startWith(nullptr, nullptr, &queue, nullptr);
  ServerMeta record;
  record.ip = 0x0100007F;
  record.port = 4661;
  {
    MainServer link(gateway.serverPool(), &record);
    gateway.serverPool().setCurrentLink(&link);
    // A link is offered files once the server gave it a client ID.
    uint8_t clientId[4] = {1, 0, 0, 10};
    i4_ram_file_class idChange(clientId, sizeof clientId, 0);
    link.onPacket(ServerOp::IdChange, &idChange);
    for (auto _ : state) {
      gateway.publishFiles();
      state.PauseTiming();
      // A new link: everything is offered again.
      gateway.resetServerState();
      dropQueued(link);
      state.ResumeTiming();
    }
    gateway.serverPool().setCurrentLink(nullptr);
  }
  hooks.shared.clear();
}
BENCHMARK(BM_PublishSharedFiles)->Arg(10000)->Arg(20000)->Arg(40000)->Unit(benchmark::kMillisecond);

// Reference: one copy of each shared record, the least an offer of every file does.
void BM_CopySharedFiles(benchmark::State& state) {
  initTagNames();
  FileList shared;
  for (int i = 0; i < state.range(0); ++i) shared.add(makeRecord(i, "file"));
  for (auto _ : state) {
    FileList copies;
    for (FileMeta* file : ListView<FileMeta>(shared.getList())) copies.add(new FileMeta(file));
    benchmark::DoNotOptimize(copies.getList()->count());
    state.PauseTiming();
    copies.clear();
    state.ResumeTiming();
  }
  shared.clear();
}
BENCHMARK(BM_CopySharedFiles)->Arg(10000)->Arg(20000)->Arg(40000)->Unit(benchmark::kMillisecond);

// Every other result holds the filter's text, so half the list is removed.
void fillResults(FileList& results, int n) {
  for (int i = 0; i < n; ++i) results.add(makeRecord(i, i % 2 == 0 ? "unwanted" : "song"));
}

void BM_FilterResults(benchmark::State& state) {
  initTagNames();
  FilterMaster filter;
  filter.addLine("unwanted");
  for (auto _ : state) {
    state.PauseTiming();
    FileList results;
    fillResults(results, static_cast<int>(state.range(0)));
    state.ResumeTiming();
    filter.filterList(&results);
    state.PauseTiming();
    if (results.getList()->count() != state.range(0) / 2) state.SkipWithError("wrong count");
    results.clear();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FilterResults)->Arg(10000)->Arg(20000)->Arg(40000)->Unit(benchmark::kMillisecond);

// Reference: the filter's test of each result, nothing removed.
void BM_TestResultsAgainstFilter(benchmark::State& state) {
  initTagNames();
  FilterMaster filter;
  filter.addLine("unwanted");
  FileList results;
  fillResults(results, static_cast<int>(state.range(0)));
  for (auto _ : state) {
    int matched = 0;
    for (FileMeta* file : ListView<FileMeta>(results.getList()))
      matched += filter.isFiltered(file) ? 1 : 0;
    benchmark::DoNotOptimize(matched);
  }
  results.clear();
}
BENCHMARK(BM_TestResultsAgainstFilter)
    ->Arg(10000)
    ->Arg(20000)
    ->Arg(40000)
    ->Unit(benchmark::kMillisecond);

}  // namespace
