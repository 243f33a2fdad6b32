#include "controller/QuorvexControllerDoor.h"

#include <memory>

#include "controller/GUIController.h"
#include "controller/TcpipUI.h"
#include "foundation/SocketPool.h"
#include "v4oru/network/address.h"
#include "v4oru/network/socket.h"

int QuorvexControllerDoor::open(QuorvexTCPUI* ui, SocketPool* pool, int port) {
  if (pool == nullptr) return 0;
  auto door = std::make_unique<QuorvexControllerDoor>(ui, port);
  // A door that cannot listen is not reported: the console goes on alone.
  if (!door->listen(pool->protocol(), kListenTimeoutMs)) return 0;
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
