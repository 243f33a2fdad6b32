/*
 * Shows or changes the peer port from a console line, reporting the outcome through the user
 * interface.
 */
#include "console/PortCommand.h"

#include <string>
#include <vector>

#include "core/CommandArgs.h"
#include "foundation/UIGateway.h"
#include "transfers/TransferGateway.h"
#include "transfers/TransferOptions.h"

void cmdPort(TransferGateway& transfers, char* line) {
  std::vector<std::string> words = splitCommandLine(line);
  // With no argument the port is 0, which falls into the show-current-port branch, as does any
  // number outside 1 to kMaxPort.
  int port = words.size() >= 2 ? numberArg(words[1]) : 0;
  if (port < 1 || port > TransferOptions::kMaxPort) {
    getUIGateway()->message("%d", transfers.options().getPort());
  } else if (transfers.setPort(port)) {
    getUIGateway()->message("TCP port changed to %u", static_cast<unsigned>(port));
  } else {
    // The door's own lines said why.
    getUIGateway()->message("TCP port not changed.");
  }
}
