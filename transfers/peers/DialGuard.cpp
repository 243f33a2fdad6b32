#include "transfers/peers/DialGuard.h"

#include <algorithm>

void DialGuard::age(Target& target) const {
  if (target.failedInRow > 0 && nowMs_ - target.lastTryMs >= kHoldMs) target.failedInRow = 0;
}

DialGuard::Target* DialGuard::findTarget(uint32_t ip, uint16_t port) {
  Target* target = targets_.find(targetKey(ip, port));
  if (target != nullptr) age(*target);
  return target;
}

DialGuard::Target& DialGuard::target(uint32_t ip, uint16_t port) {
  Target& target = targets_.get(targetKey(ip, port));
  age(target);
  return target;
}

DialGuard::Answer DialGuard::ask(uint32_t ip, uint16_t port, Asker asker, const void* group) {
  Target* target = findTarget(ip, port);
  const bool source = asker != Asker::Callback;
  const bool retry = asker == Asker::SourceRetry;
  if (retry) {
    Answer wait = retryAnswer(target);
    if (wait.verdict != Verdict::Go) return wait;
  }
  if (target != nullptr && target->greeted) return {Verdict::Go, nowMs_};
  if (!retry && target != nullptr && target->failed && nowMs_ - target->failedAtMs < kHoldMs)
    return {Verdict::Held, target->failedAtMs + kHoldMs};
  Address* known = addresses_.find(ip);
  if (known == nullptr && addresses_.full()) {
    // Every entry was touched after the one that would give way; forgetting its dials while they
    // are in their window would hand its address fresh ones.
    int64_t freeAtMs = latestDialAt(*addresses_.leastRecent()) + kAddressWindowMs;
    if (nowMs_ < freeAtMs) return {Verdict::Busy, freeAtMs};
  }
  Address& address = known != nullptr ? *known : addresses_.get(ip);
  Address::Claim& claim = address.claim;
  const Address::Claim asking{group, port, retry, kNever};
  const bool claimed = nowMs_ < claim.untilMs;
  // A claim without a port is kept for any source of its group.
  const bool claimant =
      source && claimed && claim.group == group && (claim.port == port || claim.port == 0);
  Address::Turn* turn = source ? turnOf(address, group) : nullptr;
  if (turn != nullptr) turn->waitingMs = nowMs_;
  const bool first = source && (!claimed || claimant || goesFirst(address, asking));
  Address::Dial* oldest = oldestDial(address);
  if (nowMs_ - oldest->atMs < kAddressWindowMs) {
    int64_t freeAtMs = oldest->atMs + kAddressWindowMs;
    if (first) {
      claim = asking;
      claim.untilMs = freeAtMs + kSourceClaimMs;
    }
    return {Verdict::Busy, freeAtMs};
  }
  if (claimed && !first) return {Verdict::Busy, claim.untilMs};
  if (!claimed) {
    // A dial freed while no one held it is still the turn of the group that waited first (the
    // pool asks in its own order, and a call-back may come first).
    const Address::Turn* ahead = firstWaiting(address);
    if (ahead != nullptr && (!source || ahead->rank < rankOf(address, group))) {
      claim = {ahead->group, 0, false, nowMs_ + kSourceClaimMs};
      return {Verdict::Busy, claim.untilMs};
    }
  }
  // The claimant's dial ends its claim; a source that went ahead of it leaves the claim standing
  // for the dial after.
  if (claimant) claim.untilMs = kNever;
  *oldest = {nowMs_, port};
  if (turn != nullptr) *turn = {group, kServedRank + nowMs_, kNever};
  return {Verdict::Go, nowMs_};
}

DialGuard::Answer DialGuard::retryAnswer(const Target* target) const {
  if (target == nullptr) return {Verdict::Go, nowMs_};
  if (target->failedInRow >= kMaxFailedInRow) return {Verdict::GiveUp, 0};
  if (nowMs_ - target->lastTryMs < kRetryWaitMs)
    return {Verdict::Held, target->lastTryMs + kRetryWaitMs};
  return {Verdict::Go, nowMs_};
}

DialGuard::Answer DialGuard::askRetryByCallback(uint32_t clientId, uint16_t port) {
  return retryAnswer(findTarget(clientId, port));
}

