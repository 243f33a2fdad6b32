/*
 * Wrappers around the C allocator that report exhaustion through i4_error_at instead of returning
 * null, plus ASCII upper-casing and byte comparisons.
 */
#include "v4oru/memory/malloc4.h"

#include <cstdlib>

#include "v4oru/error/error.h"

void* i4_malloc(size_t n) {
  // malloc(0) may return null; a one-byte block keeps "never null" true.
  void* p = std::malloc(n ? n : 1);
  if (!p) i4_error_at("../../v4oru/memory/malloc4", 16)("out of memory");
  return p;
}

void* i4_realloc(void* pointer, size_t n) {
  // A null pointer is treated as a fresh allocation, so it too never returns null.
  if (!pointer) return i4_malloc(n);
  void* p = std::realloc(pointer, n);
  // A zero size may legitimately come back null and is not reported.
  if (!p && n != 0) i4_error_at("../../v4oru/memory/malloc4", 28)("out of memory");
  return p;
}

void i4_free(void* pointer) {
  std::free(pointer);
}

int i4_toupper(int c) {
  // Only 'a' to 'z' change; every other value, negative ones included, is returned as it is.
  return (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c;
}

int i4_memcmp(const void* a, const void* b, size_t n) {
  // Bytes are compared as signed values, so 0xFF counts as below 0x01 and the result is -1.
  const signed char* x = static_cast<const signed char*>(a);
  const signed char* y = static_cast<const signed char*>(b);
  for (size_t i = 0; i < n; ++i) {
    if (x[i] < y[i]) return -1;
    if (x[i] > y[i]) return 1;
  }
  return 0;
}

int i4_memicmp(const void* a, const void* b, size_t n) {
  const signed char* x = static_cast<const signed char*>(a);
  const signed char* y = static_cast<const signed char*>(b);
  for (size_t i = 0; i < n; ++i) {
    // Upper-casing both bytes makes 'a' and 'A' compare equal; bytes above 0x7F are compared
    // unchanged.
    int p = i4_toupper(x[i]);
    int q = i4_toupper(y[i]);
    if (p < q) return -1;
    if (p > q) return 1;
  }
  return 0;
}
