#pragma once
// The output interface through which every subsystem reports to the user. The console's interface
// and the remote controller's derive from it; the one in use is in UserInterfaces.h.
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <string>

#include "foundation/UserInterfaces.h"
#include "v4oru/threads/threads.h"

#define QVX_PRINTF_LIKE(fmt_index, first_arg) __attribute__((format(printf, fmt_index, first_arg)))

class UIGateway {
 public:
  UIGateway() = default;
  virtual ~UIGateway() = default;
  UIGateway(const UIGateway&) = delete;
  UIGateway& operator=(const UIGateway&) = delete;

  virtual void setVerbose(bool flag) { verbose_.store(flag ? 1 : 0); }
  bool getVerbose() const { return verbose_.load() != 0; }

  // A user message: one line. Goes to the pager while a console command pages its output.
  void message(const char* format, ...) QVX_PRINTF_LIKE(2, 3);
  // Plain text, nothing added.
  void print(const char* format, ...) QVX_PRINTF_LIKE(2, 3);
  // Shown only in verbose mode; the texts carry their own "\n".
  void debug(const char* format, ...) QVX_PRINTF_LIKE(2, 3);
  // Text that must appear at once.
  void printFlush(const char* format, ...) QVX_PRINTF_LIKE(2, 3);
  // Appended to the log file as "[ <local time> ]: <text>\n" when one is set; dropped otherwise.
  void log(const char* format, ...) QVX_PRINTF_LIKE(2, 3);

  // An empty or null path turns logging off.
  void setLogFile(const char* path);
  std::string getLogFile() const;

  // Subclasses override these; the variadic entry points above forward to them.
  virtual void vmessage(const char* format, va_list args);
  virtual void vprint(const char* format, va_list args);
  virtual void vdebug(const char* format, va_list args);
  virtual void vprintFlush(const char* format, va_list args);
  virtual void vlog(const char* format, va_list args);

 private:
  std::atomic<uint8_t> verbose_{0};
  mutable i4_mutex logMutex_;
  std::string logFile_;
};

// A user message held for the pager is formatted into a buffer of this size (longer text is cut).
constexpr int kPagerLineBuffer = 524;
