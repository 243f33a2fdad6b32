/*
 * Wires the server side to the transfers' hooks, then brings the core, transfers and server up in
 * that order and takes them down in reverse.
 */
#include "app/ClientRoot.h"

ClientRoot::ClientRoot(const std::string& configDir) : core(configDir) {
  server.setTransferHooks(transfers.hooks());
}

void ClientRoot::start() {
  // Held before the core starts, so no hashing can begin until greeted() releases it.
  transfers.sharing().hashThread().hold();
  startCore(core);
  transfers.start();
  server.start();
}

void ClientRoot::greeted() {
  transfers.sharing().hashThread().release();
}

void ClientRoot::stop(const std::function<void()>& beforeCoreStops) {
  server.stop();
  transfers.stop();
  if (beforeCoreStops) runOnTaskThread(core, beforeCoreStops);
  stopCore(core);
}
