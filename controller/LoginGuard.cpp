/*
 * Tracks two things: failures per remote address, and the door's shared allowance of checks. Time
 * moves only through the elapsed milliseconds given to advance. failed charges the allowance,
 * records the address (making room if needed), and either prints the failure at once or counts it
 * for tell. succeeded tells whatever is counted and forgets the address. waitLeftMs weighs an
 * address's quiet time against delayAfter of its failures, mayTry also requires allowance, and
 * sameSecret compares over the whole length of the longer text.
 */
#include "controller/LoginGuard.h"

#include <algorithm>

#include "foundation/IpAddress.h"
#include "foundation/UIGateway.h"
#include "v4oru/string/string.h"

namespace {

// The message of a refused login.
constexpr const char* kInvalidLogin = "Invalid name and pass";

}  // namespace

int LoginGuard::delayAfter(int failures) {
  if (failures <= 0) return 0;
  int64_t delay = kFirstDelayMs;
  // Doubling stops at the ceiling, so a large count loops only a few times; 3 failures give 1000,
  // 2000, 4000, and 7 reach 64000, clamped to 60000.
  for (int i = 1; i < failures && delay < kMaxDelayMs; ++i) delay *= 2;
  return static_cast<int>(std::min<int64_t>(delay, kMaxDelayMs));
}

void LoginGuard::tell() {
  if (untold_ <= 0) return;
  // With one address the line names it; otherwise it gives only how many addresses.
  if (untoldAddresses_ == 1) {
    i4_string address;
    getUIGateway()->message("%s: %d more failed attempts from %s", kInvalidLogin, untold_,
                            ipToString(lastUntoldIp_, address));
  } else {
    getUIGateway()->message("%s: %d more failed attempts from %d addresses", kInvalidLogin, untold_,
                            untoldAddresses_);
  }
  untold_ = 0;
  untoldAddresses_ = 0;
  sinceLineMs_ = 0;
  // Clearing every mark lets the next counted failure from an address count that address again.
  for (auto& [ip, entry] : entries_) entry.untold = false;
}

void LoginGuard::advance(int elapsedMs) {
  if (elapsedMs <= 0) return;
  // The allowance refills one millisecond per elapsed millisecond, capped at 4 × 250 = 1000 ms,
  // which is four checks.
  checkCreditMs_ = std::min<int64_t>(checkCreditMs_ + elapsedMs, kCheckBurst * kCheckCostMs);
  // Held just past the longest span that matters, so they cannot overflow.
  sinceFailureMs_ = std::min<int64_t>(sinceFailureMs_ + elapsedMs, kReportEveryMs);
  sinceLineMs_ = std::min<int64_t>(sinceLineMs_ + elapsedMs, kReportEveryMs);
  if (sinceFailureMs_ >= kReportQuietMs || sinceLineMs_ >= kReportEveryMs) tell();
  for (auto it = entries_.begin(); it != entries_.end();) {
    Entry& entry = it->second;
    entry.quietMs = std::min<int64_t>(entry.quietMs + elapsedMs, kForgetMs);
    // erase returns the next iterator, so forgetting entries does not break the loop.
    it = entry.quietMs >= kForgetMs ? entries_.erase(it) : std::next(it);
  }
}

int LoginGuard::waitLeftMs(uint32_t ip) const {
  auto it = entries_.find(ip);
  if (it == entries_.end()) return 0;
  // For example, 2 failures and 1500 ms quiet leave 2000 − 1500 = 500 ms.
  int64_t left = delayAfter(it->second.failures) - it->second.quietMs;
  return left > 0 ? static_cast<int>(left) : 0;
}

bool LoginGuard::mayTry(uint32_t ip) const {
  return checkCreditMs_ > 0 && waitLeftMs(ip) == 0;
}

void LoginGuard::checked() {
  // Each refused check costs 250 ms, and the debt floor is −4000 ms, so even a large burst locks
  // the door for about four seconds at most.
  checkCreditMs_ = std::max<int64_t>(checkCreditMs_ - kCheckCostMs, -kMaxCheckDebtMs);
}

void LoginGuard::failed(uint32_t ip) {
  checked();
  auto it = entries_.find(ip);
  if (it == entries_.end()) {
    // When the table is full, the entry quiet the longest is evicted, and its delay is lost with
    // it.
    if (static_cast<int>(entries_.size()) >= kMaxAddresses) {
      auto quietest = std::max_element(
          entries_.begin(), entries_.end(),
          [](const auto& a, const auto& b) { return a.second.quietMs < b.second.quietMs; });
      entries_.erase(quietest);
    }
    it = entries_.emplace(ip, Entry{}).first;
  }
  Entry& entry = it->second;
  // The first failure after a quiet spell is printed at once; the rest wait to be told together.
  if (untold_ == 0 && sinceLineMs_ >= kReportQuietMs) {
    getUIGateway()->message("%s", kInvalidLogin);
    sinceLineMs_ = 0;
  } else {
    if (!entry.untold) ++untoldAddresses_;
    entry.untold = true;
    ++untold_;
    lastUntoldIp_ = ip;
  }
  // The cap only keeps the counter from overflowing; delayAfter already reaches its ceiling after
  // 7 failures.
  entry.failures = std::min(entry.failures + 1, 1 << 20);
  entry.quietMs = 0;
  sinceFailureMs_ = 0;
}

void LoginGuard::succeeded(uint32_t ip) {
  tell();
  // An address with no entry is left as it is.
  entries_.erase(ip);
}

bool sameSecret(const std::string& given, const std::string& stored) {
  // Every byte of the longer text is visited whatever the contents.
  size_t length = std::max(given.size(), stored.size());
  // A length mismatch already counts as a difference, so zero padding cannot make "ab" equal
  // "ab\0".
  unsigned difference = given.size() == stored.size() ? 0u : 1u;
  for (size_t i = 0; i < length; ++i) {
    unsigned a = i < given.size() ? static_cast<unsigned char>(given[i]) : 0u;
    unsigned b = i < stored.size() ? static_cast<unsigned char>(stored[i]) : 0u;
    // Differences are ORed together with no early exit, so the loop always runs to the end.
    difference |= a ^ b;
  }
  return difference == 0;
}
