#include "foundation/TextUtil.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

namespace {
bool containsEither(const char* text, char lower, char upper) {
  return std::strchr(text, lower) != nullptr || std::strchr(text, upper) != nullptr;
}
}  // namespace

void urlDecode(char* text) {
  if (text == nullptr) return;
  for (char* p = text; *p != '\0'; ++p)
    if (*p == '+') *p = ' ';
  char* out = text;
  const char* in = text;
  while (*in != '\0') {
    if (*in == '%') {
      int high = hexDigitValue(in[1]);
      int low = high >= 0 ? hexDigitValue(in[2]) : -1;
      if (high >= 0 && low >= 0) {
        char decoded = static_cast<char>(high << 4 | low);
        if (decoded == '\0') break;
        *out++ = decoded;
        in += 3;
        continue;
      }
    }
    *out++ = *in++;
  }
  *out = '\0';
}

float parseSizeText(const char* text) {
  if (text == nullptr) return 0;
  double value = std::atof(text);
  if (containsEither(text, 'g', 'G')) return static_cast<float>(value * 1073741824.0);
  if (containsEither(text, 'm', 'M')) return static_cast<float>(value * 1048576.0);
  if (containsEither(text, 'k', 'K')) return static_cast<float>(value * 1024.0);
  return static_cast<float>(value);
}

i4_string formatSize(int64_t value) {
  char text[64];
  if (value > 1000000000)
    std::snprintf(text, sizeof text, "%.2fG", static_cast<double>(value) / 1073741824.0);
  else if (value > 1000000)
    std::snprintf(text, sizeof text, "%.2fM", static_cast<double>(value) / 1048576.0);
  else if (value > 1000)
    std::snprintf(text, sizeof text, "%.2fK", static_cast<double>(value) / 1024.0);
  else
    std::snprintf(text, sizeof text, "%d", static_cast<int32_t>(static_cast<uint32_t>(value)));
  return i4_string(text);
}
