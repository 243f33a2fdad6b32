/*
 * Carries two server-side requests into the peer registry: the client-ID notice, built once and
 * cloned onto every registered peer by PeerList::broadcast, and the call-back dial through
 * PeerList::connectForCallback.
 */
#include "transfers/peers/PeerHooks.h"

#include "core/UserMeta.h"
#include "foundation/Packet.h"
#include "transfers/peers/Peer.h"
#include "transfers/peers/PeerList.h"

void PeerHooks::broadcastClientId(uint32_t clientId, uint32_t serverIp) {
  // 9 bytes: the opcode and two u32 values.
  auto* packet = new TCPPacket(9);
  packet->file()->write_8(PeerOp::ClientId);
  packet->file()->write_32(clientId);
  packet->file()->write_32(serverIp);
  peerList_.broadcast(packet);
}

bool PeerHooks::connectToCaller(const UserMeta& user) {
  UserMeta caller;
  caller.clientId = user.clientId;
  caller.port = user.port;
  // Our dial to that address and port is on its way: a second request adds nothing.
  if (peerList_.findPeer(&caller) == nullptr && peerList_.isGreeting(&caller)) return false;
  int result = peerList_.connectForCallback(user.clientId, user.port);
  // True when the caller is connected already (our client ID went to it) or a dial is under way; a
  // full limit or a held-back dial gives false.
  return result == ConnectResult::AlreadyConnected || result == ConnectResult::UnderWay;
}
