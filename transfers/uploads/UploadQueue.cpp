/*
 * Keeps the upload queue as lines of waiting users, one line per requested file hash, each with a
 * priority; takeNext hands out the head of the highest-priority line above a threshold and moves
 * that line to the end, so lines of equal priority take turns. Beside the lines, per-address
 * counts, per-network maps of sequence numbers to places, and the holders_ set ordered by (places,
 * newest sequence, network) cap how many users one address or network holds and pick who gives a
 * place up when the queue is full. Every change to a line goes through placeTaken or placeFreed so
 * these counts stay equal to the lines, which checkCounts verifies in debug builds.
 */
#include "transfers/uploads/UploadQueue.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "foundation/Hash.h"
#include "foundation/IpAddress.h"
#include "foundation/MetaTag.h"
#include "foundation/SafeText.h"
#include "foundation/UIGateway.h"

namespace {

// Positions are 1-based within this list; position is written only when the user is found, so
// otherwise the caller's value stays as it was.
const WaitingUser* findIn(const std::list<WaitingUser>& users, const UserMeta* user,
                          int* position) {
  int walked = 0;
  for (const WaitingUser& queued : users) {
    ++walked;
    if (queued.user->isSameUser(user)) {
      if (position) *position = walked;
      return &queued;
    }
  }
  return nullptr;
}

}  // namespace

UploadQueueEntry::UploadQueueEntry(const uint8_t* hash, int priority) : priority_(priority) {
  if (hash) hashCopy(hash_, hash);
}

const UserMeta* UploadQueueEntry::findUser(const UserMeta* user, int* position) const {
  const WaitingUser* waiting = findIn(users_, user, position);
  return waiting ? waiting->user.get() : nullptr;
}

WaitingUser* UploadQueueEntry::findWaiting(const UserMeta* user, int* position) {
  // A user of this entry's own line, which the entry may change.
  return const_cast<WaitingUser*>(findIn(users_, user, position));
}

UploadQueueEntry::Place UploadQueueEntry::append(std::unique_ptr<UserMeta> user, uint32_t address,
                                                 int64_t seq) {
  return users_.insert(users_.end(), {std::move(user), address, WaitingUser::kPresent, seq});
}

// A prepended user sits ahead of all appended ones in the line; its seq decides only its order in
// the network maps, not in the line.
UploadQueueEntry::Place UploadQueueEntry::prepend(std::unique_ptr<UserMeta> user, uint32_t address,
                                                  int64_t seq) {
  return users_.insert(users_.begin(), {std::move(user), address, WaitingUser::kPresent, seq});
}

// On an empty line nothing is written to the out parameters, so the caller must check for null
// before using them.
std::unique_ptr<UserMeta> UploadQueueEntry::popFront(uint32_t* address, int64_t* seq,
                                                     OfferSpent* offer) {
  if (users_.empty()) return nullptr;
  std::unique_ptr<UserMeta> user = std::move(users_.front().user);
  *address = users_.front().address;
  *seq = users_.front().seq;
  *offer = users_.front().offer;
  users_.pop_front();
  return user;
}

// Present users are not aged; an absent one's time is capped at limitMs + 1, which keeps the sum
// from overflowing yet still exceeds the limit. Each erased user's address and seq are reported so
// the queue can free its counted place.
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

// The position given is the user's place within its own line, not across the queue; the first line
// holding the user answers.
const UserMeta* UploadQueue::findUser(const UserMeta* user, int* position) const {
  for (const auto& entry : entries_) {
    if (const UserMeta* found = entry->findUser(user, position)) return found;
  }
  return nullptr;
}

WaitingUser* UploadQueue::findWaiting(const UserMeta* user, int* position) {
  for (auto& entry : entries_) {
    if (WaitingUser* found = entry->findWaiting(user, position)) return found;
  }
  return nullptr;
}

const UploadQueueEntry* UploadQueue::findEntry(const uint8_t* hash) const {
  for (const auto& entry : entries_) {
    if (std::memcmp(entry->hash(), hash, 16) == 0) return entry.get();
  }
  return nullptr;
}

// A line created here goes at the end of the list, and its priority raises maxPriority_ so that
// takeNext looks at it.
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

// A user already waiting anywhere is only marked present again and keeps its place and line,
// whatever hash it asks for now. A new user is refused (0) when its address or network holds its
// limit, or when the queue is full and no place can be freed. The rank is lines times position:
// with 3 lines and the user 2nd in its own, 6.
int UploadQueue::add(const UserMeta& requester, const uint8_t* hash, uint32_t address) {
  int position = 0;
  if (WaitingUser* waiting = findWaiting(&requester, &position)) {
    waiting->absentMs = WaitingUser::kPresent;
  } else {
    if (placesAt(address) >= kMaxPerAddress || placesInNetworkOf(address) >= kMaxPerNetwork)
      return 0;
    if (userCount_ >= kMaxUsers && !makeRoomFor(address)) return 0;
    Line line = lineOf(hash);
    // Sequence numbers grow with each append, so within a network the largest is the newest user.
    const int64_t seq = ++lastSeq_;
    placeTaken(address, seq, {line, (*line)->append(waitingCopyOf(requester), address, seq)});
    position = (*line)->count();
    checkCounts();
  }
  return entryCount() * position;
}

