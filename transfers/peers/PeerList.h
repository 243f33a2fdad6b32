#pragma once
// The registry of the client-to-client connections that completed their hello, and the one place
// that decides how another user is reached: directly, through the index server's call-back relay,
// or not at all. It fans the three peer events out to its listeners in the order they were added.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "foundation/LL.h"
#include "foundation/TimeSliceTask.h"
#include "transfers/peers/DialGuard.h"
#include "transfers/peers/IncomingConnections.h"
#include "transfers/peers/PeerHandle.h"
#include "transfers/peers/PeerServices.h"

class ConnectRegistry;
class Core;
class CoreOptions;
class NetworkGateway;
class Peer;
class PeerEventHandler;
class SocketPool;
class TCPPacket;
class UserMeta;

// What the registry and its peers work with beyond the option store, which the registry is made
// with. A null socket pool and connect registry fall back to the core's (read when used: the core
// makes them when it starts and deletes them when it stops; none without a core); without a
// network gateway no call-back is asked for and the server's address is the option store's.
struct PeerSetup {
  SocketPool* socketPool = nullptr;
  ConnectRegistry* connector = nullptr;
  Core* core = nullptr;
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
// The dial guard holds the dial back for now: ask again later (connectToSource says when).
constexpr int Later = 5;
}  // namespace ConnectResult

class PeerList : public TimeSliceTask {
 public:
  // A client ID above this is reached directly by connectTo (0xFFFFFF counts as high there).
  static constexpr uint32_t kMaxUnreachableId = 0xFFFFFE;
  // Of the connection limit, the slots that connections other clients opened never take: however
  // many there are, this client can still dial its own sources and queued users.
  static constexpr int kOutgoingReserve = 10;
  // How long an ended dial's failure waits for the user's own connection: its connect and its
  // greeting have had their time by then.
  static constexpr int kDialEndGraceMs = 10000;

  // The option store outlives the registry.
  explicit PeerList(CoreOptions& options) : options_(options) {}
  PeerList(CoreOptions& options, const PeerSetup& setup) : options_(options), setup_(setup) {}
  PeerList(const PeerList&) = delete;
  PeerList& operator=(const PeerList&) = delete;

  // Transfer start, before any peer exists.
  void configure(const PeerSetup& setup) { setup_ = setup; }

  // How to reach the user; a ConnectResult. With AlreadyConnected, *out receives the registered
  // peer (out may be null).
  int connectTo(UserMeta* user, Peer** out);
  // The same for a download's source, a user an index server named; retry when the source dials
  // again after its own attempt found no connection. A dial the dial guard holds back is Later,
  // with *waitMs (may be null) the milliseconds until it may go; a source the guard gives up is
  // NotReachable. group tells the sources of one download from another's, which take turns at
  // an address.
  int connectToSource(UserMeta* user, Peer** out, bool retry = false, int64_t* waitMs = nullptr,
                      const void* group = nullptr);
  // The index server relayed a request of the user at ip:port to be called back. Like connectTo,
  // but the connection made is kept open after the hello (Peer::keepOpenUntilIdle), so the
  // requester can have its say before it closes; an existing connection is sent our client ID
  // (0x4D). A dial the dial guard holds back is NotReachable.
  int connectForCallback(uint32_t ip, int port);
  // One connection per user. Two clients that dial each other at the same moment each end up
  // with two connections to the other, one opened by each side. Of two connections of one user
  // that were opened by different sides, the one opened by the client with the lower user hash
  // stays: both ends know both hashes once the greeting arrived, so both keep the same one. Equal
  // hashes (a user that copied another's) keep the connection that was here first. Of two opened
  // by the same side, a registered one stays; an unanswered dial gives way to an answered one.
  // Called with the greeting read (hello or hello answer): false refuses this connection; a
  // losing dial is closed, a losing registered connection hands its holders to this one
  // (peer-replaced) and is closed.
  bool admit(Peer* peer);
  // A peer whose hello exchange completed: registered, then peer-added to every listener.
  void addPeer(Peer* peer);
  // From the peer's destructor: unregistered, and peer-removed to every listener when it was
  // registered.
  void removePeer(Peer* peer);
  // connect-failed to every listener; task thread (the socket pool's report of the failure).
  void notifyConnectFailed(uint32_t ip, int port);
  // From a dial whose connect failed (task thread): connect-failed for the address dialled, unless
  // the user is registered by now or dialled again. A dial that gave way to the user's own
  // connection while it connected may fail after that one was registered (with the ephemeral
  // ports used up it fails at once, and is reported at the end of the slice that read the user's
  // greeting): its waiters heard peer-added, and a failure would make a source that holds the
  // user's connection give the user up.
  // A connect that reached nothing (it failed before anything went out) neither holds its target
  // back in the dial guard nor counts against its address there.
  void dialFailed(Peer* peer, uint32_t ip, int port, bool reached = true);
  // From the destructor of a dial that connected but ended before its greeting completed (refused
  // or dropped by the other side, or silent too long). Its waiters would wait for a peer-added
  // that never comes: after kDialEndGraceMs the registry raises connect-failed for the address
  // dialled, unless by then the user is registered or dialled again. The grace is for a user
  // that dialled us at the same moment and refused our dial for its own: that one's peer-added
  // is what the waiters want, and a failure would make them give the user up.
  void dialEnded(Peer* peer, uint32_t ip, int port);
  // The registry's slice (task thread): raises the failures of ended dials whose grace is over,
  // and is the dial guard's clock.
  bool run(int32_t elapsedMs) override;
  // A copy of the packet queued on every registered peer; the packet is deleted.
  void broadcast(TCPPacket* packet);

