/*
 * Formats output and delivers it. Each variadic entry point bundles its arguments and forwards
 * them to a virtual v-method, so a subclass can replace delivery. The default v-methods format
 * into an owned string and write it to the console. vmessage first offers the line to the pager
 * hook, vdebug writes only in verbose mode, and vlog appends a stamped line to the log file whose
 * path is read under the mutex.
 */
#include "foundation/UIGateway.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "v4oru/main/main.h"

namespace {

// Formats with the C library's printf conversions into an owned text of any length.
std::string formatText(const char* format, va_list args) {
  char small[512];
  va_list copy;
  // vsnprintf consumes a va_list, so each pass formats from its own copy and args stays intact for
  // the caller.
  va_copy(copy, args);
  // The first try returns the full length needed: a 600-character result gives n = 600, which does
  // not fit in 512, so a 601-byte string is formatted again and then cut to 600 to drop the
  // terminator.
  int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  // A formatting error gives empty text.
  if (n < 0) return std::string();
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::string text(static_cast<size_t>(n) + 1, '\0');
  va_copy(copy, args);
  std::vsnprintf(text.data(), text.size(), format, copy);
  va_end(copy);
  text.resize(static_cast<size_t>(n));
  return text;
}

void writeOut(const std::string& text) {
  i4_console_write(text.data(), text.size());
}

}  // namespace

void UIGateway::message(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vmessage(format, args);
  va_end(args);
}

void UIGateway::print(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vprint(format, args);
  va_end(args);
}

void UIGateway::debug(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vdebug(format, args);
  va_end(args);
}

void UIGateway::printFlush(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vprintFlush(format, args);
  va_end(args);
}

void UIGateway::log(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vlog(format, args);
  va_end(args);
}

void UIGateway::vmessage(const char* format, va_list args) {
  PagerHook hook = getPagerHook();
  if (hook != nullptr) {
    char line[kPagerLineBuffer];
    va_list copy;
    va_copy(copy, args);
    // The pager's copy is cut at kPagerLineBuffer - 1 characters. args is left untouched so the
    // full text can still be formatted below if the hook declines.
    std::vsnprintf(line, sizeof line, format, copy);
    va_end(copy);
    if (hook(line)) return;
  }
  std::string text = formatText(format, args);
  text += '\n';
  writeOut(text);
}

void UIGateway::vprint(const char* format, va_list args) {
  writeOut(formatText(format, args));
}

void UIGateway::vdebug(const char* format, va_list args) {
  if (getVerbose()) writeOut(formatText(format, args));
}

// The console channel is unbuffered, so the text is out once written.
void UIGateway::vprintFlush(const char* format, va_list args) {
  writeOut(formatText(format, args));
}

void UIGateway::vlog(const char* format, va_list args) {
  // The path is copied under the lock, and the file is opened and closed on every call.
  std::string path = getLogFile();
  if (path.empty()) return;
  FILE* f = std::fopen(path.c_str(), "a");
  if (f == nullptr) return;
  char stamp[64] = "";
  time_t now = std::time(nullptr);
  // The ctime_r text ends in a newline, which is stripped to keep the stamp on the text's line. If
  // ctime_r fails, the stamp stays empty.
  if (ctime_r(&now, stamp) != nullptr) {
    size_t n = std::strlen(stamp);
    if (n > 0 && stamp[n - 1] == '\n') stamp[n - 1] = '\0';
  }
  std::fprintf(f, "[ %s ]: ", stamp);
  std::vfprintf(f, format, args);
  std::fputs("\n", f);
  std::fclose(f);
}

void UIGateway::setLogFile(const char* path) {
  ScopedLock lock(&logMutex_);
  // A null path is stored as empty, which vlog treats as logging off.
  logFile_ = path != nullptr ? path : "";
}

std::string UIGateway::getLogFile() const {
  ScopedLock lock(&logMutex_);
  return logFile_;
}
