/*
 * Holds the one CoreUI that getCoreUI returns, swapped atomically by setCoreUI.
 */
#include "core/CoreUI.h"

#include <atomic>

namespace {
std::atomic<CoreUI*> gCoreUI{nullptr};
}

void setCoreUI(CoreUI* ui) {
  gCoreUI.store(ui);
}
CoreUI* getCoreUI() {
  return gCoreUI.load();
}
