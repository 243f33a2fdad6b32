#include "v4oru/main/main.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "v4oru/error/error.h"
#include "v4oru/threads/threads.h"

namespace {

std::vector<std::string>& argumentList() {
  static std::vector<std::string> list;
  return list;
}

// Serialises every write to descriptor 1. A function-local static so that code running during
// static initialisation or destruction finds it constructed.
i4_mutex& consoleLock() {
  static i4_mutex* lock = new i4_mutex;  // never destroyed: printing may go on during exit
  return *lock;
}

}  // namespace

i4_file* i4_console_file = nullptr;

int i4_run_entry(int argc, char** argv, i4_app_main_type app) {
  i4_set_main_thread();
  auto& list = argumentList();
  list.clear();
  for (int i = 0; i < argc; ++i) list.emplace_back(argv[i] ? argv[i] : "");
  try {
    app(argc, argv);
  } catch (const i4_err& e) {
    const char* file;
    int line;
    i4_get_error_location(&file, &line);
    char text[1024];
    int n = file ? std::snprintf(text, sizeof text, "Unrecoverable error at %s:%d : %s", file, line,
                                 e.message())
                 : std::snprintf(text, sizeof text, "Unrecoverable error");
    if (n > 0) i4_console_write(text, n < static_cast<int>(sizeof text) ? n : sizeof text - 1);
  }
  return 1;
}

void i4_exit(int status) {
  std::exit(status);
}

int i4_get_pid() {
  return static_cast<int>(getpid());
}

void i4_console_write(const char* data, size_t n) {
  ScopedLock hold(&consoleLock());
  while (n > 0) {
    ssize_t written = ::write(1, data, n);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;  // console failures are not reported
    }
    data += written;
    n -= static_cast<size_t>(written);
  }
}

int i4_printf(const char* format, ...) {
  char text[4096];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (n > 0) i4_console_write(text, n < static_cast<int>(sizeof text) ? n : sizeof text - 1);
  return 0;
}

int i4_get_key() {
  termios saved;
  bool terminal = tcgetattr(0, &saved) == 0;
  if (terminal) {
    termios raw = saved;
    raw.c_lflag &= ~(ICANON | ECHO);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    tcsetattr(0, TCSANOW, &raw);
  }
  int c = std::cin.get();
  if (terminal) tcsetattr(0, TCSANOW, &saved);
  return c == std::char_traits<char>::eof() ? -1 : c;
}

void i4_stdin_clear() {
  std::cin.clear();
  std::clearerr(stdin);
}

void i4_stdin_getline(char* buffer, int size) {
  if (size <= 0) return;
  std::cin.getline(buffer, size);
}
