// The failed-login guard of the controller door, driven by elapsed-time figures: the growing
// delay, the one-line reports of repeated failures, the bounded table, the door's queue of waiting
// logins under a flood, and the constant-time comparison.
#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <memory>
#include <string>

#include "controller/ControllerLink.h"
#include "controller/ControllerOptions.h"
#include "controller/LoginGuard.h"
#include "controller/TcpipUI.h"
#include "core/CoreOptions.h"
#include "foundation/TCPConnection.h"
#include "support/capture_ui.h"
#include "support/heap_usage.h"
#include "support/recording_transfers.h"

namespace {

constexpr uint32_t kHost = 0x0500007F;  // 127.0.0.5, in memory order

// Fails once more from the address, after waiting out its delay.
void failAfterDelay(LoginGuard& guard, uint32_t ip) {
  guard.advance(guard.waitLeftMs(ip));
  ASSERT_TRUE(guard.mayTry(ip));
  guard.failed(ip);
}

TEST(LoginGuard, TheDelayDoublesWithEachFailureUpToItsCeiling) {
  testsupport::CaptureUI console;
  LoginGuard guard;
  const int expected[] = {1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000};
  for (int delay : expected) {
    SCOPED_TRACE(delay);
    failAfterDelay(guard, kHost);
    EXPECT_EQ(guard.waitLeftMs(kHost), delay);
    guard.advance(delay - 1);
    EXPECT_FALSE(guard.mayTry(kHost));
    guard.advance(1);
    EXPECT_TRUE(guard.mayTry(kHost));
    guard.advance(-5);  // no time runs backwards
    EXPECT_TRUE(guard.mayTry(kHost));
  }
  // Another address is not held up; a success forgets the address.
  EXPECT_TRUE(guard.mayTry(kHost + 1));
  guard.succeeded(kHost);
  EXPECT_EQ(guard.addresses(), 0);
  guard.failed(kHost);
  EXPECT_EQ(guard.waitLeftMs(kHost), LoginGuard::kFirstDelayMs);
}

TEST(LoginGuard, RepeatedFailuresArePrintedOnceWithTheirCount) {
  testsupport::CaptureUI console;
  LoginGuard guard;
  guard.failed(kHost);
  EXPECT_EQ(console.out, "Invalid name and pass\n");
  // A burst: one failure every second, as soon as the delay allows it.
  console.out.clear();
  for (int i = 0; i < 3; ++i) failAfterDelay(guard, kHost);
  EXPECT_EQ(console.out, "");
  guard.advance(LoginGuard::kReportQuietMs - 1);
  EXPECT_EQ(console.out, "");
  guard.advance(1);
  EXPECT_EQ(console.out, "Invalid name and pass: 3 more failed attempts from 127.0.0.5\n");
  // Told once: nothing more while quiet, and the address is forgotten in the end.
  console.out.clear();
  guard.advance(LoginGuard::kForgetMs);
  EXPECT_EQ(console.out, "");
  EXPECT_EQ(guard.addresses(), 0);
  EXPECT_TRUE(guard.mayTry(kHost));

  // Untold failures of an address that succeeds are told then.
  guard.failed(kHost);
  failAfterDelay(guard, kHost);
  console.out.clear();
  guard.succeeded(kHost);
  EXPECT_EQ(console.out, "Invalid name and pass: 1 more failed attempts from 127.0.0.5\n");
}

// Failures from many addresses: the table keeps the most recent ones, in bounded memory, and the
// failures of an address pushed out are still counted when they are told.
TEST(LoginGuard, TheTableIsBounded) {
  testsupport::CaptureUI console;
  LoginGuard guard;
  guard.failed(kHost);
  failAfterDelay(guard, kHost);
  guard.advance(1);  // the quietest from here on
  console.out.clear();
  size_t heapBefore = testsupport::liveHeapBytes();
  for (uint32_t i = 1; i <= 20000; ++i) guard.failed(kHost + (i << 8));
  size_t heapAfter = testsupport::liveHeapBytes();
  EXPECT_EQ(guard.addresses(), LoginGuard::kMaxAddresses);
  EXPECT_LT(heapAfter, heapBefore + 64 * 1024) << heapBefore << " -> " << heapAfter;
  EXPECT_EQ(console.out, "");
  guard.advance(LoginGuard::kReportQuietMs);
  EXPECT_EQ(console.out,
            "Invalid name and pass: 20001 more failed attempts from 20001 addresses\n");
  EXPECT_TRUE(guard.mayTry(kHost));
}

// Guesses from a new address each time: the door as a whole checks only a few a second, and the
// console gets a line when they begin and one with their count, not a line per address.
TEST(LoginGuard, GuessesFromManyAddressesAreBoundedForTheWholeDoor) {
  testsupport::CaptureUI console;
  LoginGuard guard;
  constexpr int kStepMs = 10;
  constexpr int kRunMs = 15000;
  uint32_t next = 1;
  int checks = 0;
  int busiestSecond = 0;
  int thisSecond = 0;
  for (int t = 0; t < kRunMs; t += kStepMs) {
    // A hundred fresh addresses ready with a guess at every step.
    for (int k = 0; k < 100; ++k) {
      uint32_t ip = kHost + (next++ << 8);
      if (!guard.mayTry(ip)) continue;
      guard.failed(ip);
      ++checks;
      ++thisSecond;
    }
    guard.advance(kStepMs);
    if ((t + kStepMs) % 1000 == 0) {
      busiestSecond = std::max(busiestSecond, thisSecond);
      thisSecond = 0;
    }
  }
  EXPECT_LE(busiestSecond, LoginGuard::kChecksPerSecond + LoginGuard::kCheckBurst);
  EXPECT_LE(checks, LoginGuard::kChecksPerSecond * kRunMs / 1000 + LoginGuard::kCheckBurst);
  EXPECT_GE(checks, LoginGuard::kChecksPerSecond * kRunMs / 1000 - 1);
  // The first failure at once; the rest when the door goes quiet.
  EXPECT_EQ(console.out, "Invalid name and pass\n");
  guard.advance(LoginGuard::kReportQuietMs);
  EXPECT_EQ(console.out,
            "Invalid name and pass\nInvalid name and pass: " + std::to_string(checks - 1) +
                " more failed attempts from " + std::to_string(checks - 1) + " addresses\n");
}

// The address with those four numbers, in memory order.
uint32_t address(int a, int b, int c, int d) {
  return static_cast<uint32_t>(a) | static_cast<uint32_t>(b) << 8 | static_cast<uint32_t>(c) << 16 |
         static_cast<uint32_t>(d) << 24;
}

// The door's queue of waiting logins in passes of 10 ms, as the socket pool serves it, without
// sockets: each pass the strangers of the pass before give up (they close within 10 ms), new ones
// connect with a wrong login sent, each from the next of `networks` /24 networks and an address
// not used for a while, the door's tick passes the time and picks the next login, and every
// waiting login the door lets read is checked.
class FloodedDoor {
 public:
  static constexpr int kPassMs = 10;

