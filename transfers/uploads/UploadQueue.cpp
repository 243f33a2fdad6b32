#include "transfers/uploads/UploadQueue.h"

#include <algorithm>
#include <cstring>

#include "foundation/Hash.h"
#include "foundation/MetaTag.h"

UploadQueueEntry::UploadQueueEntry(const uint8_t* hash, int priority) : priority_(priority) {
  if (hash) hashCopy(hash_, hash);
}

UserMeta* UploadQueueEntry::findUser(const UserMeta* user, int* position) {
  WaitingUser* waiting = findWaiting(user, position);
  return waiting ? waiting->user.get() : nullptr;
}

WaitingUser* UploadQueueEntry::findWaiting(const UserMeta* user, int* position) {
  int walked = 0;
  for (WaitingUser& queued : users_) {
    ++walked;
    if (queued.user->isSameUser(user)) {
      if (position) *position = walked;
      return &queued;
    }
  }
  return nullptr;
}

void UploadQueueEntry::append(std::unique_ptr<UserMeta> user, uint32_t address) {
  users_.push_back({std::move(user), address});
}

void UploadQueueEntry::prepend(std::unique_ptr<UserMeta> user, uint32_t address) {
  users_.push_front({std::move(user), address});
}

std::unique_ptr<UserMeta> UploadQueueEntry::popFront(uint32_t* address) {
  if (users_.empty()) return nullptr;
  std::unique_ptr<UserMeta> user = std::move(users_.front().user);
  if (address) *address = users_.front().address;
  users_.pop_front();
  return user;
}

void UploadQueueEntry::age(int ms, int limitMs, std::vector<uint32_t>* forgotten) {
  for (auto it = users_.begin(); it != users_.end();) {
    if (it->absentMs != WaitingUser::kPresent) {
      it->absentMs = static_cast<int>(
          std::min<int64_t>(static_cast<int64_t>(it->absentMs) + ms, int64_t{limitMs} + 1));
    }
    if (it->absentMs > limitMs) {
      forgotten->push_back(it->address);
      it = users_.erase(it);
    } else {
      ++it;
    }
  }
}

UploadQueue::UploadQueue(PriorityLookup lookup) : lookup_(std::move(lookup)) {}

UserMeta* UploadQueue::findUser(const UserMeta* user, int* position) {
  WaitingUser* waiting = findWaiting(user, position);
  return waiting ? waiting->user.get() : nullptr;
}

WaitingUser* UploadQueue::findWaiting(const UserMeta* user, int* position) {
  for (auto& entry : entries_) {
    if (WaitingUser* found = entry->findWaiting(user, position)) return found;
  }
  return nullptr;
}

UploadQueueEntry* UploadQueue::findEntry(const uint8_t* hash) {
  for (auto& entry : entries_) {
    if (std::memcmp(entry->hash(), hash, 16) == 0) return entry.get();
  }
  return nullptr;
}

UploadQueueEntry* UploadQueue::findOrCreateEntry(const uint8_t* hash) {
  if (UploadQueueEntry* entry = findEntry(hash)) return entry;
  int priority = 0;
  bool shared = lookup_ && lookup_(hash, &priority);
  // A file no one shares gets an entry of its own under the zero hash; the user is refused only
  // when its upload would start.
  auto entry = std::make_unique<UploadQueueEntry>(shared ? hash : nullptr, shared ? priority : 0);
  if (entry->priority() > maxPriority_) maxPriority_ = entry->priority();
  entries_.push_back(std::move(entry));
  return entries_.back().get();
}

int UploadQueue::add(const UserMeta& requester, const uint8_t* hash, uint32_t address) {
  int position = 0;
  if (WaitingUser* waiting = findWaiting(&requester, &position)) {
    waiting->absentMs = WaitingUser::kPresent;
  } else {
    if (userCount_ >= kMaxUsers || placesAt(address) >= kMaxPerAddress ||
        placesInNetworkOf(address) >= kMaxPerNetwork)
      return 0;
    UploadQueueEntry* entry = findOrCreateEntry(hash);
    entry->append(waitingCopyOf(requester), address);
    placeTaken(address);
    position = entry->count();
  }
  return entryCount() * position;
}

