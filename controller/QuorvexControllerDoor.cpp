#include "controller/QuorvexControllerDoor.h"

#include <memory>

#include "controller/GUIController.h"
#include "controller/TcpipUI.h"
#include "foundation/SocketPool.h"
#include "foundation/UIGateway.h"
#include "v4oru/network/address.h"
#include "v4oru/network/socket.h"

int QuorvexControllerDoor::open(QuorvexTCPUI* ui, SocketPool* pool, int port) {
  if (pool == nullptr) return 0;
  auto door = std::make_unique<QuorvexControllerDoor>(ui, port);
  // Said as the peer door says it: without it no controller can reach the client, and a silent
  // failure would look like a client waiting for its controller.
  if (!door->listen(pool->protocol(), kListenTimeoutMs)) {
    UIGateway* console = getUIGateway();
    console->message("ERROR: can't listen on controller port %d.", port);
    console->message("Port is probably in use.");
    console->message("Change port by typing: 'aport ####' at the prompt, then restart.");
    return 0;
  }
  int bound = door->boundPort();
  pool->add(std::move(door));
  return bound;
}

void QuorvexControllerDoor::tick(int elapsedMs) {
  TCPDoor::tick(elapsedMs);
  ui_->loginGuard().advance(elapsedMs);
  ui_->chooseNextLogin();
}

Connection* QuorvexControllerDoor::makeConnection(i4_socket* socket) {
  return new QuorvexController(socket, ui_);
}

int QuorvexControllerDoor::boundPort() {
  if (socket_ == nullptr) return 0;
  std::unique_ptr<i4_address> local(socket_->local_address());
  return local ? local->get_port() : 0;
}
