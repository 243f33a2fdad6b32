#include "transfers/uploads/UploadQueue.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "foundation/Hash.h"
#include "foundation/IpAddress.h"
#include "foundation/MetaTag.h"
#include "foundation/SafeText.h"
#include "foundation/UIGateway.h"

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

UploadQueueEntry::Place UploadQueueEntry::append(std::unique_ptr<UserMeta> user, uint32_t address,
                                                 int64_t seq) {
  return users_.insert(users_.end(), {std::move(user), address, WaitingUser::kPresent, seq});
}

UploadQueueEntry::Place UploadQueueEntry::prepend(std::unique_ptr<UserMeta> user, uint32_t address,
                                                  int64_t seq) {
  return users_.insert(users_.begin(), {std::move(user), address, WaitingUser::kPresent, seq});
}

std::unique_ptr<UserMeta> UploadQueueEntry::popFront(uint32_t* address, int64_t* seq) {
  if (users_.empty()) return nullptr;
  std::unique_ptr<UserMeta> user = std::move(users_.front().user);
  if (address) *address = users_.front().address;
  if (seq) *seq = users_.front().seq;
  users_.pop_front();
  return user;
}

void UploadQueueEntry::age(int ms, int limitMs,
                           std::vector<std::pair<uint32_t, int64_t>>* forgotten) {
  for (auto it = users_.begin(); it != users_.end();) {
    if (it->absentMs != WaitingUser::kPresent) {
      it->absentMs = static_cast<int>(
          std::min<int64_t>(static_cast<int64_t>(it->absentMs) + ms, int64_t{limitMs} + 1));
    }
    if (it->absentMs > limitMs) {
      forgotten->emplace_back(it->address, it->seq);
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
  return lineOf(hash)->get();
}

UploadQueue::Line UploadQueue::lineOf(const uint8_t* hash) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (std::memcmp((*it)->hash(), hash, 16) == 0) return it;
  }
  int priority = 0;
  bool shared = lookup_ && lookup_(hash, &priority);
  // A file no one shares gets an entry of its own under the zero hash; the user is refused only
  // when its upload would start.
  auto entry = std::make_unique<UploadQueueEntry>(shared ? hash : nullptr, shared ? priority : 0);
  if (entry->priority() > maxPriority_) maxPriority_ = entry->priority();
  entries_.push_back(std::move(entry));
  return std::prev(entries_.end());
}

int UploadQueue::add(const UserMeta& requester, const uint8_t* hash, uint32_t address) {
  int position = 0;
  if (WaitingUser* waiting = findWaiting(&requester, &position)) {
    waiting->absentMs = WaitingUser::kPresent;
  } else {
    if (placesAt(address) >= kMaxPerAddress || placesInNetworkOf(address) >= kMaxPerNetwork)
      return 0;
    if (userCount_ >= kMaxUsers && !makeRoomFor(address)) return 0;
    Line line = lineOf(hash);
    const int64_t seq = ++lastSeq_;
    placeTaken(address, seq, {line, (*line)->append(waitingCopyOf(requester), address, seq)});
    position = (*line)->count();
  }
  return entryCount() * position;
}

void UploadQueue::requeueFront(const UserMeta& user, const uint8_t* hash, uint32_t address,
                               int startWaitMs) {
  if (findUser(&user, nullptr)) return;
  Line line = lineOf(hash);
  const int64_t seq = --frontSeq_;
  const UploadQueueEntry::Place place = (*line)->prepend(waitingCopyOf(user), address, seq);
  place->startWaitMs = startWaitMs;
  placeTaken(address, seq, {line, place});
}

bool UploadQueue::makeRoomFor(uint32_t address) {
  if (holders_.empty()) return false;
  const auto [most, newest, network] = *holders_.rbegin();
  if (placesInNetworkOf(address) + 1 >= most) return false;
  const Held held = perNetwork_[network].rbegin()->second;
  const char* name = held.place->user->getName();
  getUIGateway()->debug("Upload queue full: %s gives its place up (its network holds %d)\n",
                        safeText(name ? name : "").c_str(), most);
  placeFreed(held.place->address, newest);
  (*held.line)->erase(held.place);
  // A line its users left goes, as when they are forgotten.
  if ((*held.line)->count() == 0) entries_.erase(held.line);
  return true;
}

