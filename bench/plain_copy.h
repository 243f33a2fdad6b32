#pragma once
// The reference the transfer benchmarks are read against: the same number of bytes copied over a
// loopback TCP connection by plain threads, measured in the same run as the transfer itself.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <ctime>

#include "support/loopback.h"

// Processor seconds of this process so far.
inline double processCpuSeconds() {
  return static_cast<double>(std::clock()) / CLOCKS_PER_SEC;
}

// Runs the benchmark's iterations as plain copies of bytes in writes of chunk bytes; the
// processor seconds of the copies are added to *cpuSeconds when it is given.
inline void runPlainSocketCopy(benchmark::State& state, int64_t bytes, size_t chunk,
                               double* cpuSeconds = nullptr) {
  for (auto _ : state) {
    state.PauseTiming();
    int writer = -1, reader = -1;
    testsupport::loopbackSocketPair(&writer, &reader);
    state.ResumeTiming();
    const double cpuStart = processCpuSeconds();
    testsupport::copyBetween(writer, reader, bytes, chunk);
    if (cpuSeconds != nullptr) *cpuSeconds += processCpuSeconds() - cpuStart;
    state.PauseTiming();
    ::close(writer);
    ::close(reader);
    state.ResumeTiming();
  }
}
