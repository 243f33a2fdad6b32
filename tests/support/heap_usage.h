#pragma once
// Bytes the process holds on its heap now: what a decoder keeps after reading an input is the
// difference around the call. Counts what malloc and operator new hand out, under the plain
// allocator and under the sanitizers' own.
#include <cstddef>

namespace testsupport {

size_t liveHeapBytes();

}  // namespace testsupport