int UploadQueue::placesAt(uint32_t address) const {
  auto it = perAddress_.find(address);
  return it == perAddress_.end() ? 0 : it->second;
}

int UploadQueue::placesInNetworkOf(uint32_t address) const {
  auto it = perNetwork_.find(networkOf(address));
  return it == perNetwork_.end() ? 0 : static_cast<int>(it->second.size());
}

void UploadQueue::placeTaken(uint32_t address, int64_t seq, Held held) {
  ++userCount_;
  ++perAddress_[address];
  const uint32_t network = networkOf(address);
  auto& users = perNetwork_[network];
  if (!users.empty())
    holders_.erase({static_cast<int>(users.size()), users.rbegin()->first, network});
  users.emplace(seq, held);
  holders_.insert({static_cast<int>(users.size()), users.rbegin()->first, network});
}

void UploadQueue::placeFreed(uint32_t address, int64_t seq) {
  --userCount_;
  auto at = perAddress_.find(address);
  if (at != perAddress_.end() && --at->second <= 0) perAddress_.erase(at);
  const uint32_t network = networkOf(address);
  auto it = perNetwork_.find(network);
  if (it == perNetwork_.end()) return;
  auto& users = it->second;
  holders_.erase({static_cast<int>(users.size()), users.rbegin()->first, network});
  users.erase(seq);
  if (users.empty()) {
    perNetwork_.erase(it);
  } else {
    holders_.insert({static_cast<int>(users.size()), users.rbegin()->first, network});
  }
}

void UploadQueue::userLeft(const UserMeta& user) {
  WaitingUser* waiting = findWaiting(&user, nullptr);
  if (waiting && waiting->absentMs == WaitingUser::kPresent) waiting->absentMs = 0;
}

void UploadQueue::userBack(const UserMeta& user) {
  if (WaitingUser* waiting = findWaiting(&user, nullptr)) waiting->absentMs = WaitingUser::kPresent;
}

void UploadQueue::age(int ms) {
  std::vector<std::pair<uint32_t, int64_t>> forgotten;
  for (auto it = entries_.begin(); it != entries_.end();) {
    const bool hadUsers = (*it)->count() > 0;
    forgotten.clear();
    (*it)->age(ms, kAbsentLimitMs, &forgotten);
    for (auto [address, seq] : forgotten) placeFreed(address, seq);
    // A line its users left goes too; one already empty waits for takeNext as before.
    if (hadUsers && (*it)->count() == 0) {
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

std::unique_ptr<UserMeta> UploadQueue::takeNext(int threshold, uint32_t* address,
                                                int* startWaitMs) {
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
    int64_t seq = 0;
    const int waited = (*best)->count() > 0 ? (*best)->users().front().startWaitMs : 0;
    std::unique_ptr<UserMeta> user = (*best)->popFront(&from, &seq);
    if (!user) {
      entries_.erase(best);
      continue;
    }
    // Files of equal priority are served in turn.
    entries_.splice(entries_.end(), entries_, best);
    user->setTag(kEntryTag, entries_.back()->hash(), MetaTagType::Hash);
    placeFreed(from, seq);
    if (address) *address = from;
    if (startWaitMs) *startWaitMs = waited;
    return user;
  }
  return nullptr;
}

std::unique_ptr<UserMeta> waitingCopyOf(const UserMeta& user) {
  auto copy = std::make_unique<UserMeta>();
  copy->assignIdentity(&user);
  return copy;
}

bool entryHashOf(const UserMeta& user, uint8_t out[16]) {
  MetaTag* tag = user.findTag(UploadQueue::kEntryTag);
  if (!tag || tag->getType() != MetaTagType::Hash) return false;
  hashCopy(out, static_cast<const uint8_t*>(tag->getValue()));
  return true;
}
