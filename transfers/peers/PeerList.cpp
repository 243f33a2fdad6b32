#include "transfers/peers/PeerList.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "core/Core.h"
#include "core/CoreOptions.h"
#include "core/NetworkGateway.h"
#include "core/STSocketPool.h"
#include "core/UserMeta.h"
#include "foundation/ConnectRegistry.h"
#include "foundation/Hash.h"
#include "foundation/ListLock.h"
#include "foundation/Packet.h"
#include "foundation/RefHandle.h"
#include "foundation/TaskThread.h"
#include "foundation/TypedList.h"
#include "foundation/UIGateway.h"
#include "transfers/peers/Peer.h"
#include "transfers/peers/PeerEventHandler.h"

SocketPool* PeerList::socketPool() {
  if (setup_.socketPool != nullptr) return setup_.socketPool;
  return setup_.core != nullptr ? setup_.core->socketPool.get() : nullptr;
}

ConnectRegistry* PeerList::connector() {
  if (setup_.connector != nullptr) return setup_.connector;
  return setup_.core != nullptr ? setup_.core->connectRegistry.get() : nullptr;
}

NetworkGateway* PeerList::gateway() {
  return setup_.gateway;
}

int PeerList::ownPort() {
  PeerShares* shares = setup_.services.shares;
  return shares ? shares->listenPort() : options().getOwnPort();
}

uint32_t PeerList::serverIp() {
  NetworkGateway* g = gateway();
  return g ? g->getServerIp() : options().getServerIP();
}

int PeerList::serverPort() {
  NetworkGateway* g = gateway();
  return g ? g->getServerPort() : options().getServerPort();
}

bool PeerList::isSelf(UserMeta* user) {
  if (!user) return false;
  uint32_t own = options().getOwnID();
  if (user->clientId != own) return false;
  if (!isHighId(own)) return user->serverIp == options().getServerIP();
  return user->port == ownPort();
}

int PeerList::outgoingLoad() {
  SocketPool* sockets = socketPool();
  int live = sockets ? sockets->connectionCount() : 0;
  int in = std::min(incoming_.count(), live);
  int counted = std::min(in, std::max(0, options().getMaxCon() - kOutgoingReserve));
  return live - in + counted;
}

int PeerList::connectTo(UserMeta* user, Peer** out) {
  return reach(user, out, std::nullopt);
}

int PeerList::connectToSource(UserMeta* user, Peer** out, bool retry, int64_t* waitMs,
                              const void* group) {
  return reach(user, out, retry ? DialGuard::Asker::SourceRetry : DialGuard::Asker::Source, waitMs,
               group);
}

int PeerList::connectForCallback(uint32_t ip, int port) {
  // Only a high ID names an address we can connect to.
  if (!isHighId(ip)) return ConnectResult::NotReachable;
  UserMeta user;
  user.clientId = ip;
  user.port = static_cast<uint16_t>(port);
  Peer* existing = nullptr;
  int result = reach(&user, &existing, DialGuard::Asker::Callback);
  if (result == ConnectResult::AlreadyConnected && existing) existing->sendClientId();
  return result;
}

std::optional<int> PeerList::heldBack(DialGuard::Answer answer, DialGuard::Asker asker,
                                      int64_t* waitMs) const {
  if (answer.verdict == DialGuard::Verdict::Go) return std::nullopt;
  if (answer.verdict == DialGuard::Verdict::GiveUp) return ConnectResult::NotReachable;
  if (waitMs) *waitMs = answer.untilMs - dialGuard_.nowMs();
  // A call-back's requester is not waited for.
  return asker == DialGuard::Asker::Callback ? ConnectResult::NotReachable : ConnectResult::Later;
}

