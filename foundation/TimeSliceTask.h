#pragma once
// Anything the task thread runs: one slice per pass, all on the task thread.
#include <cstdint>

class TimeSliceTask {
 public:
  virtual ~TimeSliceTask() = default;
  // elapsedMs: milliseconds since the previous pass (never negative). Answers whether the task
  // did any work; the task thread sleeps only when no task did.
  virtual bool run(int32_t elapsedMs) = 0;
};
