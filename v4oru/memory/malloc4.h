#pragma once
// Allocation through the platform's allocator; an exhausted allocation reports "out of memory"
// through the error reporter (which throws i4_err), so these never return null to the caller
// except i4_realloc with n = 0.
#include <cstddef>

void* i4_malloc(size_t n);
void* i4_realloc(void* pointer, size_t n);
void i4_free(void* pointer);

// Compare n bytes, each as a signed 8-bit number: -1, 0 or 1.
int i4_memcmp(const void* a, const void* b, size_t n);
// The same after mapping both bytes with i4_toupper.
int i4_memicmp(const void* a, const void* b, size_t n);
// 'a'..'z' become 'A'..'Z'; every other value is returned unchanged.
int i4_toupper(int c);
