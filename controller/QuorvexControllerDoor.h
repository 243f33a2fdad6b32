#pragma once
// The listening door of the remote controller: it accepts every connection as a QuorvexController
// reporting to the user interface, which bounds the connections waiting for their login (a new
// one makes room); the login decides which one stays.
#include "foundation/TCPDoor.h"

class QuorvexTCPUI;
class SocketPool;

class QuorvexControllerDoor : public TCPDoor {
 public:
  static constexpr int kListenTimeoutMs = 10000;

  QuorvexControllerDoor(QuorvexTCPUI* ui, int port) : TCPDoor(port), ui_(ui) {}

  // Opens the door for ui in pool on port (0: any free port); returns the port it listens on, 0
  // when there is no pool or it could not listen, which it tells the current output interface
  // with the port and how to change it.
  static int open(QuorvexTCPUI* ui, SocketPool* pool, int port);

  // Rates, and the time that failed logins wait.
  void tick(int elapsedMs) override;
  Connection* makeConnection(i4_socket* socket) override;
  // The port the socket is bound to (the one chosen when listening on 0); 0 without a socket.
  int boundPort();

 private:
  QuorvexTCPUI* ui_;
};
