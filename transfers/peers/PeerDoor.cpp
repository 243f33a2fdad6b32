/*
 * Turns sockets accepted on the peer port into accepted Peers, deciding first whether each may
 * come in. admits refuses an address already over its share before anything else, then lets the
 * socket in while the pool has room; only a full pool calls makeRoomFor, which gathers the
 * incoming connections not already closing, fills in how each stands now (greeted, idle time, held
 * by anyone) and closes the one IncomingConnections::chooseToClose picks. The constructor puts the
 * door into the shared slot and the destructor takes it out.
 */
#include "transfers/peers/PeerDoor.h"

#include <memory>
#include <utility>
#include <vector>

#include "core/CoreOptions.h"
#include "foundation/IpAddress.h"
#include "foundation/SocketPool.h"
#include "foundation/TaskThread.h"
#include "foundation/UIGateway.h"
#include "transfers/peers/IncomingConnections.h"
#include "transfers/peers/Peer.h"
#include "transfers/peers/PeerList.h"
#include "v4oru/network/address.h"
#include "v4oru/network/socket.h"

PeerDoor::PeerDoor(PeerList& list, int port, Slot current)
    : TCPDoor(port), peerList_(list), current_(std::move(current)) {
  current_->store(this);
}

PeerDoor::~PeerDoor() {
  PeerDoor* self = this;
  // Clears the slot only while it still names this door, so a door opened since keeps its place.
  current_->compare_exchange_strong(self, nullptr);
}

bool PeerDoor::hasRoom() {
  // Without any pool the live count is 0, so the door has room; with a limit of 20 it accepts
  // while fewer than 40 connections are live.
  SocketPool* pool = getSocketPool() ? getSocketPool() : peerList_.socketPool();
  int live = pool ? pool->connectionCount() : 0;
  return live < 2 * peerList_.options().getMaxCon();
}

bool PeerDoor::admits(i4_socket* accepted) {
  std::unique_ptr<i4_address> remote(accepted->peer_address());
  uint32_t ip = addressToIP(remote.get());
  // Checked first, so a host over its share is refused even with room to spare and never makes
  // another connection close.
  if (!peerList_.incoming().hasRoomFor(ip)) {
    char text[kIpTextSize];
    getUIGateway()->debug("Too many connections from %s\n", ipToBuffer(ip, text));
    return false;
  }
  return hasRoom() || makeRoomFor(ip);
}

bool PeerDoor::makeRoomFor(uint32_t ip) {
  assertTaskThread();
  std::vector<IncomingConnections::Occupant> occupants;
  for (IncomingConnections::Occupant o : peerList_.incoming().occupants()) {
    // One already closing leaves no place to take.
    if (o.peer->isClosing()) continue;
    o.greeted = o.peer->isGreeted();
    o.idleMs = o.peer->getIdleMs();
    o.inUse = o.peer->getRefCount() > 0;
    occupants.push_back(o);
  }
  // An index into the filtered copy, not into the door's own list; below 0 when none may go.
  const int chosen = IncomingConnections::chooseToClose(occupants, ip);
  char text[kIpTextSize];
  if (chosen < 0) {
    getUIGateway()->debug("No room at the door for %s\n", ipToBuffer(ip, text));
    return false;
  }
  Peer* leaving = occupants[static_cast<size_t>(chosen)].peer;
  getUIGateway()->debug("Closed a connection from %s to make room at the door\n",
                        ipToBuffer(occupants[static_cast<size_t>(chosen)].ip, text));
  // Gone at the end of this slice, before the newcomer is even served: the door holds no more
  // sockets than before. Its user is told of it like of any closed connection.
  leaving->disconnect();
  if (SocketPool* pool = leaving->getSocketPool()) pool->remove(leaving);
  return true;
}

Connection* PeerDoor::makeConnection(i4_socket* socket) {
  return new Peer(peerList_, socket);
}
