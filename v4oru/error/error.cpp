/*
 * Routes errors, warnings and messages to replaceable handlers. i4_error_at and i4_warning_at
 * first record the calling thread's file and line, then return a reporter; the reporter formats
 * into a stack buffer and hands the text to the current handler. The default error handler throws
 * i4_err, so an error report normally never returns. The default warning handler reads back the
 * recorded location to prefix its line.
 */
#include "v4oru/error/error.h"

#include <cstdarg>

#include "v4oru/main/main.h"
#include "v4oru/string/string.h"

namespace {

// Plain pointers to functions, set before threads start and read without locks.
i4_error_handler_type g_error_handler = i4_default_error_handler;
i4_warning_handler_type g_warning_handler = i4_default_warning_handler;
i4_message_handler_type g_message_handler = i4_default_message_handler;

// The location lives in thread-local storage that exists for every thread from its start, so
// there is no lazily created key for two threads to race on.
thread_local const char* t_error_file = nullptr;
thread_local int t_error_line = 0;

// Taking the buffer by array reference means only a buffer of exactly kReporterBufferSize
// compiles, so the size passed always matches the buffer.
void formatReport(char (&buffer)[kReporterBufferSize], const char* format, va_list args) {
  i4_vsnprintf(buffer, kReporterBufferSize, format, args);
}

}  // namespace

i4_reporter_type i4_error_at(const char* file, int line) {
  // A null file leaves the thread's earlier location in place, so the report shows whatever was
  // recorded last.
  if (file) i4_set_error_location(file, line);
  return i4_error_reporter;
}

i4_reporter_type i4_warning_at(const char* file, int line) {
  if (file) i4_set_error_location(file, line);
  return i4_warning_reporter;
}

int i4_error_reporter(const char* format, ...) {
  char buffer[kReporterBufferSize];
  va_list args;
  va_start(args, format);
  formatReport(buffer, format, args);
  va_end(args);
  // Reached only with a handler that returns; the default one throws.
  return g_error_handler(buffer);
}

int i4_warning_reporter(const char* format, ...) {
  char buffer[kReporterBufferSize];
  va_list args;
  va_start(args, format);
  formatReport(buffer, format, args);
  va_end(args);
  return g_warning_handler(buffer);
}

int i4_message(const char* format, ...) {
  i4_string text;
  va_list args;
  va_start(args, format);
  text.vformat(format, args);
  va_end(args);
  return g_message_handler(text);
}

int i4_default_message_handler(const i4_string& text) {
  return i4_printf("%S", &text);
}

int i4_default_error_handler(const char* text) {
  throw i4_err(text);
}

int i4_default_warning_handler(const char* text) {
  const char* file;
  int line;
  i4_get_error_location(&file, &line);
  // The file is null only on a thread that never recorded a location.
  if (file) {
    i4_printf("Warning (%s:%d) : %s\n", file, line, text);
  } else {
    i4_printf("Warning %s\n", text);
  }
  return 0;
}

void i4_set_message_handler(i4_message_handler_type handler) {
  g_message_handler = handler;
}
void i4_set_warning_handler(i4_warning_handler_type handler) {
  g_warning_handler = handler;
}
void i4_set_error_handler(i4_error_handler_type handler) {
  g_error_handler = handler;
}
i4_warning_handler_type i4_get_warning_handler() {
  return g_warning_handler;
}

void i4_set_error_location(const char* file, int line) {
  // Only the pointer is kept, so the file text must outlive later reports on this thread.
  t_error_file = file;
  t_error_line = line;
}

void i4_get_error_location(const char** file, int* line) {
  if (file) *file = t_error_file;
  if (line) *line = t_error_line;
}
