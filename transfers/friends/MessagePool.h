#pragma once
// Chat: one conversation per user that exchanged texts with this client, and the rule (the
// transfer option pmAllow) for who may open one.
#include <atomic>
#include <cstdint>
#include <functional>

#include "core/UserMeta.h"
#include "foundation/TypedList.h"
#include "transfers/peers/PeerEventHandler.h"
#include "transfers/peers/PeerHandle.h"
#include "transfers/peers/PeerServices.h"
#include "v4oru/threads/threads.h"

class FriendList;
class PeerList;

// Who may open a chat with this client (the transfer option pmAllow); any other value answers
// nobody.
namespace ChatPermission {
constexpr int Everyone = 0;
constexpr int FriendsOnly = 1;
constexpr int Nobody = 2;
}  // namespace ChatPermission

namespace ChatState {
constexpr int Connected = 0;
constexpr int Looking = 1;
constexpr int Unreachable = 3;
constexpr int Closed = 4;
}  // namespace ChatState

class MessageSession {
 public:
  // Keeps the record's identity only (UserMeta::assignIdentity).
  explicit MessageSession(const UserMeta* record) { user.assignIdentity(record); }
  // Gives back the use of a connection still held (nothing once the connection is gone).
  ~MessageSession() = default;
  MessageSession(const MessageSession&) = delete;
  MessageSession& operator=(const MessageSession&) = delete;

  // Sends the text while connected; false otherwise.
  bool send(const char* text);
  // Reaches the user through the registry (null: unreachable).
  void connect(PeerList* peers);
  int getState() const { return state_.load(); }
  // Whether the record denotes this conversation's user (samePort: a high ID must also have the
  // same port).
  bool isUser(const UserMeta* other, bool samePort) const;

  void peerAdded(Peer* peer);
  void peerRemoved(Peer* peer);
  void peerReplaced(Peer* from, Peer* to);
  void connectFailed(uint32_t ip, int port);
  void callbackFailed(uint32_t serverIp, uint32_t clientId);
  // The user refused our text (0x53).
  void notAccepting(const UserMeta* sender);
  // Gives back the use of the peer it holds, before the pool frees it.
  void letGo();

  UserMeta user;
  // When the conversation was last used (opened, or a text from its user), in the pool's count
  // of uses: the smallest is idle longest.
  uint64_t lastUse = 0;

 private:
  void changed();

  // Hold one use of its user's connection.
  void holdPeer(Peer* peer);

  i4_mutex lock_;
  // The user's connection while connected, holding one use.
  PeerHandle peer_;
  std::atomic<int> state_{ChatState::Looking};
};

class MessagePool : public PeerEventHandler, public PeerChat {
 public:
  // Conversations at once; a new one frees the one idle longest, preferring one whose user is
  // not connected.
  static constexpr int kMaxSessions = 100;
  // permission gives the current pmAllow; friends may be null (no user is a friend).
  MessagePool(PeerList* peers, FriendList* friends, std::function<int()> permission)
      : peerList_(peers), friends_(friends), permission_(std::move(permission)) {}
  MessagePool(const MessagePool&) = delete;
  MessagePool& operator=(const MessagePool&) = delete;

  // 0x4E: false refuses the text.
  bool onMessage(UserMeta* user, const char* text) override;
  void chatRefused(UserMeta* user) override { notAccepting(user); }
  // The user's conversation, made when there is none; connected before it is returned. Task
  // thread: a conversation made here may free another.
  MessageSession* sessionFor(UserMeta* user);
  MessageSession* findSession(const UserMeta* user);
  void notAccepting(const UserMeta* sender);
  void callbackFailed(uint32_t serverIp, uint32_t clientId);
  int size() const { return sessions_.size(); }

  void peerAdded(Peer* peer) override;
  void peerRemoved(Peer* peer) override;
  void peerReplaced(Peer* from, Peer* to) override;
  void connectFailed(uint32_t ip, int port) override;

 private:
  bool mayOpen(UserMeta* user);
  // Frees the conversation idle longest when there are kMaxSessions.
  void makeRoom();

  PeerList* peerList_;
  FriendList* friends_;
  std::function<int()> permission_;
  OwnedList<MessageSession> sessions_;
  uint64_t uses_ = 0;
};
