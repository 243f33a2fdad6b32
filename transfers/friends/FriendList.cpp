/*
 * Keeps the friend list, where each FriendCache holds a user record plus that user's directory
 * names and the file lists cached per directory, and runs view requests to those users.
 * requestView reuses or starts a connection through the peer list: an open connection gets the
 * request at once via sendView, while otherwise the user stays pending and peerAdded sends it when
 * that user's connection appears. sendView records each request in asked_, and storeDirectories
 * and storeFiles take the answers, clear that record and fill the cache. Most methods hold the
 * friends list's lock, and load and save also hold fileMutex_, taking it before the list lock.
 */
#include "transfers/friends/FriendList.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "core/StringTable.h"
#include "core/UserList.h"
#include "foundation/Hash.h"
#include "foundation/ListLock.h"
#include "foundation/MetaView.h"
#include "foundation/SafeSave.h"
#include "foundation/SafeText.h"
#include "foundation/UIGateway.h"
#include "transfers/TransferUI.h"
#include "transfers/peers/Peer.h"
#include "transfers/peers/PeerList.h"

namespace {

// Friend changes are raised only after the list lock is let go, and only when a transfer UI
// exists.
void raiseFriendsChanged() {
  if (TransferUI* ui = getTransferUI()) ui->friendsChanged();
}

}  // namespace

void FriendCacheDir::printFiles() {
  getUIGateway()->message("%d files:", files.getList()->size());
  printMetaList(&files);
}

// A null name finds nothing; the first directory whose name is equal wins.
FriendCacheDir* FriendCache::findDirectory(const char* name) {
  if (name == nullptr) return nullptr;
  ListLock hold(&directories.list());
  for (FriendCacheDir* dir : directories.view())
    if (dir->name == name) return dir;
  return nullptr;
}

// Every old directory, with any files cached for it, is dropped and replaced by new ones built
// from the names alone.
void FriendCache::setDirectories(const std::vector<std::string>& names) {
  directories.clear();
  for (const std::string& name : names) directories.append(std::make_unique<FriendCacheDir>(name));
}

void FriendCache::printDirectories() {
  UIGateway* ui = getUIGateway();
  ListLock hold(&directories.list());
  // The unlocked count: the list's lock is held and is not recursive.
  ui->message("%d directories:", directories.list().LL::size());
  int n = 0;
  for (FriendCacheDir* dir : directories.view())
    ui->message("%d) %s", ++n, safeText(dir->name).c_str());
}

// The caller must hold the friends list's lock; the first friend that isSameUser matches is
// returned.
FriendCache* FriendList::findLocked(const UserMeta* user) {
  for (FriendCache* f : friends_.view())
    if (f->user.isSameUser(user)) return f;
  return nullptr;
}

// The lookup and the append share one lock hold, so two calls for the same user cannot both add
// it.
void FriendList::addFriend(UserMeta* user) {
  if (user == nullptr) return;
  {
    ListLock hold(&friends_.list());
    if (findLocked(user)) return;
    friends_.list().LL::append(new FriendCache(user));
  }
  raiseFriendsChanged();
}

// Returns false only for ID 0; a user who is already a friend is left as is and the call still
// returns true.
bool FriendList::addFriendByAddress(uint32_t clientId, uint16_t port) {
  if (clientId == 0) return false;
  UserMeta record;
  record.clientId = clientId;
  record.port = port;
  addFriend(&record);
  return true;
}

// The entry is unlinked under the lock and deleted after it; an unknown user changes nothing, and
// no change is raised.
void FriendList::removeFriend(UserMeta* user) {
  FriendCache* gone = nullptr;
  {
    ListLock hold(&friends_.list());
    gone = findLocked(user);
    if (gone) friends_.list().LL::remove(gone);
  }
  delete gone;
}

// n counts from 1, so 1 removes the first friend; an n out of range is ignored.
void FriendList::removeFriendAt(int n) {
  if (n < 1 || n > friends_.size()) return;
  friends_.takeAt(n - 1);
}

bool FriendList::isFriend(UserMeta* user) {
  ListLock hold(&friends_.list());
  return findLocked(user) != nullptr;
}

FriendCache* FriendList::findFriend(UserMeta* user) {
  ListLock hold(&friends_.list());
  return findLocked(user);
}

// Counts from 1 as removeFriendAt does: itemAt is given n - 1.
FriendCache* FriendList::friendAt(int n) {
  ListLock hold(&friends_.list());
  return static_cast<FriendCache*>(itemAt(&friends_.list(), n - 1));
}

UserMeta* FriendList::findFriendByHash(const uint8_t* hash) {
  if (hash == nullptr) return nullptr;
  ListLock hold(&friends_.list());
  for (FriendCache* f : friends_.view())
    if (hashEqual(f->user.hash, hash)) return &f->user;
  return nullptr;
}

