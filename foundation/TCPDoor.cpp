/*
 * Accepts incoming stream connections for the socket pool. doTask checks the listening socket's
 * readiness in the pool's socket set and accepts at most one connection per call. It then either
 * hands a non-blocking connection object to the pool or closes the socket. listen installs the
 * socket that doTask uses, through setSocket.
 */
#include "foundation/TCPDoor.h"

#include <memory>

#include "foundation/SocketPool.h"
#include "v4oru/error/error.h"
#include "v4oru/network/protocol.h"
#include "v4oru/network/socket.h"

bool TCPDoor::doTask() {
  try {
    int flags = socket_->ready_in_set(getSocketPool()->getSocketSet(), kReadyRead | kReadyError);
    // An error on the listening socket takes the door out of the pool, and the call reports no
    // work.
    if (flags & kReadyError) {
      getSocketPool()->remove(this);
      return false;
    }
    if (!(flags & kReadyRead)) return false;
    i4_socket* accepted = nullptr;
    if (!socket_->accept(&accepted)) {
      delete accepted;
      return false;
    }
    if (!accepted) return false;
    if (acceptsMore() && admits(accepted)) {
      accepted->set_blocking(false);
      getSocketPool()->add(std::unique_ptr<Connection>(makeConnection(accepted)));
    } else {
      // A refused socket is closed and deleted here and never reaches makeConnection.
      accepted->close();
      delete accepted;
    }
    return true;
  } catch (i4_err&) {
    return false;
  }
}

const char* TCPDoor::describe(i4_string& text) {
  (void)text;
  return "TCPDoor";
}

bool TCPDoor::listen(i4_protocol* protocol, int timeoutMs) {
  if (socket_) return false;
  if (!protocol) return false;
  i4_socket* socket = protocol->listen(port_, timeoutMs, I4_SOCKET_STREAM, nullptr);
  if (!socket) return false;
  socket->set_blocking(false);
  setSocket(socket);
  return true;
}
