/*
 * Converts between text and numbers. hexDigitValue feeds urlDecode, which rewrites its buffer in
 * place. parseSizeText and formatSize turn size text with a K, M or G suffix into a value and
 * back, using binary multiples.
 */
#include "foundation/TextUtil.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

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
  // Pluses become blanks before any escape is read, so an escaped plus (%2B) stays a plus.
  for (char* p = text; *p != '\0'; ++p)
    if (*p == '+') *p = ' ';
  char* out = text;
  const char* in = text;
  while (*in != '\0') {
    if (*in == '%') {
      int high = hexDigitValue(in[1]);
      // The second digit is read only after the first is valid, so a '%' at the very end never
      // reads past the terminator.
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
  // Only the decimal form counts: the C library's conversion would also take hexadecimal numbers,
  // "inf" and "nan".
  char number[64];
  size_t n = 0;
  const char* p = text;
  while (*p == ' ' || *p == '\t') ++p;
  // Copies at most 63 characters of the leading number, so " 1.5k" gives 1.5, then 1536 after
  // scaling.
  while (n + 1 < sizeof number && *p != '\0' && std::strchr("0123456789+-.eE", *p) != nullptr)
    number[n++] = *p++;
  number[n] = '\0';
  double value = std::atof(number);
  if (containsEither(text, 'g', 'G'))
    value *= 1073741824.0;
  else if (containsEither(text, 'm', 'M'))
    value *= 1048576.0;
  else if (containsEither(text, 'k', 'K'))
    value *= 1024.0;
  // A figure beyond the float's range has no float value; it counts as no number.
  if (!(std::fabs(value) <= std::numeric_limits<float>::max())) return 0;
  return static_cast<float>(value);
}

i4_string formatSize(int64_t value) {
  char text[64];
  // The thresholds are decimal but the divisors binary: 1500000 is above 1000000 and prints as
  // "1.43M".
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
