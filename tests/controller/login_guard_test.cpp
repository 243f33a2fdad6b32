// The failed-login guard of the controller door, driven by elapsed-time figures: the growing
// delay, the one-line reports of repeated failures, the bounded table, and the constant-time
// comparison.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "controller/LoginGuard.h"
#include "support/capture_ui.h"
#include "support/heap_usage.h"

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

}  // namespace
