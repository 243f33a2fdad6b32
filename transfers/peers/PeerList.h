#pragma once
// The registry of the client-to-client connections that completed their hello, and the one place
// that decides how another user is reached: directly, through the index server's call-back relay,
// or not at all. It fans the three peer events out to its listeners in the order they were added.
#include <cstdint>
#include <vector>

#include "foundation/LL.h"
#include "transfers/peers/PeerServices.h"

class ConnectRegistry;
class CoreOptions;
class NetworkGateway;
class Peer;
class PeerEventHandler;
class SocketPool;
class TCPPacket;
class UserMeta;

// What the registry and its peers work with. Null members fall back to the process-wide ones
// (the option store, the core's socket pool and connect registry, the network gateway).
struct PeerSetup {
  CoreOptions* options = nullptr;
  SocketPool* pool = nullptr;
  ConnectRegistry* connector = nullptr;
  NetworkGateway* gateway = nullptr;
  PeerServices services;
};

// Results of PeerList::connectTo.
namespace ConnectResult {
constexpr int AlreadyConnected = 0;
constexpr int UnderWay = 1;
constexpr int BothLowIds = 2;
// The user is this client, or the gateway refused the call-back request.
constexpr int NotReachable = 3;
constexpr int LimitReached = 4;
}  // namespace ConnectResult

class PeerList {
 public:
  // A client ID above this is reached directly by connectTo (0xFFFFFF counts as high there).
  static constexpr uint32_t kMaxUnreachableId = 0xFFFFFE;

  PeerList() = default;
  explicit PeerList(const PeerSetup& setup) : setup_(setup) {}
  PeerList(const PeerList&) = delete;
  PeerList& operator=(const PeerList&) = delete;

  // Transfer start, before any peer exists.
  void configure(const PeerSetup& setup) { setup_ = setup; }

  // How to reach the user; a ConnectResult. With AlreadyConnected, *out receives the registered
  // peer (out may be null).
  int connectTo(UserMeta* user, Peer** out);
  // The index server relayed a request of the user at ip:port to be called back. Like connectTo,
  // but the connection made keeps a use of its own after the hello, so the requester can have its
  // say before it closes; an existing connection is sent our client ID (0x4D).
  int connectForCallback(uint32_t ip, int port);
  // A peer whose hello exchange completed: registered, then peer-added to every listener.
  void addPeer(Peer* peer);
  // From the peer's destructor: unregistered, and peer-removed to every listener when it was
  // registered.
  void removePeer(Peer* peer);
  // connect-failed to every listener; runs on the failed connection's connect thread.
  void notifyConnectFailed(uint32_t ip, int port);
  // A copy of the packet queued on every registered peer; the packet is deleted.
  void broadcast(TCPPacket* packet);

  // The registered peer of the same user (UserMeta::isSameUser), or null.
  Peer* findPeer(UserMeta* user);
  Peer* hasPeer(UserMeta* user) { return findPeer(user); }
  Peer* findPeerByHash(const uint8_t* hash);
  // The peer itself while it is registered, else null.
  Peer* findSamePeer(Peer* peer);
  bool isSelf(UserMeta* user);
  // The registered peers; walkers hold its lock.
  LLsafe* getPeers() { return &peers_; }
  int peerCount() { return peers_.size(); }

  // Transfer start only: listeners are walked without a lock.
  void addListener(PeerEventHandler* listener) { listeners_.push_back(listener); }
  void shutdown() {}

  CoreOptions& options();
  SocketPool* pool();
  ConnectRegistry* connector();
  NetworkGateway* gateway();
  const PeerServices& services() const { return setup_.services; }
  // The own listening port: the shares' view of the transfer options, else the identity's.
  int ownPort();
  // The current index server, as the greetings carry it.
  uint32_t serverIp();
  int serverPort();

 private:
  int reach(UserMeta* user, Peer** out, bool callback);

  PeerSetup setup_;
  LLsafe peers_;
  std::vector<PeerEventHandler*> listeners_;
};

// The one registry of the process.
PeerList& peerList();
