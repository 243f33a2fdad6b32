/*
 * Counts incoming connections per remote address under one mutex. enter records an entry, raises
 * its address's count and returns a Place; destroying or move-assigning over that Place calls
 * leave, which removes the entry and lowers the count. count, countFrom and occupants read the
 * same tables under the lock. chooseToClose takes no lock and works only on the snapshot the
 * caller filled.
 */
#include "transfers/peers/IncomingConnections.h"

#include <algorithm>
#include <utility>

IncomingConnections::Place& IncomingConnections::Place::operator=(Place&& other) noexcept {
  if (this != &other) {
    // The place first gives back its own count, so assigning over a live place does not leak it.
    leave();
    // Emptying the moved-from place keeps its destructor from leaving a second time.
    owner_ = std::exchange(other.owner_, nullptr);
    peer_ = other.peer_;
  }
  return *this;
}

void IncomingConnections::Place::leave() {
  if (owner_) owner_->leave(peer_);
  owner_ = nullptr;
}

IncomingConnections::Place IncomingConnections::enter(uint32_t ip, Peer* peer) {
  ScopedLock lock(&mutex_);
  ++perAddress_[ip];
  entries_.push_back({peer, ip});
  return Place(this, peer);
}

void IncomingConnections::leave(Peer* peer) {
  ScopedLock lock(&mutex_);
  auto entry = std::find_if(entries_.begin(), entries_.end(),
                            [peer](const Entry& e) { return e.peer == peer; });
  // A peer not listed, or one already removed, changes nothing.
  if (entry == entries_.end()) return;
  auto it = perAddress_.find(entry->ip);
  entries_.erase(entry);
  if (it == perAddress_.end()) return;
  // An address without connections takes no room.
  if (--it->second <= 0) perAddress_.erase(it);
}

bool IncomingConnections::hasRoomFor(uint32_t ip) const {
  // countFrom takes the lock on its own, so the count may change before a later enter.
  return countFrom(ip) < kMaxPerAddress;
}

int IncomingConnections::count() const {
  ScopedLock lock(&mutex_);
  return static_cast<int>(entries_.size());
}

int IncomingConnections::countFrom(uint32_t ip) const {
  ScopedLock lock(&mutex_);
  auto it = perAddress_.find(ip);
  return it == perAddress_.end() ? 0 : it->second;
}

std::vector<IncomingConnections::Occupant> IncomingConnections::occupants() const {
  ScopedLock lock(&mutex_);
  std::vector<Occupant> list;
  list.reserve(entries_.size());
  for (const Entry& e : entries_) {
    Occupant o;
    o.peer = e.peer;
    o.ip = e.ip;
    list.push_back(o);
  }
  return list;
}

int IncomingConnections::chooseToClose(const std::vector<Occupant>& occupants, uint32_t newcomer) {
  std::unordered_map<uint32_t, int> held;
  for (const Occupant& o : occupants) ++held[o.ip];
  const auto own = held.find(newcomer);
  const int newcomerHolds = own == held.end() ? 0 : own->second;
  auto mayGo = [&](const Occupant& o) {
    // With the newcomer's address holding 1, only occupants from an address holding 3 or more may
    // go; holding 0, any may.
    return newcomerHolds == 0 || held[o.ip] >= newcomerHolds + 2;
  };
  int chosen = -1;
  for (size_t i = 0; i < occupants.size(); ++i) {
    const Occupant& o = occupants[i];
    if (o.greeted || !mayGo(o)) continue;
    // Among ungreeted occupants, the longest idle wins; on a tie the earlier one stays chosen.
    if (chosen < 0 || o.idleMs > occupants[static_cast<size_t>(chosen)].idleMs)
      chosen = static_cast<int>(i);
  }
  if (chosen >= 0) return chosen;
  auto quiet = [](const Occupant& o) { return o.idleMs >= kQuietMs; };
  auto mayMakeRoom = [&](const Occupant& o) {
    if (!o.greeted || !mayGo(o)) return false;
    return quiet(o) || (newcomerHolds == 0 && held[o.ip] >= 2);
  };
  // Whether a should go before b.
  auto before = [&](const Occupant& a, const Occupant& b) {
    if (a.inUse != b.inUse) return !a.inUse;
    if (held[a.ip] != held[b.ip]) return held[a.ip] > held[b.ip];
    if (quiet(a) != quiet(b)) return quiet(a);
    return a.idleMs > b.idleMs;
  };
  for (size_t i = 0; i < occupants.size(); ++i) {
    const Occupant& o = occupants[i];
    if (!mayMakeRoom(o)) continue;
    // Only a candidate strictly before the current one replaces it, so on a full tie the earliest
    // is kept.
    if (chosen < 0 || before(o, occupants[static_cast<size_t>(chosen)]))
      chosen = static_cast<int>(i);
  }
  return chosen;
}
