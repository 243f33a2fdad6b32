/*
 * Holds the installed transfer hooks; while none is set, or null is set, a shared do-nothing
 * instance answers.
 */
#include "core/TransferHooks.h"

#include <atomic>

namespace {
TransferHooks g_noHooks;
std::atomic<TransferHooks*> g_hooks{nullptr};
}  // namespace

void setTransferHooks(TransferHooks* hooks) {
  g_hooks.store(hooks);
}

TransferHooks& transferHooks() {
  TransferHooks* hooks = g_hooks.load();
  return hooks ? *hooks : g_noHooks;
}