int PeerList::reach(UserMeta* user, Peer** out, std::optional<DialGuard::Asker> asker,
                    int64_t* waitMs, const void* group) {
  assertTaskThread();
  if (!user || isSelf(user)) return ConnectResult::NotReachable;
  if (Peer* peer = findPeer(user)) {
    // An existing connection is reused even at the connection limit.
    if (out) *out = peer;
    return ConnectResult::AlreadyConnected;
  }
  // Our dial to the user is on its way: the caller waits for its peer-added like the first one.
  if (isGreeting(user)) return ConnectResult::UnderWay;
  // A high ID without a port names no listener: a user whose claimed address was not believed
  // is reached only over the connections it opens itself.
  if (user->clientId > kMaxUnreachableId && user->port == 0) return ConnectResult::NotReachable;
  if (outgoingLoad() >= options().getMaxCon()) {
    getUIGateway()->debug("Can't accept more connections.\n");
    return ConnectResult::LimitReached;
  }
  if (user->clientId > kMaxUnreachableId) {
    // A server names whatever address it likes: it must not aim us at one again and again.
    if (asker) {
      DialGuard::Answer answer = dialGuard_.ask(user->clientId, user->port, *asker, group);
      if (std::optional<int> held = heldBack(answer, *asker, waitMs)) return *held;
    }
    auto peer = std::make_unique<Peer>(*this, user->clientId, user->port);
    // The requester of a call-back speaks after the greeting: the connection stays until it goes
    // idle or the requester closes it.
    if (asker == DialGuard::Asker::Callback) peer->keepOpenUntilIdle();
    greeting_.append(peer.get());
    // The registry takes the connection in every case (it drops a second attempt to the same
    // address).
    if (ConnectRegistry* registry = connector()) registry->connectAsync(peer.release());
    return ConnectResult::UnderWay;
  }
  if (options().getOwnID() <= kMaxUnreachableId) return ConnectResult::BothLowIds;
  // The server relays each call-back to the user: a source whose connection closed asks again
  // only as often as it would dial, and gives the user up as it would.
  if (asker == DialGuard::Asker::SourceRetry) {
    DialGuard::Answer answer = dialGuard_.askRetryByCallback(user->clientId, user->port);
    if (std::optional<int> held = heldBack(answer, *asker, waitMs)) return *held;
  }
  NetworkGateway* g = gateway();
  return g && g->requestCallback(user) ? ConnectResult::UnderWay : ConnectResult::NotReachable;
}

void PeerList::addPeer(Peer* peer) {
  assertTaskThread();
  if (!peer) return;
  bool added;
  {
    ListLock lock(&peers_);
    added = !peers_.LL::contains(peer);
    if (added) peers_.LL::append(peer);
  }
  if (!added) {
    getUIGateway()->printFlush("Peer already on list\n");
    return;
  }
  // The registry's own use keeps the peer alive through its listeners; a connection that no
  // listener took a use of then closes after what it queued.
  PeerHandle notifying = PeerHandle::acquired(peer);
  for (PeerEventHandler* listener : listeners_) listener->peerAdded(peer);
}

bool PeerList::admit(Peer* peer) {
  assertTaskThread();
  // A greeting came from there, whatever comes of this connection.
  dialGuard_.greeted(peer->remoteIp(), peer->user().port);
  if (peer->isOutgoing())
    dialGuard_.greeted(peer->remoteIp(), static_cast<uint16_t>(peer->getPort()));
  // An answered dial is no longer greeting, whatever comes of it.
  if (peer->isOutgoing()) greeting_.remove(peer);
  if (findSamePeer(peer)) return true;  // a repeated hello answer
  bool registered = false;
  Peer* rival = findRival(peer, &registered);
  if (!rival) return true;
  bool keepNew;
  // A greeting rival is always our own dial, and is not read outside the list's lock.
  bool rivalOutgoing = registered ? rival->isOutgoing() : true;
  if (rivalOutgoing == peer->isOutgoing()) {
    keepNew = !registered;
  } else {
    uint8_t own[16];
    options().getUserHash(own);
    int order = std::memcmp(own, peer->user().hash, 16);
    // Equal hashes: the one already here stays.
    keepNew = order != 0 && (order < 0) == peer->isOutgoing();
  }
  if (!keepNew) return false;
  if (!registered) {
    // A dial still connecting belongs to its connect thread: it is only told to close, under the
    // list's lock, which its destructor takes too.
    ListLock lock(&greeting_);
    if (greeting_.LL::remove(rival)) rival->disconnect();
    return true;
  }
  peers_.remove(rival);
  {
    // Its holders move over; the registry's use keeps the loser whole while they do.
    PeerHandle notifying = PeerHandle::acquired(rival);
    for (PeerEventHandler* listener : listeners_) listener->peerReplaced(rival, peer);
  }
  rival->disconnect();
  return true;
}

