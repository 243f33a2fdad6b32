/*
 * MessagePool keeps up to kMaxSessions conversations in an owned list and decides who may open
 * one. onMessage checks the pmAllow rule, finds or makes the sender's session, connects it, and
 * passes the text to the user interface. Peer registry events are passed on to every session while
 * the pool holds the list's lock. Each session checks whether the peer is its user, then updates
 * its state, which is atomic, and its held connection, which is guarded by its own lock. Only the
 * task thread adds or removes sessions; makeRoom removes one before another is added.
 */
#include "transfers/friends/MessagePool.h"

#include <utility>

#include "foundation/Hash.h"
#include "foundation/ListLock.h"
#include "foundation/TaskThread.h"
#include "transfers/TransferUI.h"
#include "transfers/friends/FriendList.h"
#include "transfers/peers/Peer.h"
#include "transfers/peers/PeerList.h"

// The lock stops peerRemoved or letGo from dropping the connection between the check and the send.
bool MessageSession::send(const char* text) {
  ScopedLock hold(&lock_);
  Peer* peer = peer_.get();
  if (state_.load() != ChatState::Connected || peer == nullptr) return false;
  peer->sendMessage(text);
  return true;
}

// Callers hold lock_. A new use is taken only when the handle refers to another peer, so repeated
// connects to the same connection keep one use.
void MessageSession::holdPeer(Peer* peer) {
  if (!peer_.refersTo(peer)) peer_ = PeerHandle::acquired(peer);
}

void MessageSession::connect(PeerList* peers) {
  Peer* peer = nullptr;
  // A null registry counts as NotReachable. AlreadyConnected without a peer also falls through to
  // Unreachable.
  int result = peers ? peers->connectTo(&user, &peer) : ConnectResult::NotReachable;
  if (result == ConnectResult::AlreadyConnected && peer) {
    ScopedLock locked(&lock_);
    holdPeer(peer);
    state_ = ChatState::Connected;
  } else if (result == ConnectResult::UnderWay) {
    state_ = ChatState::Looking;
  } else {
    state_ = ChatState::Unreachable;
  }
}

// Three tests, tried in order. First, a high ID with the same clientId matches, and with samePort
// the port must match too. Second, any ID with the same clientId and serverIp matches. Otherwise
// only equal, non-zero hashes match. For example, low ID 5 on two different servers fails the
// second test and is decided by hash.
bool MessageSession::isUser(const UserMeta* other, bool samePort) const {
  if (isHighId(user.clientId) && user.clientId == other->clientId &&
      (!samePort || user.port == other->port))
    return true;
  if (user.clientId == other->clientId && user.serverIp == other->serverIp) return true;
  // Users without a hash are told apart by address only.
  return !hashIsZero(user.hash) && hashEqual(user.hash, other->hash);
}

void MessageSession::changed() {
  if (TransferUI* ui = getTransferUI()) ui->chatSessionChanged(this);
}

void MessageSession::peerAdded(Peer* peer) {
  // Only a session still looking for its user takes up a newly added connection.
  if (state_.load() != ChatState::Looking) return;
  const UserMeta& other = peer->user();
  if (!isUser(&other, true)) return;
  {
    ScopedLock locked(&lock_);
    holdPeer(peer);
    state_ = ChatState::Connected;
  }
  // The name is copied after the lock is released; the name is not guarded by lock_.
  user.copyNameFrom(other);
  changed();
}

void MessageSession::peerRemoved(Peer* peer) {
  {
    ScopedLock hold(&lock_);
    // Only the session that holds this connection closes.
    if (!peer_.refersTo(peer)) return;
    // The connection is going: its handle resolves to nothing, so no use is given back.
    peer_.reset();
    state_ = ChatState::Closed;
  }
  changed();
}

void MessageSession::peerReplaced(Peer* from, Peer* to) {
  ScopedLock hold(&lock_);
  // The held use moves to the replacing connection, so the session stays Connected.
  if (peer_.refersTo(from)) peer_ = PeerHandle::acquired(to);
}

void MessageSession::connectFailed(uint32_t ip, int port) {
  // For a direct connection the target IP is the user's clientId.
  if (ip != user.clientId || port != user.port) return;
  state_ = ChatState::Unreachable;
  changed();
}

void MessageSession::callbackFailed(uint32_t serverIp, uint32_t clientId) {
  if (serverIp != user.serverIp || clientId != user.clientId) return;
  state_ = ChatState::Unreachable;
  changed();
}

void MessageSession::notAccepting(const UserMeta* sender) {
  if (sender == nullptr || !isUser(sender, false)) return;
  state_ = ChatState::Unreachable;
  if (TransferUI* ui = getTransferUI()) {
    ui->chatMessage(this, "Is not accepting calls.");
    ui->chatSessionChanged(this);
  }
}

