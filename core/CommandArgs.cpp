#include "core/CommandArgs.h"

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
