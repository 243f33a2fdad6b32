#include "transfers/peers/PeerHooks.h"

#include "core/UserMeta.h"
#include "foundation/Packet.h"
#include "transfers/peers/Peer.h"
#include "transfers/peers/PeerList.h"

void PeerHooks::broadcastClientId(uint32_t clientId, uint32_t serverIp) {
  auto* packet = new TCPPacket(9);
  packet->file()->write_8(PeerOp::ClientId);
  packet->file()->write_32(clientId);
  packet->file()->write_32(serverIp);
  peerList_.broadcast(packet);
}

void PeerHooks::connectToCaller(const UserMeta& user) {
  peerList_.connectForCallback(user.clientId, user.port);
}
