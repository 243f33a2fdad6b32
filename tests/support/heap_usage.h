#pragma once
// Bytes the process holds on its heap now: what a decoder keeps after reading an input is the
// difference around the call. Counts what malloc and operator new hand out, under the plain
// allocator and under the sanitizers' own. And the resident size of a child process.
#include <cstddef>

namespace testsupport {

size_t liveHeapBytes();

// The resident size of a process (VmRSS of /proc/<pid>/status), for a client run as a child; 0
// when it cannot be read.
size_t residentBytes(int pid);

}  // namespace testsupport
