/*
 * Gives the default listen-failure event: three messages on the user interface gateway naming the
 * port.
 */
#include "transfers/TransferUI.h"

#include "foundation/UIGateway.h"

void TransferUI::listenFailed(int port) {
  UIGateway* ui = getUIGateway();
  ui->message("ERROR: can't listen on port %d.", port);
  ui->message("Port is probably in use.");
  ui->message("Change port by typing: 'port ####' at the prompt.");
}