  FloodedDoor(int networks, int strangersPerPass)
      : networks_(networks), strangersPerPass_(strangersPerPass) {}
  void startFlood() { flooding_ = true; }
  ~FloodedDoor() {
    for (auto& w : waiting_) ui_.removePendingLogin(w.link.get());
  }

  // The owner connects (again) with the right login from its address.
  void ownerTries() { arrive(kOwner, true); }
  bool ownerWaits() const {
    return std::any_of(waiting_.begin(), waiting_.end(), [](const Waiting& w) { return w.owner; });
  }
  bool ownerIn() const { return ownerIn_; }
  void ownerLeaves() { ownerIn_ = false; }
  int strangersChecked() const { return strangersChecked_; }

  void pass() {
    ++now_;
    // What the door dropped has gone; the strangers of the pass before give up.
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      bool gone = it->connection->isClosing() || (!it->owner && it->born < now_ - 1);
      if (gone) ui_.removePendingLogin(it->link.get());
      it = gone ? waiting_.erase(it) : std::next(it);
    }
    for (int i = 0; flooding_ && i < strangersPerPass_; ++i, ++strangers_) {
      const int network = strangers_ % networks_;
      arrive(address(127, 10 + network / 256, network % 256, 1 + (strangers_ / networks_) % 254),
             false);
    }
    ui_.loginGuard().advance(kPassMs);
    ui_.chooseNextLogin();
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      if (it->connection->isClosing() || !ui_.mayReadLogin(it->link.get())) {
        ++it;
        continue;
      }
      if (it->owner) {
        ui_.loginSucceeded(kOwner);
        ownerIn_ = true;
      } else {
        ui_.loginGuard().failed(it->connection->getIP());
        ++strangersChecked_;
      }
      ui_.removePendingLogin(it->link.get());
      it = waiting_.erase(it);
    }
  }

  static constexpr uint32_t kOwner = 0x0100007F;  // 127.0.0.1

 private:
  struct Waiting {
    std::unique_ptr<TCPConnection> connection;
    std::unique_ptr<ControllerLink> link;
    int born = 0;
    bool owner = false;
  };

  void arrive(uint32_t ip, bool owner) {
    Waiting w;
    w.connection = std::make_unique<TCPConnection>(ip, 4663);
    w.link = std::make_unique<ControllerLink>(*w.connection);
    w.link->markHeard();  // its login is sent
    w.born = now_;
    w.owner = owner;
    ui_.addPendingLogin(w.link.get());
    waiting_.push_back(std::move(w));
  }

  testsupport::CaptureUI console_;
  CoreOptions store_;
  ControllerOptions options_{store_};
  testsupport::RecordingTransfers transfers_;
  TcpipUI ui_{&console_, nullptr, nullptr, transfers_, options_};
  const int networks_;
  const int strangersPerPass_;
  bool flooding_ = false;
  int now_ = 0;
  int strangers_ = 0;
  bool ownerIn_ = false;
  int strangersChecked_ = 0;
  std::list<Waiting> waiting_;
};

