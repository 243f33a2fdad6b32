#include "v4oru/time/time.h"

#include <time.h>

#include <atomic>
#include <limits>

void i4_time::set_now() {
  // Durations must not jump with the wall clock, so "now" is the monotonic clock.
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  seconds = static_cast<int32_t>(now.tv_sec);
  micro_seconds = static_cast<int32_t>(now.tv_nsec / 1000);
}

int32_t i4_time::milli_diff(const i4_time& other) const {
  // Worked in 64 bits and held to the 32-bit range: times far apart (an unset "last time" of 0
  // against a clock that has run for weeks) give the largest figure instead of an overflow.
  int64_t diff = (static_cast<int64_t>(micro_seconds) - other.micro_seconds) / 1000 +
                 (static_cast<int64_t>(seconds) - other.seconds) * 1000;
  if (diff > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (diff < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(diff);
}

void i4_time::add_milli(int32_t ms) {
  if (ms > 1000 || ms < -1000) {
    seconds += ms / 1000;
    ms %= 1000;
  }
  micro_seconds += ms * 1000;
  if (micro_seconds >= 1000000) {
    micro_seconds -= 1000000;
    seconds += 1;
  } else if (micro_seconds < 0) {
    micro_seconds += 1000000;
    seconds -= 1;
  }
}

int64_t i4_clock() {
  return static_cast<int64_t>(clock());
}

int32_t i4_clocks_per_second() {
  static std::atomic<int32_t> cached{-1};
  int32_t rate = cached.load();
  if (rate != -1) return rate;
  int64_t start_clock = i4_clock();
  i4_time start;
  i4_time now;
  while (now.milli_diff(start) < 1000) now.set_now();
  rate = static_cast<int32_t>(i4_clock() - start_clock);
  cached.store(rate);
  return rate;
}
