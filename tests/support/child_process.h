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

}  // namespace testsupport
