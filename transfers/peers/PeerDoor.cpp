#include "transfers/peers/PeerDoor.h"

#include <atomic>
#include <memory>

#include "core/CoreOptions.h"
#include "foundation/IpAddress.h"
#include "foundation/SocketPool.h"
#include "foundation/UIGateway.h"
#include "transfers/peers/Peer.h"
#include "transfers/peers/PeerList.h"
#include "v4oru/network/address.h"
#include "v4oru/network/socket.h"

namespace {
std::atomic<PeerDoor*> g_currentDoor{nullptr};
}

PeerDoor::PeerDoor(PeerList& list, int port) : TCPDoor(port), peerList_(list) {
  g_currentDoor.store(this);
}

PeerDoor::~PeerDoor() {
  PeerDoor* self = this;
  g_currentDoor.compare_exchange_strong(self, nullptr);
}

bool PeerDoor::acceptsMore() {
  SocketPool* pool = getSocketPool() ? getSocketPool() : peerList_.socketPool();
  int live = pool ? pool->connectionCount() : 0;
  return live < 2 * peerList_.options().getMaxCon();
}

bool PeerDoor::admits(i4_socket* accepted) {
  std::unique_ptr<i4_address> remote(accepted->peer_address());
  uint32_t ip = addressToIP(remote.get());
  if (peerList_.incoming().hasRoomFor(ip)) return true;
  char text[kIpTextSize];
  getUIGateway()->debug("Too many connections from %s\n", ipToBuffer(ip, text));
  return false;
}

Connection* PeerDoor::makeConnection(i4_socket* socket) {
  return new Peer(peerList_, socket);
}

PeerDoor* PeerDoor::currentDoor() {
  return g_currentDoor.load();
}

void PeerDoor::setCurrentDoor(PeerDoor* door) {
  g_currentDoor.store(door);
}
