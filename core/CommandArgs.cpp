/*
 * Splits and reads typed command lines: words at the shared separator set, the raw rest of a line,
 * a path with a leading "~" resolved, and numbers checked before use. The reading functions write
 * their out value only when they succeed.
 */
#include "core/CommandArgs.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "v4oru/file/file_system.h"

std::vector<std::string> splitCommandLine(const char* line) {
  std::vector<std::string> words;
  if (!line) return words;
  const char* p = line;
  while (*p) {
    p += std::strspn(p, kCommandSeparators);
    if (!*p) break;
    size_t n = std::strcspn(p, kCommandSeparators);
    words.emplace_back(p, n);
    p += n;
  }
  return words;
}

bool restOfLine(const char* line, std::string* out) {
  if (!line) return false;
  const char* p = line + std::strspn(line, kCommandSeparators);
  p += std::strcspn(p, kCommandSeparators);
  // The pre-increment steps over exactly one separator, so any further ones stay in the argument:
  // "cd  x" gives " x", while "cd" or "cd " gives false.
  if (*p == '\0' || *++p == '\0') return false;
  *out = p;
  return true;
}

TypedPath expandHome(std::string* argument, std::string* path) {
  // An all-blank text gives npos here, and the erase empties it, so the result is none.
  argument->erase(0, argument->find_first_not_of(" \t"));
  const std::string& typed = *argument;
  if (typed.empty()) return TypedPath::none;
  if (typed[0] != '~') {
    *path = typed;
    return TypedPath::given;
  }
  if (typed.size() > 1 && typed[1] != '/') return TypedPath::otherUsersHome;
  i4_string found;
  if (!i4_home_directory(found) || found.c_str() == nullptr) return TypedPath::noHome;
  std::string home = found.c_str();
  // "~/x" under a home of "/" or "/home/u/" is "/x" or "/home/u/x", not a path with "//".
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  if (typed.size() == 1)
    *path = home;
  else
    *path = (home == "/" ? std::string() : home) + typed.substr(1);
  return TypedPath::given;
}

int leadingInt(const char* word) {
  if (word == nullptr) return 0;
  long value = std::strtol(word, nullptr, 10);
  // strtol saturates at LONG_MIN or LONG_MAX on overflow and the clamp holds that to an int, so
  // "99999999999" gives INT_MAX where long is 64-bit.
  return static_cast<int>(std::clamp<long>(value, INT_MIN, INT_MAX));
}

bool wholeInt(const std::string& word, int* out) {
  // Without this an empty word would pass, as strtol would consume nothing and leave *end at the
  // terminator.
  if (word.empty()) return false;
  errno = 0;
  char* end = nullptr;
  long value = std::strtol(word.c_str(), &end, 10);
  // errno is cleared first so an older ERANGE isn't read; *end catches trailing text such as
  // "12x".
  if (errno == ERANGE || *end != '\0' || value < INT_MIN || value > INT_MAX) return false;
  *out = static_cast<int>(value);
  return true;
}

int numberArg(const std::string& word) {
  int value = 0;
  return wholeInt(word, &value) ? value : 0;
}

bool decimalNumber(const std::string& word, double* out) {
  size_t i = 0;
  if (i < word.size() && (word[i] == '+' || word[i] == '-')) ++i;
  size_t digits = 0;
  bool point = false;
  for (; i < word.size(); ++i) {
    if (word[i] >= '0' && word[i] <= '9') {
      ++digits;
    } else if (word[i] == '.' && !point) {
      point = true;
    } else {
      return false;
    }
  }
  // Rejects "", "+" and ".", which hold no digit; strtod then reads the already checked word.
  if (digits == 0) return false;
  *out = std::strtod(word.c_str(), nullptr);
  return true;
}
