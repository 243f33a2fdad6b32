#pragma once
// The users this client calls friends: their last known records, whether they are connected and
// let others view their files, and a cache of their shared directories and files. Kept in
// friend.met as one user record per friend.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/FileList.h"
#include "core/UserMeta.h"
#include "foundation/TypedList.h"
#include "transfers/peers/PeerEventHandler.h"
#include "transfers/peers/PeerHandle.h"
#include "transfers/peers/PeerServices.h"
#include "v4oru/threads/threads.h"

class PeerList;

// One cached directory of a friend.
class FriendCacheDir {
 public:
  explicit FriendCacheDir(std::string dirName) : name(std::move(dirName)) {}
  ~FriendCacheDir() { files.clear(); }
  FriendCacheDir(const FriendCacheDir&) = delete;
  FriendCacheDir& operator=(const FriendCacheDir&) = delete;

  // Copies of the given list's records replace the files.
  void setFiles(FileList* list) { files.copyFrom(list); }
  // "%d files:", then the files as the console's numbered table of records.
  void printFiles();

  std::string name;
  FileList files;
};

// One friend.
class FriendCache {
 public:
  explicit FriendCache(const UserMeta* record) { user.assign(record); }
  FriendCache(const FriendCache&) = delete;
  FriendCache& operator=(const FriendCache&) = delete;

  // Exactly that name (case-sensitive), or null.
  FriendCacheDir* findDirectory(const char* name);
  // New, empty directories with those names, in that order, replace the cached ones.
  void setDirectories(const std::vector<std::string>& names);
  void printDirectories();

  UserMeta user;
  OwnedList<FriendCacheDir> directories;
  uint8_t allows = 1;
};

class FriendList : public PeerEventHandler, public PeerFriends {
 public:
  // The registry through which view requests reach friends; may be null (nothing is sent).
  explicit FriendList(PeerList* peers = nullptr) : peerList_(peers) {}
  FriendList(const FriendList&) = delete;
  FriendList& operator=(const FriendList&) = delete;

  void setPeerList(PeerList* peers) { peerList_ = peers; }
  PeerList* peers() const { return peerList_; }

  // Appends a copy of the record unless a friend is already the same user.
  void addFriend(UserMeta* user);
  bool addFriendByAddress(uint32_t clientId, uint16_t port);
  void removeFriend(UserMeta* user);
  // n counts from 1; out of range does nothing.
  void removeFriendAt(int n);
  bool isFriend(UserMeta* user) override;
  // The friend's cache; valid until the friend is removed (task thread).
  FriendCache* findFriend(UserMeta* user);
  // The n-th friend counting from 1, or null; valid until the friend is removed (task thread).
  FriendCache* friendAt(int n);
  // The friend's record with exactly that user hash, or null.
  UserMeta* findFriendByHash(const uint8_t* hash);
  // Copies of every friend's record, in list order.
  std::vector<std::unique_ptr<UserMeta>> listFriendRecords();
  int size() const { return friends_.size(); }

  bool setAllowsFor(UserMeta* user, int value);
  // 0 is the user's refusal (0x61), which answers our view request too.
  void setAllows(UserMeta* user, int value) override {
    if (value == 0 && user != nullptr) takeAsked(user);
    setAllowsFor(user, value);
  }

  // Asks the user for its directory list (null directory) or for one directory's files.
  void requestView(UserMeta* user, const char* directory);
  void storeDirectories(UserMeta* user, std::vector<std::string> names) override;
  void storeFiles(UserMeta* user, const char* directory, std::unique_ptr<FileList> files) override;
  void viewDirectories(UserMeta* user, bool refresh);
  void viewFiles(UserMeta* user, const char* name, bool refresh);
  void callbackFailed(uint32_t serverIp, uint32_t clientId) {
    (void)serverIp;
    (void)clientId;
  }

  void peerAdded(Peer* peer) override;
  void peerRemoved(Peer* peer) override;

  // friend.met: a file that cannot be opened loads nothing; false when it did not load whole.
  bool load(const char* path);
  // Writes nothing until load ran once (true then).
  bool save(const char* path);
  // Deletes every friend.
  void clear();

 private:
  // Callers hold the list's lock.
  FriendCache* findLocked(const UserMeta* user);
  // Whether a view request went out to that user and its answer has not come yet; the request is
  // forgotten when true, and its connection's use given back.
  bool takeAsked(const UserMeta* user);
  void sendView(Peer* peer, const char* directory);

  PeerList* peerList_;
  OwnedList<FriendCache> friends_;
  // The view request waiting for a connection to its user (owned copies; cleared once sent).
  std::unique_ptr<UserMeta> pendingUser_;
  std::optional<std::string> pendingDirectory_;
  // A view request sent and not yet answered: its user, and its connection, kept open (one use
  // held) until the answer comes.
  struct Asked {
    std::unique_ptr<UserMeta> user;
    PeerHandle peer;
  };
  // Only the answers of these users may make a stranger a friend.
  std::vector<Asked> asked_;
  // Serialises load and save (task thread and the quitting main thread).
  i4_mutex fileMutex_;
  bool loaded_ = false;
};
