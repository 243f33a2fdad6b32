#include "core/CommandArgs.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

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

int leadingInt(const char* word) {
  if (word == nullptr) return 0;
  long value = std::strtol(word, nullptr, 10);
  return static_cast<int>(std::clamp<long>(value, INT_MIN, INT_MAX));
}
