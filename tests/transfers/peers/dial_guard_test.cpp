// The guard on the dials servers ask for: a target that did not greet is held back for five
// minutes, an address gets two dials a minute to targets that did not greet, whatever greeted
// there (a dial that reached nothing, or that a greeting answered, is not counted), a user that
// greeted is dialled at once, and the tables stay small whatever a server names.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <vector>

#include "support/heap_usage.h"
#include "transfers/peers/DialGuard.h"

// Lets gtest print a Verdict by name in failure messages. The array is indexed by the enumerator's
// integer value, so it relies on Go, Held, Busy and GiveUp being declared in that order as 0 to 3.
void PrintTo(DialGuard::Verdict verdict, std::ostream* out) {
  const char* names[] = {"Go", "Held", "Busy", "GiveUp"};
  *out << names[static_cast<int>(verdict)];
}

namespace {

using Verdict = DialGuard::Verdict;

constexpr uint32_t kVictim = 0x0900007F;  // 127.0.0.9
constexpr uint32_t kShared = 0x0B00007F;  // 127.0.0.11: several users behind it

// One scripted event. advanceMs moves the guard's clock before the op runs, so the times in step
// names are running sums. For example, the failure comes at 50 ms and the next dial at 100 ms;
// 299,949 ms more puts the dial at 300,049 ms, which is 299,999 ms after the failure.
struct Step {
  const char* what;
  int64_t advanceMs;
  enum { Dial, Greet, Fail, Unreached } op;
  uint32_t ip;
  uint16_t port;
  // play() reads this only for Dial steps; for Greet, Fail and Unreached it is ignored.
  Verdict expected;  // for a dial
};

// Runs the steps in order on one guard whose state carries from step to step, so each step's
// verdict depends on every earlier one. SCOPED_TRACE adds the step's name to any failure report.
void play(DialGuard& guard, const std::vector<Step>& steps) {
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    guard.advance(s.advanceMs);
    switch (s.op) {
      case Step::Dial:
        // A Go from mayDial counts as a dial made: in the cases, two Go answers at one address
        // leave the next new port Busy. A Busy or Held answer does not take a place in the minute.
        EXPECT_EQ(guard.mayDial(s.ip, s.port), s.expected);
        break;
      case Step::Greet:
        guard.greeted(s.ip, s.port);
        break;
      case Step::Fail:
        guard.failed(s.ip, s.port);
        break;
      case Step::Unreached:
        guard.unreached(s.ip, s.port);
        break;
    }
  }
}