// No per-address, per-network or size limit applies here: a user given back always returns unless
// already queued. Its seq counts down from frontSeq_, the opposite way from add's, keeping it on
// the old side of the network maps that makeRoomFor takes the newest from.
void UploadQueue::requeueFront(const UserMeta& user, const uint8_t* hash, uint32_t address,
                               OfferSpent offer) {
  if (findUser(&user, nullptr)) return;
  Line line = lineOf(hash);
  const int64_t seq = --frontSeq_;
  const UploadQueueEntry::Place place = (*line)->prepend(waitingCopyOf(user), address, seq);
  place->offer = offer;
  placeTaken(address, seq, {line, place});
  checkCounts();
}

// The last element of holders_ is the network with the most places, ties going to the one with the
// newest user. A place is freed only when the newcomer's network would then still hold fewer: with
// that network at 5 and the newcomer's at 3, 3 + 1 < 5 and its newest user gives its place up; at
// 4 the newcomer is refused.
bool UploadQueue::makeRoomFor(uint32_t address) {
  if (holders_.empty()) return false;
  const auto [most, newest, network] = *holders_.rbegin();
  if (placesInNetworkOf(address) + 1 >= most) return false;
  const Held held = perNetwork_[network].rbegin()->second;
  const char* name = held.place->user->getName();
  getUIGateway()->debug("Upload queue full: %s gives its place up (its network holds %d)\n",
                        safeText(name ? name : "").c_str(), most);
  // The counts are freed before the erase, while held.place still refers to the user whose address
  // they need.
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

// holders_ is ordered by a network's place count and newest seq, so its old element must be erased
// before the change and inserted again after it.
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

// A network left with no places is removed along with its holders_ element.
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

// Only a present user starts its absence at 0; one already absent keeps the time it has.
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
    // Each forgotten user's counted place is freed so the counts keep following the lines.
    for (auto [address, seq] : forgotten) placeFreed(address, seq);
    // A line its users left goes too; one already empty waits for takeNext as before.
    if (hadUsers && (*it)->count() == 0) {
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  checkCounts();
}

// Only lines of priority above threshold are served. Each pass recomputes maxPriority_ and picks
// the first line in list order with the highest priority; an empty one is erased and the search
// runs again.
std::unique_ptr<UserMeta> UploadQueue::takeNext(int threshold, uint32_t* address,
                                                OfferSpent* offer) {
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
    OfferSpent had;
    std::unique_ptr<UserMeta> user = (*best)->popFront(&from, &seq, &had);
    if (!user) {
      entries_.erase(best);
      continue;
    }
    // Files of equal priority are served in turn.
    entries_.splice(entries_.end(), entries_, best);
    // The line's hash goes onto the user as kEntryTag, which entryHashOf reads back to learn which
    // file it was taken for.
    user->setTag(kEntryTag, entries_.back()->hash(), MetaTagType::Hash);
    placeFreed(from, seq);
    checkCounts();
    if (address) *address = from;
    if (offer) *offer = had;
    return user;
  }
  return nullptr;
}

#ifndef NDEBUG
// Rebuilds every count from the lines and aborts the process on the first mismatch.
void UploadQueue::checkCounts() const {
  auto fail = [](const char* what) {
    std::fprintf(stderr, "Upload queue counts disagree: %s\n", what);
    std::abort();
  };
  int users = 0;
  std::unordered_map<uint32_t, int> perAddress;
  perAddress.reserve(perAddress_.size());
  for (auto line = entries_.begin(); line != entries_.end(); ++line) {
    for (auto place = (*line)->users_.begin(); place != (*line)->users_.end(); ++place) {
      ++users;
      ++perAddress[place->address];
      // Each user is found under its own network and sequence: with as many kept as there are
      // users, the networks' places are exactly those of the lines.
      auto kept = perNetwork_.find(networkOf(place->address));
      if (kept == perNetwork_.end()) fail("a user's network holds no places");
      auto held = kept->second.find(place->seq);
      if (held == kept->second.end() || held->second.place != place || held->second.line != line)
        fail("a user is not kept where its network's places say");
    }
  }
  if (users != userCount_) fail("the user count is not the number of users in the lines");
  if (perAddress != perAddress_) fail("the places per address are not those of the lines");
  int kept = 0;
  for (const auto& [network, places] : perNetwork_) {
    kept += static_cast<int>(places.size());
    if (!holders_.count({static_cast<int>(places.size()), places.rbegin()->first, network}))
      fail("a network is not ordered by its places and newest user");
  }
  if (kept != users || holders_.size() != perNetwork_.size())
    fail("the networks' places are not those of the lines");
}
#endif

// The queue keeps a UserMeta of its own, with only the identity assigned from the caller's.
std::unique_ptr<UserMeta> waitingCopyOf(const UserMeta& user) {
  auto copy = std::make_unique<UserMeta>();
  copy->assignIdentity(&user);
  return copy;
}

// False when the user carries no entry tag or the tag is not of hash type.
bool entryHashOf(const UserMeta& user, uint8_t out[16]) {
  MetaTag* tag = user.findTag(UploadQueue::kEntryTag);
  if (!tag || tag->getType() != MetaTagType::Hash) return false;
  hashCopy(out, static_cast<const uint8_t*>(tag->getValue()));
  return true;
}