Peer* PeerList::findRival(Peer* peer, bool* registered) {
  UserMeta* user = &peer->user();
  {
    ListLock lock(&peers_);
    for (Peer* other : ListView<Peer>(peers_))
      if (other != peer && other->matchesUser(user)) {
        *registered = true;
        return other;
      }
  }
  ListLock lock(&greeting_);
  for (Peer* other : ListView<Peer>(greeting_))
    if (other != peer && other->matchesUser(user)) {
      *registered = false;
      return other;
    }
  return nullptr;
}

bool PeerList::isGreeting(UserMeta* user) {
  if (!user) return false;
  ListLock lock(&greeting_);
  for (Peer* peer : ListView<Peer>(greeting_))
    if (peer->matchesUser(user)) return true;
  return false;
}

void PeerList::removePeer(Peer* peer) {
  greeting_.remove(peer);
  if (!peers_.remove(peer)) return;
  for (PeerEventHandler* listener : listeners_) listener->peerRemoved(peer);
}

void PeerList::dialEnded(Peer* peer, uint32_t ip, int port) {
  assertTaskThread();
  // A dial that gave way to the user's own connection found the user all the same.
  if (!findPeer(&peer->user())) dialGuard_.failed(ip, static_cast<uint16_t>(port));
  auto user = std::make_unique<UserMeta>();
  user->assignIdentity(&peer->user());
  endedDials_.push_back({std::move(user), ip, port, 0});
}

bool PeerList::run(int32_t elapsedMs) {
  assertTaskThread();
  dialGuard_.advance(elapsedMs);
  std::vector<EndedDial> due;
  for (auto it = endedDials_.begin(); it != endedDials_.end();) {
    it->waitedMs += elapsedMs;
    if (it->waitedMs < kDialEndGraceMs) {
      ++it;
      continue;
    }
    due.push_back(std::move(*it));
    it = endedDials_.erase(it);
  }
  for (EndedDial& dial : due) {
    if (findPeer(dial.user.get()) || isGreeting(dial.user.get())) continue;
    notifyConnectFailed(dial.ip, dial.port);
  }
  return false;
}

void PeerList::dialFailed(Peer* peer, uint32_t ip, int port, bool reached) {
  assertTaskThread();
  if (reached) {
    // One that gave way to the user's own connection found the user all the same.
    if (!findPeer(&peer->user())) dialGuard_.failed(ip, static_cast<uint16_t>(port));
  } else {
    dialGuard_.unreached(ip, static_cast<uint16_t>(port));
  }
  // The dial itself no longer counts as the user's dial under way.
  greeting_.remove(peer);
  if (findPeer(&peer->user()) || isGreeting(&peer->user())) return;
  notifyConnectFailed(ip, port);
}

void PeerList::notifyConnectFailed(uint32_t ip, int port) {
  assertTaskThread();
  for (PeerEventHandler* listener : listeners_) listener->connectFailed(ip, port);
}

void PeerList::broadcast(TCPPacket* packet) {
  std::unique_ptr<TCPPacket> owned(packet);
  if (!owned) return;
  ListLock lock(&peers_);
  for (Peer* peer : ListView<Peer>(peers_)) {
    peer->sendPacket(std::unique_ptr<TCPPacket>(static_cast<TCPPacket*>(owned->clone())));
  }
}

Peer* PeerList::findPeer(UserMeta* user) {
  if (!user) return nullptr;
  ListLock lock(&peers_);
  for (Peer* peer : ListView<Peer>(peers_)) {
    if (peer->matchesUser(user)) return peer;
  }
  return nullptr;
}

Peer* PeerList::findPeerByHash(const uint8_t* hash) {
  if (!hash) return nullptr;
  ListLock lock(&peers_);
  for (Peer* peer : ListView<Peer>(peers_)) {
    if (hashEqual(peer->user().hash, hash)) return peer;
  }
  return nullptr;
}

Peer* PeerList::findSamePeer(Peer* peer) {
  if (!peer) return nullptr;
  ListLock lock(&peers_);
  return peers_.LL::contains(peer) ? peer : nullptr;
}
