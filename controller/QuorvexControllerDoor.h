#pragma once
// The listening door of the remote controller: it accepts every connection as a QuorvexController
// reporting to the user interface, which bounds the connections waiting for their login (a new
// one makes room); the login decides which one stays.
#include "foundation/TCPDoor.h"

class QuorvexTCPUI;

class QuorvexControllerDoor : public TCPDoor {
 public:
  QuorvexControllerDoor(QuorvexTCPUI* ui, int port) : TCPDoor(port), ui_(ui) {}

  // Rates, and the time that failed logins wait.
  void tick(int elapsedMs) override;
  Connection* makeConnection(i4_socket* socket) override;
  // The port the socket is bound to (the one chosen when listening on 0); 0 without a socket.
  int boundPort();

 private:
  QuorvexTCPUI* ui_;
};
