// Feeds arbitrary bytes to a remote-controller connection as the framed stream its controller
// sent: the first byte picks whether the stream starts right after a valid login (the requests)
// or at the login itself.
#include <cstddef>
#include <cstdint>
#include <string>

#include "controller/ControllerOptions.h"
#include "controller/GUIController.h"
#include "controller/TcpipUI.h"
#include "core/Core.h"
#include "core/InstallProtocol.h"
#include "core/MessageQ.h"
#include "foundation/Connection.h"
#include "foundation/TaskThread.h"
#include "servers/ServerGateway.h"
#include "servers/ServerPool.h"
#include "support/recording_transfers.h"
#include "v4oru/error/error.h"
#include "v4oru/file/file.h"

namespace {

// 0xE3, length 11, op 100, "a", "b".
const uint8_t kLogin[] = {0xE3, 11, 0, 0, 0, 100, 1, 0, 'a', 1, 0, 'b'};

void feed(GUIController& controller, i4_file* in) {
  // A stream that has nothing left only ever answers "not yet".
  while (!controller.hasEnded() && in->tell() < in->size()) {
    receiveBudget = kUnlimitedBudget;
    try {
      if (!controller.readPacketFrom(in)) break;
    } catch (i4_err&) {
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The decoder runs where the task thread would run it; this thread stands in for it.
  TaskThreadScope taskThread;
  if (size < 1) return 0;
  static ServerGateway* gateway = [] {
    auto* core = new Core();
    installProtocol(core->options.protocols(), nullptr);
    auto* g = new ServerGateway(*core);
    g->startWith(nullptr, nullptr, nullptr, nullptr);
    g->serverPool().addServer(0x0100007F, 4661);
    return g;
  }();
  // No download or upload exists, and nothing is shared.
  static testsupport::RecordingTransfers transfers;
  // What the requests post; no handler takes it.
  static MessageQ queue;
  static QuorvexTCPUI* ui = [] {
    static ControllerOptions options{gateway->core().options};
    options.setCredentials("a", "b");
    auto* u = new QuorvexTCPUI(nullptr, nullptr, nullptr, nullptr, transfers, queue, options);
    u->setServerPool(&gateway->serverPool());
    return u;
  }();
  {
    QuorvexController controller(nullptr, ui);
    if (data[0] & 1) {
      i4_ram_file_class login(const_cast<uint8_t*>(kLogin), sizeof kLogin, 0);
      feed(controller, &login);
    }
    i4_ram_file_class in(const_cast<uint8_t*>(data + 1), static_cast<uint32_t>(size - 1), 0);
    feed(controller, &in);
  }
  // What the requests posted is freed by the queue.
  while (queue.pending() > 0) queue.run(0);
  receiveBudget = kUnlimitedBudget;
  return 0;
}
