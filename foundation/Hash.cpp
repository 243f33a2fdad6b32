/*
 * Implements the 16-byte value helpers on raw byte pointers. Comparison and copying use memcmp and
 * memmove, and the array key is hashable. The stream and hexadecimal readers write the target only
 * once all 16 bytes are good. Bit access is in most-significant-first order, and the distance is
 * built on it.
 */
#include "foundation/Hash.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string_view>

#include "foundation/TextUtil.h"
#include "v4oru/file/file.h"

void hashClear(uint8_t* h) {
  std::memset(h, 0, kHashLength);
}

bool hashIsZero(const uint8_t* h) {
  for (int i = 0; i < kHashLength; ++i)
    if (h[i] != 0) return false;
  return true;
}

bool hashEqual(const uint8_t* a, const uint8_t* b) {
  return std::memcmp(a, b, kHashLength) == 0;
}

void hashCopy(uint8_t* destination, const uint8_t* source) {
  std::memmove(destination, source, kHashLength);
}

HashKey hashKey(const uint8_t* h) {
  HashKey key;
  std::memcpy(key.data(), h, kHashLength);
  return key;
}

size_t HashKeyHasher::operator()(const HashKey& key) const noexcept {
  // Hashes the 16 bytes as a string of chars, so equal keys always give equal hashes.
  return std::hash<std::string_view>{}(
      std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
}

void hashRandom(uint8_t* h) {
  for (int i = 0; i < kHashLength; ++i) h[i] = static_cast<uint8_t>(std::rand());
}

void hashWrite(const uint8_t* h, i4_file* stream) {
  stream->write(h, kHashLength);
}

bool hashRead(uint8_t* h, i4_file* stream) {
  uint8_t bytes[kHashLength];
  int got = 0;
  // A read may deliver fewer bytes than asked, so the loop asks again for the rest; a zero or
  // negative count ends it with false before h is touched.
  while (got < kHashLength) {
    int n = stream->read(bytes + got, kHashLength - got);
    if (n <= 0) return false;
    got += n;
  }
  hashCopy(h, bytes);
  return true;
}

i4_string hashToHex(const uint8_t* h) {
  static const char kDigits[] = "0123456789abcdef";
  char text[2 * kHashLength + 1];
  for (int i = 0; i < kHashLength; ++i) {
    text[2 * i] = kDigits[h[i] >> 4];
    text[2 * i + 1] = kDigits[h[i] & 0x0F];
  }
  text[2 * kHashLength] = '\0';
  return i4_string(text);
}

bool hashFromHex(uint8_t* h, const char* text) {
  if (text == nullptr || std::strlen(text) != 2 * kHashLength) return false;
  uint8_t bytes[kHashLength];
  for (int i = 0; i < kHashLength; ++i) {
    int high = hexDigitValue(text[2 * i]);
    int low = hexDigitValue(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    bytes[i] = static_cast<uint8_t>(high << 4 | low);
  }
  hashCopy(h, bytes);
  return true;
}

void hashSetBit(uint8_t* h, unsigned i, bool value) {
  if (i >= 128) return;
  // For i = 10 the byte is 1 and the mask is 0x80 >> 2 = 0x20.
  uint8_t mask = static_cast<uint8_t>(0x80 >> (i % 8));
  if (value)
    h[i / 8] |= mask;
  else
    h[i / 8] &= static_cast<uint8_t>(~mask);
}

bool hashGetBit(const uint8_t* h, unsigned i) {
  if (i >= 128) return false;
  return (h[i / 8] & (0x80 >> (i % 8))) != 0;
}

void hashBitsToText(const uint8_t* h, char* buffer, int len) {
  if (buffer == nullptr || len <= 0) return;
  int n = len - 1 < 128 ? len - 1 : 128;
  for (int i = 0; i < n; ++i) buffer[i] = hashGetBit(h, static_cast<unsigned>(i)) ? '1' : '0';
  buffer[n] = '\0';
}

double hashDistance(const uint8_t* a, const uint8_t* b) {
  double sum = 0;
  for (unsigned i = 0; i < 128; ++i) {
    bool differ = ((a[i / 8] ^ b[i / 8]) & (0x80 >> (i % 8))) != 0;
    // Bit i weighs 2^(126 - i), half its weight 2^(127 - i) in the big-endian number. Values that
    // differ only in bit 0 are 2^126 apart; values that differ only in bit 127 are 0.5 apart.
    if (differ) sum += std::ldexp(1.0, 126 - static_cast<int>(i));
  }
  return sum;
}
