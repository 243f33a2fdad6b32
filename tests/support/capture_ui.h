#pragma once
// An output interface that records what it is asked to print, installed as the process-wide one
// for the life of the fixture (the previous one is put back afterwards).
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/UIGateway.h"

namespace testsupport {

class CaptureUI : public UIGateway {
 public:
  CaptureUI() : previous_(getUIGatewayRaw()) { setUIGateway(this); }
  ~CaptureUI() override { setUIGateway(previous_); }

  // Everything printed (message lines end with "\n"; debug only in verbose mode).
  std::string out;
  // Debug texts, whatever the verbose flag.
  std::string debugOut;

  // What was printed so far, one entry a line (without its "\n"), and forgets it.
  std::vector<std::string> takeLines() {
    std::lock_guard<std::mutex> hold(lock_);
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
      lines.push_back(out.substr(start, end - start));
    }
    if (start < out.size()) lines.push_back(out.substr(start));
    out.clear();
    return lines;
  }

  // Threads of the code under test (a hash pass, a connect thread) print beside the test's own.
  void vmessage(const char* format, va_list args) override {
    std::string text = format_(format, args) + "\n";
    std::lock_guard<std::mutex> hold(lock_);
    out += text;
  }
  void vprint(const char* format, va_list args) override {
    std::string text = format_(format, args);
    std::lock_guard<std::mutex> hold(lock_);
    out += text;
  }
  void vprintFlush(const char* format, va_list args) override { vprint(format, args); }
  void vdebug(const char* format, va_list args) override {
    std::string text = format_(format, args);
    std::lock_guard<std::mutex> hold(lock_);
    debugOut += text;
    if (getVerbose()) out += text;
  }

 private:
  static std::string format_(const char* format, va_list args) {
    char buffer[2048];
    std::vsnprintf(buffer, sizeof buffer, format, args);
    return buffer;
  }
  UIGateway* previous_;
  // Serialises the writers; a test reads out once the threads that print have stopped.
  std::mutex lock_;
};

}  // namespace testsupport
