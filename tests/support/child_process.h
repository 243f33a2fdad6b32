#pragma once
// Runs a piece of code in a forked child with its standard input fed from given bytes (a regular
// file, so descriptor 0 is not a terminal) and its standard output captured. For code that ends
// the process or touches descriptors 0 and 1.
#include <functional>
#include <string>

namespace testsupport {

struct ChildResult {
  bool exited = false;  // ended through exit/_exit (not a signal)
  int status = -1;      // the exit status when exited
  std::string output;   // everything written to descriptor 1
};

// The child runs body and ends with _exit of its result (unless body ends the process first).
// A child still running after timeout_seconds is killed by an alarm.
ChildResult runInChild(const std::function<int()>& body, const std::string& input = "",
                       unsigned timeout_seconds = 30);

// Sanitizer runtimes reserve far more address space than any limit that would stop a thread, so
// tests that limit it skip themselves under a sanitizer.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kUnderSanitizer = true;
#else
inline constexpr bool kUnderSanitizer = false;
#endif

// For a child only: limits the process's address space to what it maps now plus headroom bytes,
// too little for a new thread's stack when the headroom is small. False when it cannot.
bool limitAddressSpace(long headroom);

}  // namespace testsupport