// Each case below plays on a fresh guard. The closing block then checks that holds on many
// single-target addresses do not push one another out.
TEST(DialGuard, ATargetThatDidNotGreetWaitsFiveMinutesAndAnAddressGetsTwoDialsAMinuteForThem) {
  const Verdict Go = Verdict::Go, Held = Verdict::Held, Busy = Verdict::Busy;
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // In "one address at ever new ports", the dials at 0 ms take both places and the refused dial at
  // 100 ms is not counted, so places come back at 60,000 ms. In "gives back its own count", the
  // dials come at 0 and 30,000 ms and the unreached one at 0 ms is returned. Port 3 then takes a
  // place at 30,000 ms, so at 60,000 ms both places date from 30,000 ms and are Busy until 90,000
  // ms.
  const Case cases[] = {
      {"one target named again and again",
       {{"first dial", 0, Step::Dial, kVictim, 4662, Go},
        {"no greeting", 50, Step::Fail, kVictim, 4662, Go},
        {"named again", 50, Step::Dial, kVictim, 4662, Held},
        {"at 299,999 ms after the failure", 299949, Step::Dial, kVictim, 4662, Held},
        {"at 300,000 ms", 1, Step::Dial, kVictim, 4662, Go},
        {"failed again", 0, Step::Fail, kVictim, 4662, Go},
        {"held anew", 299999, Step::Dial, kVictim, 4662, Held}}},
      {"one address at ever new ports",
       {{"first port", 0, Step::Dial, kVictim, 1, Go},
        {"second port", 0, Step::Dial, kVictim, 2, Go},
        {"third port", 100, Step::Dial, kVictim, 3, Busy},
        {"at 59,999 ms", 59899, Step::Dial, kVictim, 4, Busy},
        {"at 60,000 ms one more", 1, Step::Dial, kVictim, 5, Go},
        {"and the second slot", 0, Step::Dial, kVictim, 6, Go},
        {"then none", 0, Step::Dial, kVictim, 7, Busy},
        {"the failed ports stay held", 0, Step::Fail, kVictim, 5, Go},
        {"a minute later", 60000, Step::Dial, kVictim, 5, Held},
        {"while a new port goes", 0, Step::Dial, kVictim, 8, Go}}},
      {"users behind one address, each greeting",
       {{"user 1", 0, Step::Dial, kShared, 4662, Go},
        {"user 2", 0, Step::Dial, kShared, 4663, Go},
        {"user 3 waits", 0, Step::Dial, kShared, 4664, Busy},
        {"user 1 greets: its dial gives its count back", 1000, Step::Greet, kShared, 4662, Go},
        {"user 3", 0, Step::Dial, kShared, 4664, Go},
        {"user 4 waits", 0, Step::Dial, kShared, 4665, Busy},
        {"user 2 greets", 1000, Step::Greet, kShared, 4663, Go},
        {"user 3 greets", 0, Step::Greet, kShared, 4664, Go},
        {"user 4", 0, Step::Dial, kShared, 4665, Go},
        {"user 1 again, not counted", 0, Step::Dial, kShared, 4662, Go},
        {"user 2 again", 0, Step::Dial, kShared, 4663, Go},
        {"a port that never greeted has the other dial", 0, Step::Dial, kShared, 9, Go},
        {"and then none", 0, Step::Dial, kShared, 10, Busy},
        {"while the users that greeted are dialled at once", 0, Step::Dial, kShared, 4664, Go}}},
      {"a greeting at an address opens no other port there",
       {{"the user greeted (its own connection)", 0, Step::Greet, kVictim, 4662, Go},
        {"service 1", 100, Step::Dial, kVictim, 1, Go},
        {"service 2", 100, Step::Dial, kVictim, 2, Go},
        {"service 3", 100, Step::Dial, kVictim, 3, Busy},
        {"the user, at once", 0, Step::Dial, kVictim, 4662, Go},
        {"service 4 at 59,999 ms after service 1", 59799, Step::Dial, kVictim, 4, Busy},
        {"service 5 at 60,000 ms", 1, Step::Dial, kVictim, 5, Go},
        {"service 6", 0, Step::Dial, kVictim, 6, Busy}}},
      {"a dial made while a user there greeted counts (services that close at once)",
       {{"the user greeted", 0, Step::Greet, kVictim, 4662, Go},
        {"service 1", 100, Step::Dial, kVictim, 1, Go},
        {"closed without a word", 100, Step::Fail, kVictim, 1, Go},
        {"service 2", 100, Step::Dial, kVictim, 2, Go},
        {"closed", 100, Step::Fail, kVictim, 2, Go},
        {"service 3 in the same minute", 100, Step::Dial, kVictim, 3, Busy}}},
      {"a user that greeted and whose dial then found no greeting",
       {{"its hello came in", 0, Step::Greet, kVictim, 5000, Go},
        {"dialled, not counted", 0, Step::Dial, kVictim, 5000, Go},
        {"reached and silent", 10000, Step::Fail, kVictim, 5000, Go},
        {"named again: held like any silent target", 100, Step::Dial, kVictim, 5000, Held},
        {"another port there", 0, Step::Dial, kVictim, 5001, Go},
        {"and a second", 0, Step::Dial, kVictim, 5002, Go},
        {"the window is spent", 0, Step::Dial, kVictim, 5003, Busy},
        {"it greets again", 1000, Step::Greet, kVictim, 5000, Go},
        {"and is dialled at once", 0, Step::Dial, kVictim, 5000, Go}}},
      {"a dial that reached nothing is given back",
       {{"first dial", 0, Step::Dial, kVictim, 1, Go},
        {"it failed before anything went out", 0, Step::Unreached, kVictim, 1, Go},
        {"the same target again", 0, Step::Dial, kVictim, 1, Go},
        {"another port", 0, Step::Dial, kVictim, 2, Go},
        {"and no more", 0, Step::Dial, kVictim, 3, Busy}}},
      {"a dial that reached nothing gives back its own count",
       {{"port 1", 0, Step::Dial, kVictim, 1, Go},
        {"port 2 at 30,000 ms", 30000, Step::Dial, kVictim, 2, Go},
        {"port 1 reached nothing", 0, Step::Unreached, kVictim, 1, Go},
        {"port 3", 0, Step::Dial, kVictim, 3, Go},
        {"at 60,000 ms both dials are from 30,000 ms", 30000, Step::Dial, kVictim, 4, Busy},
        {"at 90,000 ms", 30000, Step::Dial, kVictim, 4, Go}}},
      {"a dial to a user that greeted gives back nothing it did not take",
       {{"the user greeted", 0, Step::Greet, kVictim, 4662, Go},
        {"port 1", 0, Step::Dial, kVictim, 1, Go},
        {"port 2", 0, Step::Dial, kVictim, 2, Go},
        {"the user", 0, Step::Dial, kVictim, 4662, Go},
        {"whose dial reached nothing", 0, Step::Unreached, kVictim, 4662, Go},
        {"port 3 waits", 0, Step::Dial, kVictim, 3, Busy}}},
      {"a greeting without a port answers for no target",
       {{"greeted", 0, Step::Greet, kVictim, 0, Go},
        {"port 1", 0, Step::Dial, kVictim, 1, Go},
        {"port 2", 0, Step::Dial, kVictim, 2, Go},
        {"port 3", 0, Step::Dial, kVictim, 3, Busy}}},
  };
  // A fresh guard per case keeps one case's holds and counted dials out of the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DialGuard guard;
    play(guard, c.steps);
  }

  // 599 targets at distinct addresses, each dialled once and failing: none holds another back.
  DialGuard guard;
  // There are 599 targets, one every 500 ms, so the last is dialled at 299,500 ms. Each is at an
  // address of its own, so the two-a-minute limit never applies and every dial should go.
  int dialled = 0;
  for (uint32_t n = 0; n < 599; ++n) {
    guard.advance(500);
    // Each n gives a different address whose low byte stays 0x7F, like kVictim and kShared. For n
    // = 0 this is the address checked at the end.
    uint32_t ip = 0x7F | ((0x010100 + n) << 8);
    if (guard.mayDial(ip, 4662) == Verdict::Go) ++dialled;
    // Each target fails right after its dial, so each one gets a five-minute hold entry.
    guard.failed(ip, 4662);
  }
  EXPECT_EQ(dialled, 599);
  // The first target failed at 500 ms and the clock now reads 299,500 ms, which is 299,000 ms
  // later. That is still inside five minutes, so it must be Held even after 598 other entries were
  // added.
  EXPECT_EQ(guard.mayDial(0x7F | (0x010100u << 8), 4662), Verdict::Held);
}

