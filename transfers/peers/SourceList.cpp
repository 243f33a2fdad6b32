/*
 * Keeps the users this client asked for an upload, each stamped with the clock's milliseconds at
 * its last request. requestUpload sends the request and then adds or restamps the entry.
 * findRecent matches by client ID and port and drops an entry it finds expired. cancelSource and
 * the remove methods drop only the first matching entry. Each entry owns its own UserMeta copy,
 * and every public method takes the mutex.
 */
#include "transfers/peers/SourceList.h"

#include <algorithm>
#include <chrono>

#include "core/UserMeta.h"
#include "foundation/Hash.h"
#include "transfers/peers/Peer.h"

SourceList::SourceList()
    : SourceList([start = std::chrono::steady_clock::now()] {
        // Milliseconds since construction, cut to 32 bits; the unsigned subtraction in findRecent
        // keeps differences right across a wrap.
        return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - start)
                                         .count());
      }) {}

SourceList::SourceList(Clock clock) : clock_(std::move(clock)) {}

SourceList::~SourceList() = default;

// Linear search by user hash; the caller holds the mutex.
SourceList::Entry* SourceList::findHash(const uint8_t* hash) {
  for (Entry& entry : entries_) {
    if (hashEqual(entry.user->hash, hash)) return &entry;
  }
  return nullptr;
}

void SourceList::requestUpload(Peer* connection, const uint8_t* hash) {
  if (!connection) return;
  // The request goes out and the clock is read before the lock is taken; a user already listed
  // only gets a new stamp.
  connection->sendUploadRequest(hash);
  uint32_t now = clock_();
  ScopedLock lock(&mutex_);
  Entry* entry = findHash(connection->user().hash);
  if (!entry) {
    entries_.push_back({std::make_unique<UserMeta>(&connection->user()), now});
    entry = &entries_.back();
  }
  entry->stamp = now;
}

bool SourceList::findRecent(UserMeta* user, UserMeta* record) {
  if (!user || !isHighId(user->clientId)) return false;
  uint32_t now = clock_();
  ScopedLock lock(&mutex_);
  auto it = std::find_if(entries_.begin(), entries_.end(), [user](const Entry& e) {
    return e.user->clientId == user->clientId && e.user->port == user->port;
  });
  if (it == entries_.end()) return false;
  // With stamp 1000 and now 1201000 the difference is 1200000, equal to kExpiryMs, so the entry is
  // erased and false returned.
  if (now - it->stamp >= kExpiryMs) {
    entries_.erase(it);
    return false;
  }
  if (record) record->assign(it->user.get());
  return true;
}

bool SourceList::findByHash(const uint8_t* hash) {
  if (!hash) return false;
  ScopedLock lock(&mutex_);
  return findHash(hash) != nullptr;
}

bool SourceList::cancelSource(Peer* connection) {
  if (!connection) return false;
  {
    ScopedLock lock(&mutex_);
    const uint8_t* hash = connection->user().hash;
    // The inner scope releases the mutex before the cancellation is sent, which happens even when
    // no entry matched.
    removeFirst([hash](const UserMeta& u) { return hashEqual(u.hash, hash); });
  }
  connection->sendCancelTransfer();
  return true;
}

void SourceList::remove(UserMeta* user) {
  if (!user) return;
  ScopedLock lock(&mutex_);
  removeFirst([user](const UserMeta& u) { return u.isSameUser(user); });
}

void SourceList::removeByAddress(uint32_t clientId, int port) {
  ScopedLock lock(&mutex_);
  removeFirst([=](const UserMeta& u) { return u.clientId == clientId && u.port == port; });
}

void SourceList::removeByServer(uint32_t serverIp, uint32_t clientId) {
  ScopedLock lock(&mutex_);
  removeFirst([=](const UserMeta& u) { return u.clientId == clientId && u.serverIp == serverIp; });
}

void SourceList::clear() {
  ScopedLock lock(&mutex_);
  entries_.clear();
}

int SourceList::size() {
  ScopedLock lock(&mutex_);
  return static_cast<int>(entries_.size());
}

void SourceList::removeFirst(const std::function<bool(const UserMeta&)>& match) {
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const Entry& e) { return match(*e.user); });
  // Erasing destroys the entry's UserMeta with it, and later entries keep their order.
  if (it != entries_.end()) entries_.erase(it);
}