void MessageSession::letGo() {
  // Given back when it goes, outside the conversation's lock.
  PeerHandle held;
  {
    ScopedLock hold(&lock_);
    // Moving out leaves peer_ empty, so the destructor has nothing left to give back.
    held = std::move(peer_);
    state_ = ChatState::Closed;
  }
}

bool MessagePool::mayOpen(UserMeta* user) {
  // Without a permission function everyone may open. FriendsOnly matches by hash through the
  // friend list, and a null list refuses. Nobody and unknown values refuse.
  switch (permission_ ? permission_() : ChatPermission::Everyone) {
    case ChatPermission::Everyone:
      return true;
    case ChatPermission::FriendsOnly:
      return friends_ && friends_->findFriendByHash(user->hash) != nullptr;
    default:
      return false;
  }
}

bool MessagePool::onMessage(UserMeta* user, const char* text) {
  if (user == nullptr) return false;
  // A conversation that already exists keeps receiving texts even when the rule would now refuse a
  // new one.
  if (!mayOpen(user) && findSession(user) == nullptr) return false;
  MessageSession* session = sessionFor(user);
  if (TransferUI* ui = getTransferUI()) ui->chatMessage(session, text ? text : "");
  return true;
}

MessageSession* MessagePool::findSession(const UserMeta* user) {
  if (user == nullptr) return nullptr;
  // A user with a zero hash is matched by clientId and port; any other user by hash alone.
  bool byAddress = hashIsZero(user->hash);
  ListLock hold(&sessions_.list());
  for (MessageSession* s : sessions_.view()) {
    if (byAddress ? (s->user.clientId == user->clientId && s->user.port == user->port)
                  : hashEqual(s->user.hash, user->hash))
      return s;
  }
  return nullptr;
}

MessageSession* MessagePool::sessionFor(UserMeta* user) {
  MessageSession* session = findSession(user);
  if (session == nullptr) {
    makeRoom();
    auto made = std::make_unique<MessageSession>(user);
    session = made.get();
    sessions_.append(std::move(made));
  }
  // uses_ only grows, so lastUse orders sessions. A session used at 3 has been idle longer than
  // one used at 7.
  session->lastUse = ++uses_;
  session->connect(peerList_);
  return session;
}

void MessagePool::makeRoom() {
  // Only this thread adds and removes conversations, so the count holds until the walk.
  if (sessions_.size() < kMaxSessions) return;
  MessageSession* oldest = nullptr;
  {
    ListLock hold(&sessions_.list());
    MessageSession* oldestUnconnected = nullptr;
    for (MessageSession* s : sessions_.view()) {
      if (!oldest || s->lastUse < oldest->lastUse) oldest = s;
      if (s->getState() != ChatState::Connected &&
          (!oldestUnconnected || s->lastUse < oldestUnconnected->lastUse))
        oldestUnconnected = s;
    }
    // Unconnected sessions are freed first. If the oldest session (use 10) is connected and the
    // only unconnected one has use 50, the one with use 50 goes.
    if (oldestUnconnected) oldest = oldestUnconnected;
  }
  // Walks on other threads hold the list's lock: once it left the list no one reaches it.
  std::unique_ptr<MessageSession> gone = sessions_.take(oldest);
  // The use is given back before the unique_ptr destroys the session.
  if (gone) gone->letGo();
}

void MessagePool::notAccepting(const UserMeta* sender) {
  // Every fan-out holds the list's lock, so makeRoom's take cannot remove a session during the
  // walk.
  ListLock hold(&sessions_.list());
  for (MessageSession* s : sessions_.view()) s->notAccepting(sender);
}

void MessagePool::callbackFailed(uint32_t serverIp, uint32_t clientId) {
  ListLock hold(&sessions_.list());
  for (MessageSession* s : sessions_.view()) s->callbackFailed(serverIp, clientId);
}

void MessagePool::peerAdded(Peer* peer) {
  ListLock hold(&sessions_.list());
  for (MessageSession* s : sessions_.view()) s->peerAdded(peer);
}

void MessagePool::peerRemoved(Peer* peer) {
  ListLock hold(&sessions_.list());
  for (MessageSession* s : sessions_.view()) s->peerRemoved(peer);
}

void MessagePool::peerReplaced(Peer* from, Peer* to) {
  ListLock hold(&sessions_.list());
  for (MessageSession* s : sessions_.view()) s->peerReplaced(from, to);
}

void MessagePool::connectFailed(uint32_t ip, int port) {
  // The failure is reported on the task thread; this checks that it runs there.
  assertTaskThread();
  ListLock hold(&sessions_.list());
  for (MessageSession* s : sessions_.view()) s->connectFailed(ip, port);
}