// What a source of our own download is told, beside the call-backs a server asks for: its own
// retries pass the hold on a target that did not greet, wait 5 s after the failure (or after a
// close of the user's connection) and share the address's two dials a minute; the third attempt in
// a row without a connection or data gives the user up; data from the user starts the count anew,
// a greeting alone does not, and the count is forgotten once the hold has passed since the last
// attempt; a source kept back by the address's dials has the next one before any call-back, for
// as long as it keeps asking; the download that had a dial there least recently goes first, and a
// target never tried goes before a retry.
TEST(DialGuard, ASourceWaitsForItsTurnAndOnlyItsOwnFailuresGiveItUp) {
  using Asker = DialGuard::Asker;
  // Local aliases keep the rows of the table short.
  const Verdict Go = Verdict::Go, Held = Verdict::Held, Busy = Verdict::Busy,
                GiveUp = Verdict::GiveUp;
  // Callback is a dial a server asked for, Source is a download source's first dial, and
  // SourceRetry is that source dialling again. Only a retry gets the 5 s wait instead of the
  // five-minute hold.
  const Asker Callback = Asker::Callback, Source = Asker::Source, Retry = Asker::SourceRetry;
  // One scripted event for ask(). group is null in cases that involve no download.
  struct Ask {
    const char* what;
    int64_t advanceMs;
    enum { Dial, Greet, Fail, Unreached, Deliver, Lost, LostAfterData } op;
    uint32_t ip;
    uint16_t port;
    Asker asker;
    Verdict expected;
    // This is an absolute time on the guard's clock, counted from its creation and not from the
    // ask. For example, a failure at 0 ms gives Held with untilMs 300000, and a retry at 4,999 ms
    // gets 5000.
    int64_t untilMs;  // for a dial held or busy
    // The download a source dials for.
    const void* group = nullptr;
  };
  // The addresses of these two statics identify downloads A and B; the test never reads their
  // values 1 and 2.
  static const int downloadA = 1, downloadB = 2;
  const void* const A = &downloadA;
  const void* const B = &downloadB;
  struct Case {
    const char* name;
    std::vector<Ask> asks;
  };
  // In "call-backs to other ports", when a place frees at 60,000 ms it is kept for the waiting
  // source until 70,000 ms, so call-back 3 hears Busy with 70000. A source that stops asking keeps
  // its place for 10,000 ms: call-back 4 waits until 130,000 ms. In "the count is forgotten", the
  // third refusal comes at 60,000 ms, so the user stays given up through 359,999 ms. At 360,000
  // ms, five minutes after the last attempt, it has three attempts again.
  const Case cases[] = {
      {"a refused source dials again",
       {{"first dial", 0, Ask::Dial, kVictim, 4662, Source, Go, 0},
        {"refused", 0, Ask::Fail, kVictim, 4662, Source, Go, 0},
        {"a server naming it again is held", 0, Ask::Dial, kVictim, 4662, Callback, Held, 300000},
        {"and so is a new source of it", 0, Ask::Dial, kVictim, 4662, Source, Held, 300000},
        {"the source's retry at 4,999 ms", 4999, Ask::Dial, kVictim, 4662, Retry, Held, 5000},
        {"at 5,000 ms", 1, Ask::Dial, kVictim, 4662, Retry, Go, 0},
        {"refused again", 0, Ask::Fail, kVictim, 4662, Source, Go, 0},
        {"the address had its two dials", 5000, Ask::Dial, kVictim, 4662, Retry, Busy, 60000},
        {"at 59,999 ms", 49999, Ask::Dial, kVictim, 4662, Retry, Busy, 60000},
        {"at 60,000 ms", 1, Ask::Dial, kVictim, 4662, Retry, Go, 0},
        {"the third refusal", 0, Ask::Fail, kVictim, 4662, Source, Go, 0},
        {"gives the user up", 60000, Ask::Dial, kVictim, 4662, Retry, GiveUp, 0},
        {"the user greets", 0, Ask::Greet, kVictim, 4662, Source, Go, 0},
        {"which alone does not start the count anew", 0, Ask::Dial, kVictim, 4662, Retry, GiveUp,
         0},
        {"data from the user does", 0, Ask::Deliver, kVictim, 4662, Source, Go, 0},
        {"its retry goes", 0, Ask::Dial, kVictim, 4662, Retry, Go, 0}}},
      {"a user that greets and closes at once",
       {{"greets", 0, Ask::Greet, kVictim, 4662, Source, Go, 0},
        {"closes without data", 0, Ask::Lost, kVictim, 4662, Source, Go, 0},
        {"the retry at 4,999 ms", 4999, Ask::Dial, kVictim, 4662, Retry, Held, 5000},
        {"at 5,000 ms", 1, Ask::Dial, kVictim, 4662, Retry, Go, 0},
        {"greets", 0, Ask::Greet, kVictim, 4662, Source, Go, 0},
        {"closes again", 0, Ask::Lost, kVictim, 4662, Source, Go, 0},
        {"retry", 5000, Ask::Dial, kVictim, 4662, Retry, Go, 0},
        {"greets", 0, Ask::Greet, kVictim, 4662, Source, Go, 0},
        {"the third close", 0, Ask::Lost, kVictim, 4662, Source, Go, 0},
        {"gives the user up", 5000, Ask::Dial, kVictim, 4662, Retry, GiveUp, 0}}},
      {"a connection that brought data closes",
       {{"greets", 0, Ask::Greet, kVictim, 4662, Source, Go, 0},
        {"a close without data", 0, Ask::Lost, kVictim, 4662, Source, Go, 0},
        {"and a second", 0, Ask::Lost, kVictim, 4662, Source, Go, 0},
        {"data", 0, Ask::Deliver, kVictim, 4662, Source, Go, 0},
        {"then the close", 0, Ask::LostAfterData, kVictim, 4662, Source, Go, 0},
        {"the retry waits 5 s", 4999, Ask::Dial, kVictim, 4662, Retry, Held, 5000},
        {"and goes", 1, Ask::Dial, kVictim, 4662, Retry, Go, 0},
        {"refused", 0, Ask::Fail, kVictim, 4662, Source, Go, 0},
        {"retry", 5000, Ask::Dial, kVictim, 4662, Retry, Go, 0},
        {"refused", 0, Ask::Fail, kVictim, 4662, Source, Go, 0},
        {"retry", 5000, Ask::Dial, kVictim, 4662, Retry, Go, 0},
        {"refused a third time", 0, Ask::Fail, kVictim, 4662, Source, Go, 0},
        {"gives the user up", 5000, Ask::Dial, kVictim, 4662, Retry, GiveUp, 0}}},
      {"a dial that reached nothing is an attempt all the same",
       {{"first dial", 0, Ask::Dial, kVictim, 1, Source, Go, 0},
        {"no ephemeral port", 0, Ask::Unreached, kVictim, 1, Source, Go, 0},
        {"a new source of it is not held", 0, Ask::Dial, kVictim, 1, Source, Go, 0},
        {"nothing again", 0, Ask::Unreached, kVictim, 1, Source, Go, 0},
        {"the retry waits 5 s", 4999, Ask::Dial, kVictim, 1, Retry, Held, 5000},
        {"and goes", 1, Ask::Dial, kVictim, 1, Retry, Go, 0},
        {"nothing a third time", 0, Ask::Unreached, kVictim, 1, Source, Go, 0},
        {"gives the user up", 5000, Ask::Dial, kVictim, 1, Retry, GiveUp, 0}}},
      {"the count is forgotten once the hold has passed",
       {{"first dial", 0, Ask::Dial, kVictim, 4662, Source, Go, 0},
        {"refused", 0, Ask::Fail, kVictim, 4662, Source, Go, 0},
        {"retry", 5000, Ask::Dial, kVictim, 4662, Retry, Go, 0},
        {"refused", 0, Ask::Fail, kVictim, 4662, Source, Go, 0},
        {"retry at 60,000 ms", 55000, Ask::Dial, kVictim, 4662, Retry, Go, 0},
        {"refused a third time", 0, Ask::Fail, kVictim, 4662, Source, Go, 0},
        {"given up at 359,999 ms", 299999, Ask::Dial, kVictim, 4662, Retry, GiveUp, 0},
        {"at 360,000 ms three attempts again", 1, Ask::Dial, kVictim, 4662, Retry, Go, 0},
        {"refused", 0, Ask::Fail, kVictim, 4662, Source, Go, 0},
        {"retry", 5000, Ask::Dial, kVictim, 4662, Retry, Go, 0},
        {"refused", 0, Ask::Fail, kVictim, 4662, Source, Go, 0},
        {"retry at 420,000 ms", 55000, Ask::Dial, kVictim, 4662, Retry, Go, 0},
        {"refused a third time", 0, Ask::Fail, kVictim, 4662, Source, Go, 0},
        {"given up", 5000, Ask::Dial, kVictim, 4662, Retry, GiveUp, 0},
        {"named again an hour later", 3600000, Ask::Dial, kVictim, 4662, Source, Go, 0},
        {"refused", 0, Ask::Fail, kVictim, 4662, Source, Go, 0},
        {"its source dials again", 5000, Ask::Dial, kVictim, 4662, Retry, Go, 0}}},
      {"call-backs to other ports of a source's address",
       {{"call-back 1", 0, Ask::Dial, kShared, 1, Callback, Go, 0},
        {"call-back 2", 0, Ask::Dial, kShared, 2, Callback, Go, 0},
        {"dead", 0, Ask::Fail, kShared, 1, Callback, Go, 0},
        {"dead too", 0, Ask::Fail, kShared, 2, Callback, Go, 0},
        {"our source waits", 100, Ask::Dial, kShared, 4662, Source, Busy, 60000},
        {"call-back 3 at 60,000 ms: the dial is kept for the source", 59900, Ask::Dial, kShared, 3,
         Callback, Busy, 70000},
        {"the source takes it", 0, Ask::Dial, kShared, 4662, Source, Go, 0},
        {"call-back 3 has the other", 0, Ask::Dial, kShared, 3, Callback, Go, 0},
        {"call-back 4 waits its minute", 0, Ask::Dial, kShared, 4, Callback, Busy, 120000},
        {"another source waits", 0, Ask::Dial, kShared, 4663, Source, Busy, 120000},
        {"and stops asking: at 129,999 ms the dial is still kept", 69999, Ask::Dial, kShared, 4,
         Callback, Busy, 130000},
        {"at 130,000 ms a call-back has it", 1, Ask::Dial, kShared, 4, Callback, Go, 0}}},
      {"downloads take turns at an address: dead ports of one keep no user of another waiting",
       {{"A's first dead port", 0, Ask::Dial, kVictim, 7000, Source, Go, 0, A},
        {"A's second", 0, Ask::Dial, kVictim, 7001, Source, Go, 0, A},
        {"refused", 0, Ask::Fail, kVictim, 7000, Source, Go, 0, A},
        {"refused too", 0, Ask::Fail, kVictim, 7001, Source, Go, 0, A},
        {"A's third waits for the minute", 0, Ask::Dial, kVictim, 7002, Source, Busy, 60000, A},
        {"B's user, named 2 s later, waits", 2000, Ask::Dial, kVictim, 4662, Source, Busy, 60000,
         B},
        {"A's third asks again", 3000, Ask::Dial, kVictim, 7002, Source, Busy, 60000, A},
        {"at 60,000 ms the dial is kept for B's user", 55000, Ask::Dial, kVictim, 7002, Source,
         Busy, 70000, A},
        {"B's user goes", 0, Ask::Dial, kVictim, 4662, Source, Go, 0, B},
        {"A's third has the other dial", 0, Ask::Dial, kVictim, 7002, Source, Go, 0, A},
        {"A's first port retries", 5000, Ask::Dial, kVictim, 7000, Retry, Busy, 120000, A},
        {"B's second user, never tried, goes before that retry", 0, Ask::Dial, kVictim, 4663,
         Source, Busy, 120000, B},
        {"A's fourth port, never tried, does not go before B's", 0, Ask::Dial, kVictim, 7003,
         Source, Busy, 120000, A},
        {"at 120,000 ms the dial is kept for B's second user", 55000, Ask::Dial, kVictim, 7003,
         Source, Busy, 130000, A},
        {"A's retry waits as well", 0, Ask::Dial, kVictim, 7000, Retry, Busy, 130000, A},
        {"B's second user goes", 0, Ask::Dial, kVictim, 4663, Source, Go, 0, B},
        {"then A's fourth", 0, Ask::Dial, kVictim, 7003, Source, Go, 0, A},
        {"and no more", 0, Ask::Dial, kVictim, 7000, Retry, Busy, 180000, A}}},
      {"within a download a target never tried goes before a retry",
       {{"port 1", 0, Ask::Dial, kVictim, 1, Source, Go, 0, A},
        {"port 2", 0, Ask::Dial, kVictim, 2, Source, Go, 0, A},
        {"port 1 refused", 0, Ask::Fail, kVictim, 1, Source, Go, 0, A},
        {"its retry waits", 5000, Ask::Dial, kVictim, 1, Retry, Busy, 60000, A},
        {"port 3 waits", 0, Ask::Dial, kVictim, 3, Source, Busy, 60000, A},
        {"at 60,000 ms the retry is kept back", 55000, Ask::Dial, kVictim, 1, Retry, Busy, 70000,
         A},
        {"port 3 goes", 0, Ask::Dial, kVictim, 3, Source, Go, 0, A},
        {"then the retry", 0, Ask::Dial, kVictim, 1, Retry, Go, 0, A}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh guard per case, as in the first test.
    DialGuard guard;
    for (const Ask& a : c.asks) {
      SCOPED_TRACE(a.what);
      guard.advance(a.advanceMs);
      switch (a.op) {
        case Ask::Dial: {
          // ask() reports which kind of asker is dialling and for which download. The Answer
          // carries the verdict and, when the dial waits, the time it may go.
          DialGuard::Answer answer = guard.ask(a.ip, a.port, a.asker, a.group);
          EXPECT_EQ(answer.verdict, a.expected);
          // untilMs is checked only for Held and Busy; with Go or GiveUp the script sets it to 0
          // and it is not compared.
          if (a.expected == Held || a.expected == Busy) {
            EXPECT_EQ(answer.untilMs, a.untilMs);
          }
          break;
        }
        case Ask::Greet:
          guard.greeted(a.ip, a.port);
          break;
        case Ask::Fail:
          guard.failed(a.ip, a.port);
          break;
        case Ask::Unreached:
          guard.unreached(a.ip, a.port);
          break;
        case Ask::Deliver:
          guard.delivered(a.ip, a.port);
          break;
        case Ask::Lost:
        case Ask::LostAfterData:
          // The flag tells the guard whether the connection had brought data before it closed. In
          // "a connection that brought data closes", two closes without data come before the data,
          // yet three refusals are still needed after it to give the user up, so the data
          // restarted the count.
          guard.connectionLost(a.ip, a.port, a.op == Ask::LostAfterData);
          break;
      }
    }
  }
}

// Downloads ahead of the user's in the pool's order, each named ever new dead ports at the user's
// address before the user was named, asking as the pool's sources do: 100 ms slices, one dial
// started per 500 ms, a source held back asking again when told or within 5 s. The user's dial
// comes after each of the other downloads had its turn, and not after their second.
TEST(DialGuard, AUserWaitsForEachOtherDownloadsTurnAtItsAddressOnlyOnce) {
  // otherDownloads is the number of downloads ahead of the user's in the pool's order. withinMs is
  // the latest the user may be dialled after being named. For example, 3 other downloads allow
  // 120,000 ms.
  struct Case {
    int otherDownloads;
    // When the user is dialled at the latest, after being named.
    int64_t withinMs;
  };
  const Case cases[] = {{1, 60000}, {2, 60000}, {3, 120000}, {5, 180000}, {8, 240000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.otherDownloads << " other downloads");
    struct Source {
      uint16_t port;
      int64_t askAtMs = 0;
      bool dialled = false;
    };
    // The user's download last.
    std::vector<std::vector<Source>> downloads(static_cast<size_t>(c.otherDownloads) + 1);
    // The addresses of these ints are the download identities passed to ask(). The vector is sized
    // once and never resized, so each address stays fixed for the whole run.
    std::vector<int> groups(downloads.size());
    // Each other download gets 40 ports of its own counting up from 7000. No two sources share a
    // target, so no failure holds another download's target.
    uint16_t deadPort = 7000;
    for (size_t d = 0; d + 1 < downloads.size(); ++d)
      for (int n = 0; n < 40; ++n) downloads[d].push_back({deadPort++});
    constexpr uint16_t kUser = 4662;
    // The user is named at 2,000 ms, after the other downloads have started dialling and filled
    // the address's minute.
    constexpr int64_t kNamedAtMs = 2000;
    DialGuard guard;
    // sinceStartMs counts from the last dial started and paces starts 500 ms apart. userDialledMs
    // stays -1 until the user's dial goes, which ends the loop.
    int64_t sinceStartMs = 0, userDialledMs = -1;
    int deadDials = 0;
    // The loop runs in 100 ms slices for at most 900,000 ms of guard time.
    for (int64_t nowMs = 100; nowMs <= 900000 && userDialledMs < 0; nowMs += 100) {
      guard.advance(100);
      sinceStartMs += 100;
      if (nowMs == kNamedAtMs) downloads.back().push_back({kUser, nowMs});
      if (sinceStartMs < 500) continue;
      bool started = false;
      // Downloads are scanned in pool order with the user's last, and at most one dial starts per
      // slice: started ends the outer loop.
      for (size_t d = 0; d < downloads.size() && !started; ++d) {
        for (Source& s : downloads[d]) {
          // Skips sources already dialled and those whose next ask has not yet come.
          if (s.dialled || s.askAtMs > nowMs) continue;
          DialGuard::Answer answer =
              guard.ask(kVictim, s.port, DialGuard::Asker::Source, &groups[d]);
          if (answer.verdict != Verdict::Go) {
            // The source asks again when told, but no later than 5 s and at least 1 ms on. For
            // example, Busy until 60,000 ms asked at 3,000 ms gives a next ask at 8,000 ms. At
            // 58,000 ms the next ask is 60,000 ms.
            s.askAtMs = nowMs + std::clamp<int64_t>(answer.untilMs - nowMs, 1, 5000);
            continue;
          }
          // The dial counts as started: the 500 ms pacing starts over, and the break leaves this
          // download's list.
          s.dialled = started = true;
          sinceStartMs = 0;
          if (s.port == kUser) {
            userDialledMs = nowMs - kNamedAtMs;
            // The user greets, while every other port fails and so is held for five minutes. A
            // dead port therefore never takes a second place.
            guard.greeted(kVictim, kUser);
          } else {
            ++deadDials;
            guard.failed(kVictim, s.port);
          }
          break;
        }
      }
    }
    // Prints the figures so runs can be compared; only the EXPECTs below decide the result.
    std::printf("%d other downloads: the user dialled %lld ms after being named, %d dead dials\n",
                c.otherDownloads, static_cast<long long>(userDialledMs), deadDials);
    // A negative value means the user was never dialled within the 900,000 ms run.
    EXPECT_GE(userDialledMs, 0);
    EXPECT_LE(userDialledMs, c.withinMs);
    // Their first minute's two dials and one turn each after it.
    EXPECT_LE(deadDials, c.otherDownloads + 1);
  }
}

// A server naming ever new targets: the tables keep the 4,096 most recent, and a failed target
// is held for as long as 4,095 others have been named after it.
TEST(DialGuard, TheTablesStayBoundedAndKeepTheRecentTargets) {
  // namedAfter is how many other failed targets are recorded after the victim. first is the
  // victim's verdict after that.
  struct Case {
    uint32_t namedAfter;
    Verdict first;
  };
  // With 4,095 targets named after it, the victim is still among the 4,096 most recent and stays
  // Held. With 4,096 targets its entry is gone and it may be dialled.
  const Case cases[] = {{4095, Verdict::Held}, {4096, Verdict::Go}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.namedAfter);
    DialGuard guard;
    // The first target at an address of its own, the others at others.
    ASSERT_EQ(guard.mayDial(kVictim, 4662), Verdict::Go);
    guard.failed(kVictim, 4662);
    // Each failed() here adds an entry without any mayDial() before it. The Go in the 4,096 case
    // shows that failures alone push old entries out.
    for (uint32_t n = 0; n < c.namedAfter; ++n) guard.failed(0x7F | ((0x010100 + n) << 8), 9);
    // After the address window the victim's one counted dial no longer matters. The verdict then
    // depends only on whether its failed entry is still in the table.
    guard.advance(DialGuard::kAddressWindowMs);
    EXPECT_EQ(guard.mayDial(kVictim, 4662), c.first);
  }

  // A server naming ever new addresses between its dials at a victim: the victim's dials of the
  // minute are not forgotten with its entry, whatever number of addresses is dialled after them.
  struct Flood {
    // How many other addresses get a dial and fail after the victim's two dials.
    uint32_t addressesAfter;
    int64_t victimAfterMs;
    Verdict victim;
  };
  // The victim's two dials fill its minute. Even after 20,000 other addresses, far past the
  // table's size, it stays Busy through 59,999 ms and gets its next dial only at 60,000 ms.
  const Flood floods[] = {{4095, 1000, Verdict::Busy},
                          {4096, 1000, Verdict::Busy},
                          {20000, 1000, Verdict::Busy},
                          {20000, 59999, Verdict::Busy},
                          {20000, 60000, Verdict::Go}};
  for (const Flood& f : floods) {
    SCOPED_TRACE(testing::Message() << f.addressesAfter << " addresses, then the victim at "
                                    << f.victimAfterMs << " ms");
    DialGuard guard;
    // These two Go answers take both places of the victim's minute.
    ASSERT_EQ(guard.mayDial(kVictim, 1), Verdict::Go);
    ASSERT_EQ(guard.mayDial(kVictim, 2), Verdict::Go);
    guard.failed(kVictim, 1);
    guard.failed(kVictim, 2);
    int others = 0;
    // The clock does not move in this loop, so every dial here falls within the victim's minute.
    for (uint32_t n = 0; n < f.addressesAfter; ++n) {
      uint32_t ip = 0x7F | ((0x010100 + n) << 8);
      if (guard.mayDial(ip, 9) == Verdict::Go) ++others;
      guard.failed(ip, 9);
    }
    guard.advance(f.victimAfterMs);
    EXPECT_EQ(guard.mayDial(kVictim, 3), f.victim);
    // The address table never grows past its limit, however many addresses are named.
    EXPECT_LE(guard.addressCount(), DialGuard::kMaxAddresses);
    // Until the victim's minute is over, no more than the table holds get their dial.
    EXPECT_EQ(others, std::min<int>(f.addressesAfter, DialGuard::kMaxAddresses - 1));
  }

  // A million failed targets over a million 1 ms steps, about 16.7 minutes of guard time. Address
  // windows and holds roll over many times during the run.
  DialGuard guard;
  // Measured after the guard exists, so only growth caused by the loop is counted.
  size_t before = testsupport::liveHeapBytes();
  // A million targets, at 100 ports of each of 10,000 addresses, each dialled and failing.
  for (uint32_t n = 0; n < 1000000; ++n) {
    // n / 100 picks one of 10,000 addresses and 1 + n % 100 one of ports 1 to 100, so 100
    // consecutive targets share an address.
    uint32_t ip = 0x7F | ((0x020000 + n / 100) << 8);
    auto port = static_cast<uint16_t>(1 + n % 100);
    // The verdict is ignored: after an address's first dials most calls are Busy, but each call
    // still names the target to the guard.
    guard.mayDial(ip, port);
    guard.failed(ip, port);
    guard.advance(1);
  }
  size_t grown = testsupport::liveHeapBytes() - before;
  std::printf("a million failed targets: %zu targets, %zu addresses, %zu KB\n", guard.targetCount(),
              guard.addressCount(), grown / 1024);
  // Both tables end at exactly 4,096 entries, whether a million targets or 10,000 addresses passed
  // through.
  EXPECT_EQ(guard.targetCount(), 4096u);
  EXPECT_EQ(guard.addressCount(), 4096u);
  // Growth must stay under 2 << 20 bytes, which is 2,097,152 bytes. The last target, port 100 at
  // the last address, failed 1 ms ago, so it must still be Held.
  EXPECT_LT(grown, size_t{2} << 20);
  // The last one named is still held.
  EXPECT_EQ(guard.mayDial(0x7F | ((0x020000 + 9999) << 8), 100), Verdict::Held);
}

}  // namespace