// Copies, owned by the caller, that stay valid whatever the list does afterwards.
std::vector<std::unique_ptr<UserMeta>> FriendList::listFriendRecords() {
  std::vector<std::unique_ptr<UserMeta>> out;
  ListLock hold(&friends_.list());
  for (FriendCache* f : friends_.view()) out.push_back(std::make_unique<UserMeta>(&f->user));
  return out;
}

// Returns false for a user who is not a friend; the value is stored as one byte.
bool FriendList::setAllowsFor(UserMeta* user, int value) {
  ListLock hold(&friends_.list());
  FriendCache* f = findLocked(user);
  if (f == nullptr) return false;
  f->allows = static_cast<uint8_t>(value);
  const char* name = f->user.getName();
  getUIGateway()->debug("%s allows set to: %d\n", safeText(name).c_str(), value);
  return true;
}

// The asked_ entry is what later lets storeDirectories tell an answer to our own request from a
// list the user sent unasked.
void FriendList::sendView(Peer* peer, const char* directory) {
  getUIGateway()->message("%s %s %s", uiText(TextId::Asking).c_str(),
                          safeText(peer->getName()).c_str(), uiText(TextId::ForFileList).c_str());
  peer->sendViewRequest(directory);
  asked_.push_back({std::make_unique<UserMeta>(&peer->user()), PeerHandle::acquired(peer)});
}

// A match in either direction counts; only the first matching request is removed.
bool FriendList::takeAsked(const UserMeta* user) {
  for (auto it = asked_.begin(); it != asked_.end(); ++it) {
    if (it->user->isSameUser(user) || user->isSameUser(it->user.get())) {
      asked_.erase(it);
      return true;
    }
  }
  return false;
}

// Each call drops any earlier pending request. With ID 0 the request stays pending and nothing is
// dialled.
void FriendList::requestView(UserMeta* user, const char* directory) {
  pendingUser_.reset();
  pendingDirectory_.reset();
  if (user == nullptr) return;
  pendingUser_ = std::make_unique<UserMeta>(user);
  if (directory) pendingDirectory_ = directory;
  UIGateway* ui = getUIGateway();
  if (user->clientId == 0) {
    ui->message("Need to look for user. Not yet implemented.");
    return;
  }
  if (peerList_ == nullptr) return;
  Peer* peer = nullptr;
  // AlreadyConnected sends at once and clears the pending request; UnderWay keeps it for peerAdded
  // and marks the friend ConnectingForView.
  int result = peerList_->connectTo(user, &peer);
  FriendCache* f = findFriend(user);
  switch (result) {
    case ConnectResult::AlreadyConnected:
      if (peer) sendView(peer, directory);
      pendingUser_.reset();
      pendingDirectory_.reset();
      break;
    case ConnectResult::UnderWay:
      if (f) f->user.friendState = FriendState::ConnectingForView;
      ui->message("%s", uiText(TextId::WaitingForConnection).c_str());
      break;
    case ConnectResult::BothLowIds:
      if (f) f->user.friendState = FriendState::Unreachable;
      ui->message("%s", uiText(TextId::CantConnectToUser).c_str());
      break;
    default:
      break;
  }
}

// The asked record is taken first, so a second answer to one request cannot add the user again.
void FriendList::storeDirectories(UserMeta* user, std::vector<std::string> names) {
  if (user == nullptr) return;
  bool asked = takeAsked(user);
  bool known = false;
  {
    ListLock hold(&friends_.list());
    if (FriendCache* f = findLocked(user)) {
      f->setDirectories(names);
      known = true;
    }
  }
  // An answer to our own view request makes the user a friend; an unasked list never does.
  if (!known && asked) {
    // Built outside the lock: append takes the list itself.
    auto f = std::make_unique<FriendCache>(user);
    f->setDirectories(names);
    friends_.append(std::move(f));
  }
  if (TransferUI* ui = getTransferUI()) ui->friendDirectoriesReceived(user);
}

// A null directory stands for the name "". Files for a user who is not a friend are dropped, and a
// directory not yet known is added with them.
void FriendList::storeFiles(UserMeta* user, const char* directory,
                            std::unique_ptr<FileList> files) {
  if (user == nullptr || files == nullptr) return;
  const char* name = directory ? directory : "";
  takeAsked(user);
  {
    ListLock hold(&friends_.list());
    if (FriendCache* f = findLocked(user)) {
      if (FriendCacheDir* dir = f->findDirectory(name)) {
        dir->setFiles(files.get());
      } else {
        auto added = std::make_unique<FriendCacheDir>(name);
        added->setFiles(files.get());
        f->directories.append(std::move(added));
      }
    }
  }
  // The list is cleared whether or not a friend took its files.
  files->clear();
  if (TransferUI* ui = getTransferUI()) ui->friendFilesReceived(user, name);
}

