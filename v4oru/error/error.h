#pragma once
// The platform library's one exception and the error convention every lower layer reports through:
// i4_error_at(file, line) records where the failure happened (per thread) and hands back a reporter
// that formats the message and passes it to the process-wide error handler, which by default
// throws i4_err. Warnings and plain messages have reporters and handler slots of their own.
//
//   i4_error_at("../../v4oru/file/file", 35)("read_8 error");
#include <string>
#include <type_traits>
#include <utility>

class i4_string;

class i4_err {
 public:
  // A null message is kept as the empty text.
  explicit i4_err(const char* message) : message_(message ? message : "") {}
  // Any owned string type with c_str() (i4_string, std::string); a null text becomes "".
  template <class S, class = decltype(std::declval<const S&>().c_str())>
  explicit i4_err(const S& message) : i4_err(message.c_str()) {}

  const char* message() const { return message_.c_str(); }

 private:
  std::string message_;
};

// The reporters take the i4 formatter's conversions (%s, %d, %S, %I, ...). The text is cut to
// kReporterTextMax characters.
typedef int (*i4_reporter_type)(const char* format, ...);
typedef int (*i4_error_handler_type)(const char* text);
typedef int (*i4_warning_handler_type)(const char* text);
typedef int (*i4_message_handler_type)(const i4_string& text);

// Size of the reporters' formatting buffer (terminator included).
inline constexpr int kReporterBufferSize = 500;
inline constexpr int kReporterTextMax = kReporterBufferSize - 1;

// Records (file, line) as the calling thread's location when file is not null; returns the
// error reporter, to be called at once.
i4_reporter_type i4_error_at(const char* file, int line);
i4_reporter_type i4_warning_at(const char* file, int line);

int i4_error_reporter(const char* format, ...);
int i4_warning_reporter(const char* format, ...);
// Formats into an i4_string and passes it to the message handler.
int i4_message(const char* format, ...);

int i4_default_error_handler(const char* text);         // throws i4_err(text)
int i4_default_warning_handler(const char* text);       // prints the warning line, returns 0
int i4_default_message_handler(const i4_string& text);  // prints "%S"

void i4_set_message_handler(i4_message_handler_type handler);
void i4_set_warning_handler(i4_warning_handler_type handler);
void i4_set_error_handler(i4_error_handler_type handler);
i4_warning_handler_type i4_get_warning_handler();

// The calling thread's last recorded location; (null, 0) for a thread that never set one. The
// location is only ever set, never cleared.
void i4_set_error_location(const char* file, int line);
void i4_get_error_location(const char** file, int* line);