  // The registered peer of the same user (UserMeta::isSameUser), or null.
  Peer* findPeer(UserMeta* user);
  // Whether a connection this client opened to the user is still waiting for its hello answer.
  bool isGreeting(UserMeta* user);
  Peer* hasPeer(UserMeta* user) { return findPeer(user); }
  Peer* findPeerByHash(const uint8_t* hash);
  // The peer itself while it is registered, else null.
  Peer* findSamePeer(Peer* peer);
  bool isSelf(UserMeta* user);
  // The registered peers; walkers hold its lock.
  LLsafe* getPeers() { return &peers_; }
  int peerCount() { return peers_.size(); }
  // The connections other clients opened to the door.
  IncomingConnections& incoming() { return incoming_; }
  // What a new dial of this client is measured by against the connection limit: every live
  // connection, but the incoming ones only up to the limit less kOutgoingReserve.
  int outgoingLoad();

  // Transfer start only: listeners are walked without a lock.
  void addListener(PeerEventHandler* listener) { listeners_.push_back(listener); }
  void shutdown() {}

  CoreOptions& options() { return options_; }
  SocketPool* socketPool();
  ConnectRegistry* connector();
  NetworkGateway* gateway();
  const PeerServices& services() const { return setup_.services; }
  // Where this registry's peers are found by id (see PeerHandle).
  const std::shared_ptr<PeerDirectory>& directory() const { return directory_; }
  // Where the dials servers ask for (call-backs, sources) may go (task thread).
  DialGuard& dialGuard() { return dialGuard_; }
  // The own listening port: the shares' view of the transfer options, else the identity's.
  int ownPort();
  // The current index server, as the greetings carry it.
  uint32_t serverIp();
  int serverPort();

 private:
  // asker: who asks the dial guard for a dial a server named; none for a dial of our own choosing.
  int reach(UserMeta* user, Peer** out, std::optional<DialGuard::Asker> asker,
            int64_t* waitMs = nullptr, const void* group = nullptr);
  // What the guard's answer to the asker makes of the dial: nothing when it goes, else the
  // result (*waitMs, may be null, the milliseconds until it may go).
  std::optional<int> heldBack(DialGuard::Answer answer, DialGuard::Asker asker,
                              int64_t* waitMs) const;
  // The registered peer, else the greeting one, of the peer's user other than the peer itself.
  Peer* findRival(Peer* peer, bool* registered);

  CoreOptions& options_;
  PeerSetup setup_;
  std::shared_ptr<PeerDirectory> directory_ = std::make_shared<PeerDirectory>();
  IncomingConnections incoming_;
  LLsafe peers_;
  // Connections this client opened that wait for their hello answer. Never handed out: they only
  // keep connectTo from dialling twice and let admit see a crossing. A connection leaves at its
  // answer or its destructor, both under the list's lock.
  LLsafe greeting_;
  std::vector<PeerEventHandler*> listeners_;
  // Dials that ended before their greeting, waiting out their grace (task thread). One per dial
  // this client made, so bounded by the connection limit.
  struct EndedDial {
    std::unique_ptr<UserMeta> user;
    uint32_t ip;
    int port;
    int waitedMs;
  };
  std::vector<EndedDial> endedDials_;
  // Task thread: the greetings and failed dials seen, and the dials servers asked for.
  DialGuard dialGuard_;
};