// Asks the user again when nothing is cached for them or refresh is set; otherwise prints what is
// cached.
void FriendList::viewDirectories(UserMeta* user, bool refresh) {
  FriendCache* f = findFriend(user);
  if (f == nullptr || f->directories.size() == 0 || refresh) {
    requestView(user, nullptr);
    getUIGateway()->message("fetching requested dirs...");
    return;
  }
  f->printDirectories();
}

void FriendList::viewFiles(UserMeta* user, const char* name, bool refresh) {
  FriendCache* f = findFriend(user);
  // Files need a directory list first, so its absence asks for the directories rather than the
  // files.
  if (f == nullptr || f->directories.size() == 0) {
    requestView(user, nullptr);
    getUIGateway()->message("can't fetch files without dirs!\nfetching requested dirs...");
    return;
  }
  FriendCacheDir* dir = f->findDirectory(name);
  if (dir == nullptr) {
    getUIGateway()->message("invalid directory name! (%s)", safeText(name).c_str());
    return;
  }
  if (dir->files.getList()->size() == 0 || refresh) {
    std::string dirName = dir->name;
    requestView(user, dirName.c_str());
    getUIGateway()->message("fetching requested files...");
    return;
  }
  dir->printFiles();
}

// The first friend matching the peer takes the peer's current record and becomes Connected, and a
// view waiting for that user is sent now; a peer that is no friend goes to the UI as a plain
// connection.
void FriendList::peerAdded(Peer* peer) {
  bool raise = false;
  {
    ListLock hold(&friends_.list());
    FriendCache* f = nullptr;
    for (FriendCache* c : friends_.view())
      if (peer->matchesUser(&c->user)) {
        f = c;
        break;
      }
    if (f) {
      f->user.assign(&peer->user());
      f->user.friendState = FriendState::Connected;
      if (pendingUser_ && f->user.isSameUser(pendingUser_.get())) {
        sendView(peer, pendingDirectory_ ? pendingDirectory_->c_str() : nullptr);
        pendingUser_.reset();
        pendingDirectory_.reset();
      }
      raise = true;
    }
  }
  if (raise) {
    raiseFriendsChanged();
  } else if (TransferUI* ui = getTransferUI()) {
    ui->peerConnected(&peer->user());
  }
}

// Mirrors peerAdded: a matching friend becomes NotConnected, and anyone else is reported as a
// plain disconnection.
void FriendList::peerRemoved(Peer* peer) {
  bool found = false;
  {
    ListLock hold(&friends_.list());
    for (FriendCache* c : friends_.view())
      if (peer->matchesUser(&c->user)) {
        c->user.friendState = FriendState::NotConnected;
        found = true;
        break;
      }
  }
  if (found) {
    raiseFriendsChanged();
  } else if (TransferUI* ui = getTransferUI()) {
    ui->peerDisconnected(&peer->user());
  }
}

bool FriendList::load(const char* path) {
  ScopedLock hold(&fileMutex_);
  // Set before any check, so even a failed load lets save write afterwards.
  loaded_ = true;
  removeStaleTemporaries(path);
  // A missing file is a first start, not an error.
  struct stat info;
  if (path == nullptr || ::stat(path, &info) != 0) return errno == ENOENT;
  UserList records;
  // The records read are still merged when load returns false; whole only reports whether the file
  // was read in full.
  bool whole = records.load(path);
  ListView<UserMeta> view(records.getList());
  {
    ListLock list(&friends_.list());
    for (UserMeta* record : view) {
      // A low ID is stored as ID 0 and port 0 (it means nothing without the server that gave it):
      // one in the file otherwise was not written as a friend's and is read as stored.
      if (!isHighId(record->clientId)) {
        record->clientId = 0;
        record->port = 0;
      }
      // A record without a key names nobody: a damaged file of zero records is no list of
      // friends. A friend read twice is one.
      UserKeys keys = record->keys();
      bool named = keys.address || keys.hash;
      if (named && findLocked(record) == nullptr)
        friends_.list().LL::append(new FriendCache(record));
    }
  }
  // Runs after the list lock is let go, once each kept record has gone into its FriendCache.
  records.clear();
  return whole;
}

bool FriendList::save(const char* path) {
  ScopedLock file(&fileMutex_);
  // A quit that comes before the friends were loaded must not write an empty list over them.
  if (!loaded_) return true;
  UserList records;
  ListLock hold(&friends_.list());
  for (FriendCache* f : friends_.view()) records.add(&f->user);
  bool saved = records.save(path);
  // The records are the friends' own.
  records.clearList();
  // A failed save is reported and returned; the friends stay in memory.
  if (!saved) reportFailedSave(path);
  return saved;
}

// Raises no change to the UI.
void FriendList::clear() {
  friends_.clear();
}
