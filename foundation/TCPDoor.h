#pragma once
// A listening socket in the socket pool: each slice in which it is readable it accepts one
// connection, makes the connection object for it and queues it into the pool. The base of the
// peer door and the remote controller's door.
#include "foundation/Connection.h"

class i4_protocol;

class TCPDoor : public ClockedConnection {
 public:
  explicit TCPDoor(int port) : port_(port) {}

  bool doTask() override;
  int wantedEvents() const override { return kReadyRead | kReadyError; }
  const char* describe(i4_string& text) override;
  // Whether another connection may be accepted now; default true.
  virtual bool acceptsMore() { return true; }
  // Whether this accepted socket may stay (a door may bound what one address holds); a socket
  // refused here is closed at once. Default true.
  virtual bool admits(i4_socket* accepted) {
    (void)accepted;
    return true;
  }
  // The connection object for an accepted (non-blocking) socket, which it takes over.
  virtual Connection* makeConnection(i4_socket* socket) = 0;

  // Listens through the protocol given (that of the client whose pool the door joins). False when
  // the door already listens or the protocol is null, or the listen fails. The time-out matters
  // only with a proxy.
  bool listen(i4_protocol* protocol, int timeoutMs);
  int getPort() const { return port_; }

 protected:
  int port_;
};
