#include "console/FriendCommands.h"

#include <memory>
#include <string>
#include <vector>

#include "console/Servant.h"
#include "core/CommandArgs.h"
#include "core/FileMeta.h"
#include "core/MessageQ.h"
#include "core/UserMeta.h"
#include "foundation/IpAddress.h"
#include "foundation/ListLock.h"
#include "foundation/MetaView.h"
#include "foundation/SafeText.h"
#include "foundation/TaskThread.h"
#include "foundation/UIGateway.h"
#include "transfers/friends/FriendList.h"
#include "transfers/peers/Peer.h"
#include "transfers/peers/PeerList.h"
#include "v4oru/string/string.h"

namespace {

// A word that asks for the list again.
bool isRefresh(const std::string& word) {
  return word[0] == 'r';
}

void listFriends(Servant& console, FriendList& friends) {
  console.beginPaging();
  UIGateway* ui = getUIGateway();
  PeerList* peers = friends.peers();
  int n = 0;
  for (const auto& user : friends.listFriendRecords()) {
    ++n;
    Peer* peer = peers ? peers->findPeer(user.get()) : nullptr;
    if (peer != nullptr) {
      ui->message("(%d)\t%s\t [connected]", n, safeText(peer->getName()).c_str());
    } else {
      i4_string ip;
      ui->message("(%d)\t%s\t%d\t [not connected]", n, ipToString(user->clientId, ip), user->port);
    }
  }
}

// File n (from 1) of the directory, posted as a new download (message 10). False when there is
// no such file.
bool downloadFile(MessageQ& queue, FriendCacheDir& dir, int n) {
  std::unique_ptr<FileMeta> record;
  {
    ListLock hold(dir.files.getList());
    auto* file = static_cast<FileMeta*>(itemAt(dir.files.getList(), n - 1));
    if (file == nullptr) return false;
    record = std::make_unique<FileMeta>(file);
  }
  queue.postMessage<MessageCode::StartDownload>(std::move(record));
  return true;
}

}  // namespace

void cmdViewFriends(Servant& console, FriendList& friends, MessageQ& queue, char* line) {
  assertTaskThread();
  std::vector<std::string> words = splitCommandLine(line);
  if (words.size() < 2) {
    listFriends(console, friends);
    return;
  }
  UIGateway* ui = getUIGateway();
  FriendCache* f = friends.friendAt(numberArg(words[1]));
  if (f == nullptr) {
    ui->message("Attempting to view invalid friend index: %s", safeText(words[1]).c_str());
    return;
  }
  // The friend list's own calls look the friend up again; they get a record of their own.
  UserMeta user(&f->user);
  if (words.size() == 2) {
    console.beginPaging();
    friends.viewDirectories(&user, false);
    return;
  }
  if (isRefresh(words[2])) {
    friends.viewDirectories(&user, true);
    return;
  }
  if (f->directories.size() == 0) {
    // Nothing to number yet: the directories are asked for first.
    friends.viewFiles(&user, nullptr, false);
    return;
  }
  FriendCacheDir* dir = nullptr;
  {
    // Replaced only on the task thread: the directory stays valid after the walk.
    ListLock hold(&f->directories.list());
    dir = static_cast<FriendCacheDir*>(itemAt(&f->directories.list(), numberArg(words[2]) - 1));
  }
  if (dir == nullptr) {
    ui->message("Attempting to view invalid directory index: %s", safeText(words[2]).c_str());
    return;
  }
  std::string name = dir->name;
  if (words.size() == 3) {
    console.beginPaging();
    friends.viewFiles(&user, name.c_str(), false);
  } else if (isRefresh(words[3])) {
    friends.viewFiles(&user, name.c_str(), true);
  } else if (!downloadFile(queue, *dir, numberArg(words[3]))) {
    ui->message("Attempting to download invalid file: %s", safeText(words[3]).c_str());
  }
}

void cmdAddFriend(FriendList& friends, char* line) {
  assertTaskThread();
  std::vector<std::string> words = splitCommandLine(line);
  if (words.size() < 2) {
    getUIGateway()->message("invalid peer index: %s", "");
    return;
  }
  PeerList* peers = friends.peers();
  if (peers == nullptr) return;
  // A copy taken under the registry's lock: the friend list takes its own lock and raises its
  // event without holding the registry's.
  std::unique_ptr<UserMeta> user;
  {
    ListLock hold(peers->getPeers());
    auto* peer = static_cast<Peer*>(itemAt(peers->getPeers(), numberArg(words[1]) - 1));
    if (peer == nullptr) return;
    user = std::make_unique<UserMeta>(&peer->user());
  }
  friends.addFriend(user.get());
  getUIGateway()->message("added friend.");
}

void cmdRemoveFriend(FriendList& friends, char* line) {
  assertTaskThread();
  std::vector<std::string> words = splitCommandLine(line);
  if (words.size() < 2) return;
  friends.removeFriendAt(numberArg(words[1]));
}
