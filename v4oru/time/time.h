#pragma once
// Time stamps for durations (seconds and microseconds of the monotonic clock) and the processor
// clock. Wall-clock times for display are not taken from here.
#include <cstdint>

class i4_time {
 public:
  // The current time.
  i4_time() { set_now(); }
  // A span of ms milliseconds (division truncating towards zero).
  explicit i4_time(int32_t ms) : seconds(ms / 1000), micro_seconds((ms % 1000) * 1000) {}
  i4_time(int32_t sec, int32_t usec) : seconds(sec), micro_seconds(usec) {}

  void set_now();
  // this - other in milliseconds: (usec difference) / 1000 + (sec difference) * 1000.
  int32_t milli_diff(const i4_time& other) const;
  void add_milli(int32_t ms);

  bool operator>(const i4_time& o) const {
    return seconds > o.seconds || (seconds == o.seconds && micro_seconds > o.micro_seconds);
  }
  bool operator>=(const i4_time& o) const {
    return seconds > o.seconds || (seconds == o.seconds && micro_seconds >= o.micro_seconds);
  }
  bool operator<(const i4_time& o) const { return o > *this; }
  bool operator<=(const i4_time& o) const { return o >= *this; }

  int32_t seconds;
  // 0 to 999,999.
  int32_t micro_seconds;
};

// Processor time as clock() reports it, widened to 64 bits.
int64_t i4_clock();
// i4_clock ticks per second, measured once (a one-second busy wait) and then cached.
int32_t i4_clocks_per_second();
