// Transfer speed over loopback: 256 MiB in frames of about 64 KiB between two connections of one
// socket pool with unlimited budgets, next to a plain non-blocking socket copy of the same bytes
// in chunks of the same size (one thread, one poll per round, like the pool).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/ConnectRegistry.h"
#include "foundation/NetProtocolHolder.h"
#include "foundation/SocketPool.h"
#include "foundation/TCPConnection.h"
#include "foundation/TCPDoor.h"
#include "plain_copy.h"
#include "support/loopback.h"
#include "v4oru/network/address.h"
#include "v4oru/network/protocol.h"

namespace {

constexpr int64_t kTotalBytes = 256LL * 1024 * 1024;
constexpr int kFrameBody = 64 * 1024 - 5;  // a frame of 64 KiB with its header
constexpr int kQueueDepth = 8;

struct Counters {
  int64_t received = 0;
  std::atomic<TCPConnection*> outgoing{nullptr};
};

class Sink : public TCPConnection {
 public:
  Sink(Counters* c, i4_socket* s) : TCPConnection(s), counters_(c) {}
  bool onPacket(uint8_t, i4_file* body) override {
    counters_->received += body->size();
    return true;
  }

 private:
  Counters* counters_;
};

class Source : public TCPConnection {
 public:
  Source(Counters* c, uint32_t ip, int port) : TCPConnection(ip, port), counters_(c) {}
  void onConnected() override { counters_->outgoing.store(this); }

 private:
  Counters* counters_;
};

class Door : public TCPDoor {
 public:
  Door(Counters* c, int port) : TCPDoor(port), counters_(c) {}
  Connection* makeConnection(i4_socket* s) override { return new Sink(counters_, s); }

 private:
  Counters* counters_;
};

void BM_SocketPoolFrames(benchmark::State& state) {
  // The benchmark's own pools listen and connect through a plain protocol.
  static NetProtocolHolder protocols;
  if (!protocols.get()) protocols.install(i4_create_tcpip_protocol(nullptr));
  std::vector<uint8_t> payload(kFrameBody, 0x5A);
  for (auto _ : state) {
    state.PauseTiming();
    Counters counters;
    auto pool = std::make_unique<SocketPool>(protocols);
    auto* door = new Door(&counters, 0);
    if (!door->listen(pool->protocol(), 0)) {
      state.SkipWithError("listen failed");
      delete door;
      break;
    }
    std::unique_ptr<i4_address> local(door->getSocket()->local_address());
    const int port = local->get_port();
    pool->add(door);
    pool->run(1);
    auto registry = std::make_unique<ConnectRegistry>(pool.get());
    // In network order the address's bytes are the dotted numbers, as the client holds them.
    uint32_t ip = testsupport::loopbackAddress(0).sin_addr.s_addr;
    registry->connectAsync(new Source(&counters, ip, port));
    while (!counters.outgoing.load()) pool->run(1);
    TCPConnection* out = counters.outgoing.load();
    registry.reset();
    state.ResumeTiming();

    int64_t queued = 0;
    while (counters.received < kTotalBytes) {
      while (queued < kTotalBytes && out->sendQueue().size() < kQueueDepth) {
        int body = static_cast<int>(std::min<int64_t>(kFrameBody, kTotalBytes - queued));
        auto p = std::make_unique<TCPPacket>(body);
        p->file()->write(payload.data(), body);
        out->sendPacket(std::move(p));
        queued += body;
      }
      pool->run(1);
    }
    state.PauseTiming();
    pool.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kTotalBytes);
}

void BM_PlainSocketCopy(benchmark::State& state) {
  runPlainSocketCopy(state, kTotalBytes, kFrameBody + 5);
  state.SetBytesProcessed(state.iterations() * kTotalBytes);
}

}  // namespace

BENCHMARK(BM_PlainSocketCopy)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_SocketPoolFrames)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