// Sixteen strangers at a time, each from a new address and a /24 network of their rotation, keep
// the door's checks used up. The owner logged in once from its address; each time it comes back,
// its login waits its turn there and is never pushed out by a stranger's.
TEST(LoginGuard, TheOwnersUsualAddressGetsInThroughAFloodOfWrongLogins) {
  for (int networks : {16, 64, 256}) {
    SCOPED_TRACE(std::to_string(networks) + " networks");
    FloodedDoor door(networks, 16);
    door.ownerTries();  // before the flood
    door.pass();
    ASSERT_TRUE(door.ownerIn());
    door.ownerLeaves();
    door.startFlood();
    // The flood settles: the door checks only a few a second.
    for (int i = 0; i < 500; ++i) door.pass();
    const int checkedBefore = door.strangersChecked();
    int ownerIn = 0;
    for (int attempt = 0; attempt < 5; ++attempt) {
      int waitedMs = 0;
      door.ownerTries();
      while (!door.ownerIn() && waitedMs < 30000) {
        door.pass();
        waitedMs += FloodedDoor::kPassMs;
        // A dropped login tries again at once.
        if (!door.ownerIn() && !door.ownerWaits()) door.ownerTries();
      }
      ownerIn += door.ownerIn() ? 1 : 0;
      EXPECT_LE(waitedMs, 1000) << "attempt " << attempt;
      door.ownerLeaves();
      for (int i = 0; i < 100; ++i) door.pass();
    }
    EXPECT_EQ(ownerIn, 5);
    // The strangers are still checked, a few a second.
    EXPECT_GT(door.strangersChecked(), checkedBefore);
  }
}

TEST(LoginGuard, SameSecretComparesWholeTexts) {
  struct Case {
    const char* given;
    const char* stored;
    bool same;
  };
  const Case cases[] = {
      {"secret", "secret", true},  {"", "", true},
      {"secre", "secret", false},  {"secret", "secre", false},
      {"secreT", "secret", false}, {"", "secret", false},
      {"secret", "", false},       {"xecret", "secret", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.given) + " / " + c.stored);
    EXPECT_EQ(sameSecret(c.given, c.stored), c.same);
  }
}

// The door's own allowance, from new addresses: 4 failed checks at once after a quiet spell, not
// a 5th; then one as soon as any time has passed, paid back over 250 ms before the next, and never
// more than 4 saved up.
TEST(LoginGuard, TheDoorChecksFourAtOnceThenOneEveryQuarterSecond) {
  testsupport::CaptureUI console;
  LoginGuard guard;
  uint32_t next = 1;
  // Fails from new addresses while the door lets them try; how many it let.
  auto failWhileAllowed = [&] {
    int checked = 0;
    for (uint32_t ip = kHost + (next << 8); guard.mayTry(ip) && checked < 100;
         ip = kHost + (++next << 8)) {
      guard.failed(ip);
      ++checked;
    }
    ++next;
    return checked;
  };
  struct Step {
    const char* name;
    int advanceMs;
    int checks;
  };
  const Step steps[] = {
      {"a fresh door", 0, 4},
      {"no time has passed", 0, 0},
      {"1 ms later", 1, 1},
      {"249 ms after that one", 249, 0},
      {"250 ms after that one", 1, 1},
      {"a quiet minute saves up 4, not more", 60000, 4},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    guard.advance(step.advanceMs);
    EXPECT_EQ(failWhileAllowed(), step.checks);
    EXPECT_TRUE(guard.doorIsBusy());
  }
}

}  // namespace
