#include "transfers/TransferUI.h"

#include <atomic>

#include "core/CoreOptions.h"
#include "foundation/UIGateway.h"

void TransferUI::listenFailed() {
  // The transfers keep the own port equal to the door's port (doorPort).
  UIGateway* ui = getUIGateway();
  ui->message("ERROR: can't listen on port %d.", coreOptions().getOwnPort());
  ui->message("Port is probably in use.");
  ui->message("Change port by typing: 'port ####' at the prompt.");
}

namespace {
std::atomic<TransferUI*> g_transferUI{nullptr};
}

void setTransferUI(TransferUI* ui) {
  g_transferUI.store(ui);
}
TransferUI* getTransferUI() {
  return g_transferUI.load();
}
