// Feeds arbitrary bytes to the index-server link's handler: the first byte picks the TCP link
// (the rest is the framed stream the server sent) or the UDP exchange (the rest is one datagram
// body after its opcode, from the server's UDP port).
#include <cstddef>
#include <cstdint>

#include "core/Core.h"
#include "core/InstallProtocol.h"
#include "foundation/Connection.h"
#include "foundation/TaskThread.h"
#include "servers/ExServerAnnex.h"
#include "servers/MainServer.h"
#include "servers/ServerGateway.h"
#include "servers/ServerPool.h"
#include "v4oru/error/error.h"
#include "v4oru/file/file.h"

namespace {
constexpr uint32_t kServerIp = 0x0100007F;
constexpr int kServerPort = 4661;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The decoder runs where the task thread would run it; this thread stands in for it.
  TaskThreadScope taskThread;
  if (size < 2) return 0;
  // Made once and kept, like the queue its handler would register with.
  static Core* core = [] {
    auto* made = new Core();
    installProtocol(made->options.protocols(), nullptr);
    return made;
  }();
  ServerGateway gateway(*core);
  gateway.startWith(nullptr, nullptr, nullptr, nullptr);
  ServerPool* pool = &gateway.serverPool();
  pool->addServer(kServerIp, kServerPort);
  i4_ram_file_class in(const_cast<uint8_t*>(data + 2), static_cast<uint32_t>(size - 2), 0);
  if (data[0] & 1) {
    ExServerAnnex annex(*pool);
    annex.handleDatagram(data[1], &in, kServerIp, kServerPort + kServerUdpPortOffset);
  } else {
    ServerMeta record;
    record.ip = kServerIp;
    record.port = kServerPort;
    MainServer link(*pool, &record);
    pool->setCurrentLink(&link);
    for (int i = 0; i < 10000 && !link.hasEnded(); ++i) {
      receiveBudget = kUnlimitedBudget;
      try {
        if (!link.readPacketFrom(&in)) break;
      } catch (i4_err&) {
        break;
      }
    }
    pool->setCurrentLink(nullptr);
  }
  receiveBudget = kUnlimitedBudget;
  return 0;
}
