/*
 * Converts addresses between the four-byte value and dotted text. The lenient reader keeps the low
 * 8 bits of each number; the strict one accepts only four plain numbers of 0 to 255.
 */
#include "foundation/IpAddress.h"

#include <cstdio>
#include <cstring>

#include "v4oru/string/string.h"

namespace {

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// One decimal number as the C library's "%d" scan takes it; only its low 8 bits are kept, so the
// digits are accumulated modulo 256 and an over-long number cannot overflow.
bool readNumber(const char*& p, uint8_t& out) {
  while (isBlank(*p)) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') {
    negative = *p == '-';
    ++p;
  }
  if (*p < '0' || *p > '9') return false;
  uint32_t value = 0;
  while (*p >= '0' && *p <= '9') {
    // "300" runs 3, 30, then 300 & 0xFF = 44; a negative number wraps, so "-1" gives 255.
    value = (value * 10 + static_cast<uint32_t>(*p - '0')) & 0xFF;
    ++p;
  }
  if (negative) value = (0x100 - value) & 0xFF;
  out = static_cast<uint8_t>(value);
  return true;
}

}  // namespace

char* ipToBuffer(uint32_t ip, char* buffer) {
  uint8_t b[4];
  // The bytes are taken in memory order, whatever the machine's byte order.
  std::memcpy(b, &ip, 4);
  std::snprintf(buffer, kIpTextSize, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return buffer;
}

uint32_t networkOf(uint32_t ip) {
  uint8_t bytes[4];
  std::memcpy(bytes, &ip, sizeof bytes);
  bytes[3] = 0;
  uint32_t network;
  std::memcpy(&network, bytes, sizeof network);
  return network;
}

const char* ipToString(uint32_t ip, i4_string& text) {
  char buffer[kIpTextSize];
  text = ipToBuffer(ip, buffer);
  return text.c_str();
}

uint32_t ipFromString(const char* text) {
  if (text == nullptr) return 0;
  const char* p = text;
  uint8_t b[4];
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      // Numbers must be joined by exactly one dot, with nothing between.
      if (*p != '.') return 0;
      ++p;
    }
    if (!readNumber(p, b[i])) return 0;
  }
  uint32_t ip;
  std::memcpy(&ip, b, 4);
  return ip;
}

bool dottedQuad(const char* text, uint32_t* ip) {
  if (text == nullptr) return false;
  const char* p = text;
  uint8_t b[4];
  for (int i = 0; i < 4; ++i) {
    if (i > 0 && *p++ != '.') return false;
    unsigned value = 0;
    int digits = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
      // More than three digits, even "0001", is refused.
      if (++digits > 3) return false;
      value = value * 10 + static_cast<unsigned>(*p - '0');
    }
    // "256" passes the digit count but fails here.
    if (digits == 0 || value > 255) return false;
    b[i] = static_cast<uint8_t>(value);
  }
  if (*p != '\0') return false;
  std::memcpy(ip, b, 4);
  return true;
}
