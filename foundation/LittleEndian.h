#pragma once
// Fixed-width little-endian stores into a byte buffer, whatever the machine's own order: the wire
// and the disk forms are little-endian.
#include <cstdint>

inline void storeLE32(uint8_t* at, uint32_t value) {
  at[0] = static_cast<uint8_t>(value);
  at[1] = static_cast<uint8_t>(value >> 8);
  at[2] = static_cast<uint8_t>(value >> 16);
  at[3] = static_cast<uint8_t>(value >> 24);
}
