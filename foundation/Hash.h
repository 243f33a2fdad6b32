#pragma once
// Operations on the 16-byte values that identify files (an MD4 file hash) and users (a user
// hash): 16 raw bytes, compared, copied and written as they are.
#include <array>
#include <cstddef>
#include <cstdint>

#include "v4oru/string/string.h"

class i4_file;

constexpr int kHashLength = 16;

// A 16-byte value as the key of a standard container (a set of file hashes looked up per file).
using HashKey = std::array<uint8_t, kHashLength>;
HashKey hashKey(const uint8_t* h);
struct HashKeyHasher {
  size_t operator()(const HashKey& key) const noexcept;
};

void hashClear(uint8_t* h);
bool hashIsZero(const uint8_t* h);
bool hashEqual(const uint8_t* a, const uint8_t* b);
void hashCopy(uint8_t* destination, const uint8_t* source);
// Each byte is the low byte of one number of the C library's generator (seeded elsewhere).
void hashRandom(uint8_t* h);

void hashWrite(const uint8_t* h, i4_file* stream);
// Reads 16 bytes; false (h unchanged) when the stream delivers fewer.
bool hashRead(uint8_t* h, i4_file* stream);

// 32 lower-case hexadecimal digits, two per byte in byte order.
i4_string hashToHex(const uint8_t* h);
// Accepts exactly 32 hexadecimal digits (either case); anything else gives false and leaves h
// unchanged.
bool hashFromHex(uint8_t* h, const char* text);

// Bits in most-significant-first order: bit i is 0x80 >> (i % 8) of byte i / 8.
void hashSetBit(uint8_t* h, unsigned i, bool value);  // nothing for i >= 128
bool hashGetBit(const uint8_t* h, unsigned i);        // false for i >= 128
// Writes min(len - 1, 128) characters '1'/'0' and a terminator; buffer holds len bytes.
void hashBitsToText(const uint8_t* h, char* buffer, int len);
// The XOR of the two values read as a big-endian 128-bit number, divided by 2.
double hashDistance(const uint8_t* a, const uint8_t* b);