DialGuard::Address::Dial* DialGuard::oldestDial(Address& address) {
  Address::Dial* oldest = &address.dials[0];
  for (Address::Dial& dial : address.dials)
    if (dial.atMs < oldest->atMs) oldest = &dial;
  return oldest;
}

int64_t DialGuard::latestDialAt(const Address& address) {
  int64_t latest = kNever;
  for (const Address::Dial& dial : address.dials) latest = std::max(latest, dial.atMs);
  return latest;
}

int64_t DialGuard::rankOf(const Address& address, const void* group) {
  for (const Address::Turn& turn : address.turns)
    if (turn.rank != kNever && turn.group == group) return turn.rank;
  return kUnranked;
}

DialGuard::Address::Turn* DialGuard::turnOf(Address& address, const void* group) {
  Address::Turn* free = nullptr;
  Address::Turn* latest = nullptr;
  for (Address::Turn& turn : address.turns) {
    if (turn.rank == kNever) {
      free = &turn;
      continue;
    }
    if (turn.group == group) return &turn;
    // One that no longer waits gives way first, the one that waited or was served longest ago
    // first of them (its group comes back as a new one: behind those that wait now).
    if (nowMs_ - turn.waitingMs > kSourceClaimMs) {
      if (free == nullptr || (free->rank != kNever && turn.rank < free->rank)) free = &turn;
    } else if (latest == nullptr || turn.rank > latest->rank) {
      latest = &turn;
    }
  }
  // Else one that had a dial: a group that never had one goes ahead of it anyway.
  if (free == nullptr && latest != nullptr && latest->rank >= kServedRank) free = latest;
  if (free == nullptr) return nullptr;
  *free = {group, nowMs_, kNever};
  return free;
}

const DialGuard::Address::Turn* DialGuard::firstWaiting(const Address& address) const {
  const Address::Turn* first = nullptr;
  for (const Address::Turn& turn : address.turns)
    if (turn.rank != kNever && nowMs_ - turn.waitingMs <= kSourceClaimMs &&
        (first == nullptr || turn.rank < first->rank))
      first = &turn;
  return first;
}

bool DialGuard::goesFirst(const Address& address, const Address::Claim& waiting) {
  const Address::Claim& claim = address.claim;
  int64_t mine = rankOf(address, waiting.group);
  int64_t theirs = rankOf(address, claim.group);
  if (mine != theirs) return mine < theirs;
  return !waiting.retry && claim.retry;
}

void DialGuard::giveBack(Address& address, uint16_t port) {
  Address::Dial* latest = nullptr;
  for (Address::Dial& dial : address.dials)
    if (dial.atMs != kNever && dial.port == port && (latest == nullptr || dial.atMs > latest->atMs))
      latest = &dial;
  if (latest != nullptr) *latest = {};
}

bool DialGuard::givesUp(uint32_t ip, uint16_t port) {
  Target* target = findTarget(ip, port);
  return target != nullptr && target->failedInRow >= kMaxFailedInRow;
}

void DialGuard::greeted(uint32_t ip, uint16_t port) {
  if (port == 0) return;
  // A greeting alone is no success for a source: what counts is data (delivered).
  Target& greeter = target(ip, port);
  greeter.greeted = true;
  greeter.failed = false;
  // The dial that reached it (or crossed its own connection) found a user, not a victim.
  if (Address* address = addresses_.find(ip)) giveBack(*address, port);
}

void DialGuard::delivered(uint32_t ip, uint16_t port) {
  if (Target* found = findTarget(ip, port)) found->failedInRow = 0;
}

void DialGuard::connectionLost(uint32_t ip, uint16_t port, bool broughtData) {
  Target& lost = target(ip, port);
  if (!broughtData) ++lost.failedInRow;
  lost.lastTryMs = nowMs_;
}

DialGuard::Target& DialGuard::attemptFailed(uint32_t ip, uint16_t port) {
  Target& failed = target(ip, port);
  ++failed.failedInRow;
  failed.lastTryMs = nowMs_;
  return failed;
}

void DialGuard::failed(uint32_t ip, uint16_t port) {
  Target& target = attemptFailed(ip, port);
  // Reached and silent: whatever greeted from this port before, it is not a user there now.
  target.greeted = false;
  target.failed = true;
  target.failedAtMs = nowMs_;
}

void DialGuard::unreached(uint32_t ip, uint16_t port) {
  attemptFailed(ip, port);
  if (Address* address = addresses_.find(ip)) giveBack(*address, port);
}
