#pragma once
// The listening door on the client's peer port: it accepts while the socket pool holds fewer than
// twice the connection limit and the remote address holds fewer than its share of connections
// (IncomingConnections::kMaxPerAddress), and makes an accepted Peer of each socket. A full door
// makes room for a newcomer by closing the connection there that has done least
// (IncomingConnections::chooseToClose), so hosts that fill it cannot keep everyone else out.
#include <cstdint>

#include "foundation/TCPDoor.h"

class PeerList;

class PeerDoor : public TCPDoor {
 public:
  // Becomes the current door (see currentDoor).
  PeerDoor(PeerList& list, int port);
  ~PeerDoor() override;

  bool admits(i4_socket* accepted) override;
  Connection* makeConnection(i4_socket* socket) override;

  // The one current door, or null; the transfer start and a port change test and set it.
  static PeerDoor* currentDoor();
  static void setCurrentDoor(PeerDoor* door);

 private:
  // Whether the socket pool holds fewer than twice the connection limit.
  bool hasRoom();
  // Closes the connection that has done least, for one from ip; false when none may go.
  bool makeRoomFor(uint32_t ip);

  PeerList& peerList_;
};