void UploadQueue::requeueFront(const UserMeta& user, const uint8_t* hash, uint32_t address) {
  if (findUser(&user, nullptr)) return;
  findOrCreateEntry(hash)->prepend(waitingCopyOf(user), address);
  placeTaken(address);
}

int UploadQueue::placesAt(uint32_t address) const {
  auto it = perAddress_.find(address);
  return it == perAddress_.end() ? 0 : it->second;
}

int UploadQueue::placesInNetworkOf(uint32_t address) const {
  auto it = perNetwork_.find(networkOf(address));
  return it == perNetwork_.end() ? 0 : it->second;
}

void UploadQueue::placeTaken(uint32_t address) {
  ++userCount_;
  ++perAddress_[address];
  ++perNetwork_[networkOf(address)];
}

void UploadQueue::placeFreed(uint32_t address) {
  --userCount_;
  auto drop = [](std::unordered_map<uint32_t, int>& counts, uint32_t key) {
    auto it = counts.find(key);
    if (it != counts.end() && --it->second <= 0) counts.erase(it);
  };
  drop(perAddress_, address);
  drop(perNetwork_, networkOf(address));
}

void UploadQueue::userLeft(const UserMeta& user) {
  WaitingUser* waiting = findWaiting(&user, nullptr);
  if (waiting && waiting->absentMs == WaitingUser::kPresent) waiting->absentMs = 0;
}

void UploadQueue::userBack(const UserMeta& user) {
  if (WaitingUser* waiting = findWaiting(&user, nullptr)) waiting->absentMs = WaitingUser::kPresent;
}

void UploadQueue::age(int ms) {
  std::vector<uint32_t> forgotten;
  for (auto it = entries_.begin(); it != entries_.end();) {
    const bool hadUsers = (*it)->count() > 0;
    forgotten.clear();
    (*it)->age(ms, kAbsentLimitMs, &forgotten);
    for (uint32_t address : forgotten) placeFreed(address);
    // A line its users left goes too; one already empty waits for takeNext as before.
    if (hadUsers && (*it)->count() == 0) {
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

std::unique_ptr<UserMeta> UploadQueue::takeNext(int threshold, uint32_t* address) {
  while (threshold < maxPriority_) {
    maxPriority_ = kNoPriority;
    auto best = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if ((*it)->priority() > maxPriority_) {
        maxPriority_ = (*it)->priority();
        best = it;
      }
    }
    if (best == entries_.end() || threshold >= maxPriority_) return nullptr;
    uint32_t from = 0;
    std::unique_ptr<UserMeta> user = (*best)->popFront(&from);
    if (!user) {
      entries_.erase(best);
      continue;
    }
    // Files of equal priority are served in turn.
    entries_.splice(entries_.end(), entries_, best);
    user->setTag(kEntryTag, entries_.back()->hash(), MetaTagType::Hash);
    placeFreed(from);
    if (address) *address = from;
    return user;
  }
  return nullptr;
}

std::unique_ptr<UserMeta> waitingCopyOf(const UserMeta& user) {
  auto copy = std::make_unique<UserMeta>();
  copy->assignIdentity(&user);
  return copy;
}

uint32_t networkOf(uint32_t address) {
  uint8_t octets[4];
  std::memcpy(octets, &address, sizeof octets);
  octets[3] = 0;
  std::memcpy(&address, octets, sizeof octets);
  return address;
}

bool entryHashOf(const UserMeta& user, uint8_t out[16]) {
  MetaTag* tag = user.findTag(UploadQueue::kEntryTag);
  if (!tag || tag->getType() != MetaTagType::Hash) return false;
  hashCopy(out, static_cast<const uint8_t*>(tag->getValue()));
  return true;
}
