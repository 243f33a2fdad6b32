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
#include "v4oru/main/console_file.h"
#include "v4oru/string/string.h"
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

// The console file is never destroyed: code that runs during exit may still print.
union ConsoleStorage {
  constexpr ConsoleStorage() : file() {}
  ~ConsoleStorage() {}
  i4_debug_file_class file;
};
constinit ConsoleStorage g_console;

}  // namespace

i4_file* i4_console_file = &g_console.file;

int i4_debug_file_class::read(void* buffer, int n) {
  if (n <= 0) return 0;
  return static_cast<int>(std::fread(buffer, static_cast<size_t>(n), 1, stdin));
}

int i4_debug_file_class::write(const void* buffer, int n) {
  if (n <= 0) return 0;
  i4_console_write(static_cast<const char*>(buffer), static_cast<size_t>(n));
  return n;
}

std::vector<i4_string> i4_get_args() {
  std::vector<i4_string> copy;
  for (const auto& a : argumentList()) copy.emplace_back(a.c_str());
  return copy;
}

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
    std::string text = "Unrecoverable error";
    if (file) {
      text += " at ";
      text += file;
      text += ":" + std::to_string(line) + " : " + e.message();
    }
    i4_console_write(text.data(), text.size());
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
  i4_file* console = i4_console_file;
  if (!console) return 0;
  // Formatted whole first, then written in one piece, so lines from different threads never mix.
  i4_string text;
  va_list args;
  va_start(args, format);
  text.vformat(format, args);
  va_end(args);
  int64_t before = console->tell();
  console->write(text.c_str(), i4_strlen(text.c_str()));
  return static_cast<int>(console->tell() - before);
}

int i4_get_key() {
  // The terminal's modes are set and put back through a descriptor of our own: a stop signal may
  // put another file at descriptor 0 during the read, and the user's terminal must not stay
  // without echo.
  int terminal = ::dup(0);
  termios saved;
  if (terminal >= 0 && tcgetattr(terminal, &saved) != 0) {
    ::close(terminal);
    terminal = -1;
  }
  if (terminal >= 0) {
    termios raw = saved;
    raw.c_lflag &= ~(ICANON | ECHO);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    tcsetattr(terminal, TCSANOW, &raw);
  }
  int c = std::cin.get();
  if (terminal >= 0) {
    tcsetattr(terminal, TCSANOW, &saved);
    ::close(terminal);
  }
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

bool i4_stdin_eof() {
  return std::cin.eof();
}

bool i4_stdin_failed() {
  return std::cin.fail();
}
