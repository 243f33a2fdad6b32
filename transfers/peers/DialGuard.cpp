#include "transfers/peers/DialGuard.h"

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

DialGuard::Answer DialGuard::ask(uint32_t ip, uint16_t port, Asker asker) {
  Target* target = findTarget(ip, port);
  const bool source = asker != Asker::Callback;
  if (asker == Asker::SourceRetry && target != nullptr) {
    if (target->failedInRow >= kMaxFailedInRow) return {Verdict::GiveUp, 0};
    if (nowMs_ - target->lastTryMs < kRetryWaitMs)
      return {Verdict::Held, target->lastTryMs + kRetryWaitMs};
  }
  Address* known = addresses_.find(ip);
  if (known != nullptr && known->answered) return {Verdict::Go, nowMs_};
  if (asker != Asker::SourceRetry && target != nullptr && target->failed &&
      nowMs_ - target->failedAtMs < kHoldMs)
    return {Verdict::Held, target->failedAtMs + kHoldMs};
  Address& address = known != nullptr ? *known : addresses_.get(ip);
  // The next slot holds the oldest of the address's last dials.
  int64_t& oldest = address.dialsAtMs[address.next];
  if (nowMs_ - oldest < kAddressWindowMs) {
    int64_t freeAtMs = oldest + kAddressWindowMs;
    if (source) address.keptForSourceUntilMs = freeAtMs + kSourceClaimMs;
    return {Verdict::Busy, freeAtMs};
  }
  if (!source && nowMs_ < address.keptForSourceUntilMs)
    return {Verdict::Busy, address.keptForSourceUntilMs};
  if (source) address.keptForSourceUntilMs = kNever;
  oldest = nowMs_;
  address.next = (address.next + 1) % kDialsPerAddress;
  return {Verdict::Go, nowMs_};
}

bool DialGuard::givesUp(uint32_t ip, uint16_t port) {
  Target* target = findTarget(ip, port);
  return target != nullptr && target->failedInRow >= kMaxFailedInRow;
}

void DialGuard::greeted(uint32_t ip, uint16_t port) {
  addresses_.get(ip).answered = true;
  if (port == 0) return;
  // A greeting alone is no success for a source: what counts is data (delivered).
  Target& greeter = target(ip, port);
  greeter.greeted = true;
  greeter.failed = false;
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
  target.failed = true;
  target.failedAtMs = nowMs_;
  // A target there that never answered: the address may be named for others' sake.
  if (!target.greeted) {
    if (Address* address = addresses_.find(ip)) address->answered = false;
  }
}

void DialGuard::unreached(uint32_t ip, uint16_t port) {
  attemptFailed(ip, port);
  Address* address = addresses_.find(ip);
  if (address == nullptr) return;
  address->next = (address->next + kDialsPerAddress - 1) % kDialsPerAddress;
  address->dialsAtMs[address->next] = kNever;
}
