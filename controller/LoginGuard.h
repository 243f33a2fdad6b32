#pragma once
// Failed controller logins, kept per remote address so that guessing the password is slow: after
// a failure, the next login from that address is not checked until a delay has passed, and the
// delay doubles with each failure up to a ceiling. Time is the elapsed milliseconds of the socket
// pool's slices, never a sleep. The first failure of an address is printed at once; the repeated
// ones are counted and told once, with their count, when the address has been quiet for a while
// (or is forgotten). The table is bounded: the longest-quiet address makes room for a new one.
// Task thread only.
#include <cstdint>
#include <string>
#include <unordered_map>

class LoginGuard {
 public:
  // The wait after the first failure; each further failure doubles it, up to kMaxDelayMs.
  static constexpr int kFirstDelayMs = 1000;
  static constexpr int kMaxDelayMs = 60000;
  // Repeated failures are told once the address has made no attempt for this long.
  static constexpr int kReportQuietMs = 10000;
  // An address with no attempt for this long is forgotten (its delay with it).
  static constexpr int kForgetMs = 10 * 60 * 1000;
  static constexpr int kMaxAddresses = 256;

  // Time passes: reports the failures of addresses that went quiet, forgets old ones.
  void advance(int elapsedMs);
  // False while the address must still wait after its last failure.
  bool mayTry(uint32_t ip) const;
  // The wait left before the address may try again (0: it may).
  int waitLeftMs(uint32_t ip) const;
  // A login from the address was checked and refused.
  void failed(uint32_t ip);
  // A login from the address succeeded: its failures are told and forgotten.
  void succeeded(uint32_t ip);
  int addresses() const { return static_cast<int>(entries_.size()); }

  // The delay after n failures.
  static int delayAfter(int failures);

 private:
  struct Entry {
    int failures = 0;
    // Failures not printed yet.
    int untold = 0;
    // Since the last failure.
    int64_t quietMs = 0;
  };
  // Prints the untold failures of the entry, if any.
  static void tell(uint32_t ip, Entry& entry);

  std::unordered_map<uint32_t, Entry> entries_;
};

// Whether the two texts are equal, in a time that depends on their lengths only, never on where
// they first differ.
bool sameSecret(const std::string& given, const std::string& stored);
