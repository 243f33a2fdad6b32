#include "transfers/TransferUI.h"

#include <atomic>

#include "foundation/UIGateway.h"

void TransferUI::listenFailed(int port) {
  UIGateway* ui = getUIGateway();
  ui->message("ERROR: can't listen on port %d.", port);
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
