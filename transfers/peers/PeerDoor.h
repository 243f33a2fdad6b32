#pragma once
// The listening door on the client's peer port: it accepts while the socket pool holds fewer than
// twice the connection limit and the remote address holds fewer than its share of connections
// (IncomingConnections::kMaxPerAddress), and makes an accepted Peer of each socket. A full door
// makes room for a newcomer by closing the connection there that has done least
// (IncomingConnections::chooseToClose), so hosts that fill it cannot keep everyone else out.
#include <atomic>
#include <cstdint>
#include <memory>

#include "foundation/TCPDoor.h"

class PeerList;

class PeerDoor : public TCPDoor {
 public:
  // Where the transfers keep their current door. Shared with each door they open, so a door the
  // socket pool destroys after the transfers have gone still has a slot to leave.
  using Slot = std::shared_ptr<std::atomic<PeerDoor*>>;

  // Becomes the slot's current door; leaves it again when destroyed while still there.
  PeerDoor(PeerList& list, int port, Slot current);
  ~PeerDoor() override;

  bool admits(i4_socket* accepted) override;
  Connection* makeConnection(i4_socket* socket) override;

 private:
  // Whether the socket pool holds fewer than twice the connection limit.
  bool hasRoom();
  // Closes the connection that has done least, for one from ip; false when none may go.
  bool makeRoomFor(uint32_t ip);

  PeerList& peerList_;
  Slot current_;
};
