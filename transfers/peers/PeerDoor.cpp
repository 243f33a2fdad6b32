#include "transfers/peers/PeerDoor.h"

#include <atomic>

#include "core/CoreOptions.h"
#include "foundation/SocketPool.h"
#include "transfers/peers/Peer.h"
#include "transfers/peers/PeerList.h"

namespace {
std::atomic<PeerDoor*> g_currentDoor{nullptr};
}

PeerDoor::PeerDoor(PeerList& list, int port) : TCPDoor(port), list_(list) {
  g_currentDoor.store(this);
}

PeerDoor::~PeerDoor() {
  PeerDoor* self = this;
  g_currentDoor.compare_exchange_strong(self, nullptr);
}

bool PeerDoor::acceptsMore() {
  SocketPool* pool = getPool() ? getPool() : list_.pool();
  int live = pool ? pool->connectionCount() : 0;
  return live < 2 * list_.options().getMaxCon();
}

Connection* PeerDoor::makeConnection(i4_socket* socket) {
  return new Peer(list_, socket);
}

PeerDoor* PeerDoor::currentDoor() {
  return g_currentDoor.load();
}

void PeerDoor::setCurrentDoor(PeerDoor* door) {
  g_currentDoor.store(door);
}
