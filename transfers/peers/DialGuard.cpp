#include "transfers/peers/DialGuard.h"

DialGuard::Verdict DialGuard::mayDial(uint32_t ip, uint16_t port) {
  Address* known = addresses_.find(ip);
  if (known != nullptr && known->answered) return Verdict::Go;
  if (Target* target = targets_.find(targetKey(ip, port))) {
    if (target->failed && nowMs_ - target->failedAtMs < kHoldMs) return Verdict::Held;
  }
  Address& address = known != nullptr ? *known : addresses_.get(ip);
  // The next slot holds the oldest of the address's last dials.
  int64_t& oldest = address.dialsAtMs[address.next];
  if (nowMs_ - oldest < kAddressWindowMs) return Verdict::Busy;
  oldest = nowMs_;
  address.next = (address.next + 1) % kDialsPerAddress;
  return Verdict::Go;
}

void DialGuard::greeted(uint32_t ip, uint16_t port) {
  addresses_.get(ip).answered = true;
  if (port == 0) return;
  Target& target = targets_.get(targetKey(ip, port));
  target.greeted = true;
  target.failed = false;
}

void DialGuard::failed(uint32_t ip, uint16_t port) {
  Target& target = targets_.get(targetKey(ip, port));
  target.failed = true;
  target.failedAtMs = nowMs_;
  // A target there that never answered: the address may be named for others' sake.
  if (!target.greeted) {
    if (Address* address = addresses_.find(ip)) address->answered = false;
  }
}

void DialGuard::unreached(uint32_t ip) {
  Address* address = addresses_.find(ip);
  if (address == nullptr) return;
  address->next = (address->next + kDialsPerAddress - 1) % kDialsPerAddress;
  address->dialsAtMs[address->next] = kNever;
}
