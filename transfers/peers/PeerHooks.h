#pragma once
// The peer parts of the server side's hooks into the transfers: the client-ID notice to every
// registered peer, and calling back a client that asked for it through the index server. The
// transfers' own hooks object derives from this and adds the rest.
#include "core/TransferHooks.h"

class PeerList;

class PeerHooks : public TransferHooks {
 public:
  explicit PeerHooks(PeerList& list) : peerList_(list) {}

  // 0x4D (u32 client ID, u32 server IP) queued on every registered peer.
  void broadcastClientId(uint32_t clientId, uint32_t serverIp) override;
  // A connection to the caller that stays open after the greeting until the caller is done, or,
  // when the caller is connected already, our client ID sent to it.
  bool connectToCaller(const UserMeta& user) override;

 private:
  PeerList& peerList_;
};
