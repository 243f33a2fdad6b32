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
  for (int i = 1; i < failures && delay < kMaxDelayMs; ++i) delay *= 2;
  return static_cast<int>(std::min<int64_t>(delay, kMaxDelayMs));
}

void LoginGuard::tell(uint32_t ip, Entry& entry) {
  if (entry.untold <= 0) return;
  i4_string address;
  getUIGateway()->message("%s: %d more failed attempts from %s", kInvalidLogin, entry.untold,
                          ipToString(ip, address));
  entry.untold = 0;
}

void LoginGuard::advance(int elapsedMs) {
  if (elapsedMs <= 0) return;
  for (auto it = entries_.begin(); it != entries_.end();) {
    Entry& entry = it->second;
    int64_t before = entry.quietMs;
    // Held just past the longest span that matters, so it cannot overflow.
    entry.quietMs = std::min<int64_t>(entry.quietMs + elapsedMs, kForgetMs);
    if (before < kReportQuietMs && entry.quietMs >= kReportQuietMs) tell(it->first, entry);
    if (entry.quietMs >= kForgetMs) {
      tell(it->first, entry);
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

int LoginGuard::waitLeftMs(uint32_t ip) const {
  auto it = entries_.find(ip);
  if (it == entries_.end()) return 0;
  int64_t left = delayAfter(it->second.failures) - it->second.quietMs;
  return left > 0 ? static_cast<int>(left) : 0;
}

bool LoginGuard::mayTry(uint32_t ip) const {
  return waitLeftMs(ip) == 0;
}

void LoginGuard::failed(uint32_t ip) {
  auto it = entries_.find(ip);
  if (it == entries_.end()) {
    if (static_cast<int>(entries_.size()) >= kMaxAddresses) {
      auto quietest = std::max_element(
          entries_.begin(), entries_.end(),
          [](const auto& a, const auto& b) { return a.second.quietMs < b.second.quietMs; });
      tell(quietest->first, quietest->second);
      entries_.erase(quietest);
    }
    it = entries_.emplace(ip, Entry{}).first;
  }
  Entry& entry = it->second;
  // A failure after the address had gone quiet (and been told) is printed at once again.
  if (entry.quietMs >= kReportQuietMs || entry.failures == 0) {
    tell(ip, entry);
    getUIGateway()->message("%s", kInvalidLogin);
  } else {
    ++entry.untold;
  }
  entry.failures = std::min(entry.failures + 1, 1 << 20);
  entry.quietMs = 0;
}

void LoginGuard::succeeded(uint32_t ip) {
  auto it = entries_.find(ip);
  if (it == entries_.end()) return;
  tell(ip, it->second);
  entries_.erase(it);
}

bool sameSecret(const std::string& given, const std::string& stored) {
  // Every byte of the longer text is visited whatever the contents.
  size_t length = std::max(given.size(), stored.size());
  unsigned difference = given.size() == stored.size() ? 0u : 1u;
  for (size_t i = 0; i < length; ++i) {
    unsigned a = i < given.size() ? static_cast<unsigned char>(given[i]) : 0u;
    unsigned b = i < stored.size() ? static_cast<unsigned char>(stored[i]) : 0u;
    difference |= a ^ b;
  }
  return difference == 0;
}
