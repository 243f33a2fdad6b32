/*
 * Checks i4_time arithmetic and ordering: milli_diff, add_milli with its carry and borrow between
 * seconds and microseconds, construction from milliseconds, and the comparison operators.
 */
#include "v4oru/time/time.h"

#include <gtest/gtest.h>

namespace {

// Each side drops its sub-millisecond microseconds before subtracting. So 5 s 100 µs is 5000 ms
// and 4 s 999900 µs is 4999 ms, giving 1 although the true gap is 0.2 ms.
TEST(Time, MilliDiffTruncatesMicrosecondsFirst) {
  struct Case {
    i4_time a, b;
    int32_t diff;
  } cases[] = {
      {{5, 100}, {4, 999900}, 1},
      {{4, 999900}, {5, 100}, -1},
      {{10, 500000}, {10, 0}, 500},
      {{0, 0}, {0, 999}, 0},
      // Far apart: held at the 32-bit limits instead of wrapping.
      {{2000000000, 0}, {0, 0}, 2147483647},
      {{0, 0}, {2000000000, 0}, -2147483647 - 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a.seconds << "." << c.a.micro_seconds << " - "
                                    << c.b.seconds << "." << c.b.micro_seconds);
    EXPECT_EQ(c.a.milli_diff(c.b), c.diff);
  }
}

// Microseconds past a second carry over: 10 s 999999 µs plus 1 ms is 1000999 µs, which becomes 11
// s 999 µs. Going below zero borrows: 200000 µs minus 500 ms gives 9 s 700000 µs.
TEST(Time, AddMilliCarriesIntoSeconds) {
  struct Case {
    i4_time start;
    int32_t ms;
    int32_t seconds, micro_seconds;
  } cases[] = {
      {{10, 0}, 1000, 11, 0},           {{10, 200000}, -500, 9, 700000},
      {{10, 600000}, 2500, 13, 100000}, {{10, 600000}, -2500, 8, 100000},
      {{10, 999999}, 1, 11, 999},       {{10, 0}, -1000, 9, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ms);
    i4_time t = c.start;
    t.add_milli(c.ms);
    EXPECT_EQ(t.seconds, c.seconds);
    EXPECT_EQ(t.micro_seconds, c.micro_seconds);
  }
}

TEST(Time, MadeFromMillisecondsAndOrdered) {
  i4_time span(2500);
  EXPECT_EQ(span.seconds, 2);
  EXPECT_EQ(span.micro_seconds, 500000);

  i4_time early(5, 100), late(5, 200), next(6, 0);
  EXPECT_FALSE(early >= late);
  EXPECT_TRUE(late > early);
  EXPECT_TRUE(late < next);
  EXPECT_TRUE(late <= late);
  EXPECT_FALSE(late < late);
}

}  // namespace
