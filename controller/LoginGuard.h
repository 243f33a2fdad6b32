#pragma once
// Failed controller logins, kept per remote address so that guessing the password is slow: after
// a failure, the next login from that address is not checked until a delay has passed, and the
// delay doubles with each failure up to a ceiling. Since any host can use many addresses, the door
// as a whole also checks only a few logins a second, whatever their addresses. Time is the elapsed
// milliseconds of the socket pool's slices, never a sleep. A failure is printed at once when the
// door has printed none for a while; the others are counted and told in one line, with their
// count, when the door has been quiet for a while (or once a minute while they go on). The table
// is bounded: the longest-quiet address makes room for a new one. Task thread only.
#include <cstdint>
#include <string>
#include <unordered_map>

class LoginGuard {
 public:
  // The wait after the first failure; each further failure doubles it, up to kMaxDelayMs.
  static constexpr int kFirstDelayMs = 1000;
  static constexpr int kMaxDelayMs = 60000;
  // Failed logins the door allows a second, from all addresses together, and how many may fail at
  // once after a quiet spell; while they are used up, no login is read.
  static constexpr int kChecksPerSecond = 4;
  static constexpr int kCheckBurst = 4;
  // Counted failures are told once no login has failed for this long...
  static constexpr int kReportQuietMs = 10000;
  // ...or when this long has passed since the last line about failures.
  static constexpr int kReportEveryMs = 60000;
  // An address with no attempt for this long is forgotten (its delay with it).
  static constexpr int kForgetMs = 10 * 60 * 1000;
  static constexpr int kMaxAddresses = 256;

  // Time passes: tells counted failures when due, forgets old addresses, refills the door's checks.
  void advance(int elapsedMs);
  // False while the address must still wait after its last failure, or while the door has checked
  // all it may for now.
  bool mayTry(uint32_t ip) const;
  // Whether the door has used up the failures it allows for now, so that no login is read.
  bool doorIsBusy() const { return checkCreditMs_ <= 0; }
  // Whether the door has used some of them: its logins are then read one at a time.
  bool isShortOfChecks() const { return checkCreditMs_ < kCheckBurst * kCheckCostMs; }
  // The wait left before the address may try again (0: it may), the door's own limit aside.
  int waitLeftMs(uint32_t ip) const;
  // A login from the address was checked and refused.
  void failed(uint32_t ip);
  // A login from the address was checked and accepted: its failures are forgotten, and the
  // counted ones told.
  void succeeded(uint32_t ip);
  int addresses() const { return static_cast<int>(entries_.size()); }
  // Whether a login from the address has failed and is still remembered.
  bool hasFailed(uint32_t ip) const { return entries_.count(ip) != 0; }

  // The delay after n failures.
  static int delayAfter(int failures);

 private:
  struct Entry {
    int failures = 0;
    // Since the last failure.
    int64_t quietMs = 0;
    // Among the addresses of the failures not told yet.
    bool untold = false;
  };
  static constexpr int64_t kCheckCostMs = 1000 / kChecksPerSecond;

  // Takes one failed check from the door's allowance (it may go below zero when several were read
  // in the same pass; the door then waits until it is paid back).
  void checked();
  // Prints the counted failures, if any.
  void tell();

  std::unordered_map<uint32_t, Entry> entries_;
  // The door's allowance, in milliseconds of refill: one check costs kCheckCostMs.
  int64_t checkCreditMs_ = kCheckBurst * kCheckCostMs;
  // The most the allowance may owe, so that no burst locks the door for long.
  static constexpr int64_t kMaxCheckDebtMs = 4 * kCheckBurst * kCheckCostMs;
  // Failures not printed yet, how many addresses they came from, and the last of those.
  int untold_ = 0;
  int untoldAddresses_ = 0;
  uint32_t lastUntoldIp_ = 0;
  // Since the last failure, and since the last line printed about failures.
  int64_t sinceFailureMs_ = kReportEveryMs;
  int64_t sinceLineMs_ = kReportEveryMs;
};

// Whether the two texts are equal, in a time that depends on their lengths only, never on where
// they first differ.
bool sameSecret(const std::string& given, const std::string& stored);
