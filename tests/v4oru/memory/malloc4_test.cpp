/*
 * Checks the allocator wrappers. Byte compares treat bytes as signed chars and return exactly -1,
 * 0 or 1. Realloc is tested on null and on a live block. Exhaustion must raise i4_err with a
 * location that i4_get_error_location reports.
 */
#include "v4oru/memory/malloc4.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "v4oru/error/error.h"

// Huge requests must come back as null from the allocator, not abort the sanitizer build.
extern "C" const char* __asan_default_options() {
  return "allocator_may_return_null=1";
}
extern "C" const char* __tsan_default_options() {
  return "allocator_may_return_null=1";
}

namespace {

TEST(Memory, CompareTreatsBytesAsSigned) {
  // As signed values 0x80 is -128 and 0xff is -1, so 0x80 < 0x01 and 0x7f > 0xff. 'a' (97) > 'A'
  // (65) gives 1 for memcmp. memicmp folds only ASCII letters, so 0xe9 and 0xc9 compare as -23 >
  // -55.
  struct Case {
    const char* name;
    const char* a;
    const char* b;
    size_t n;
    int memcmp_result;
    int memicmp_result;
  } cases[] = {
      {"0x80 is negative", "\x80", "\x01", 1, -1, -1},
      {"0x7f is the largest", "\x7f", "\xff", 1, 1, 1},
      {"first difference decides", "ab\x01", "ab\x02", 3, -1, -1},
      {"case differs", "abc", "ABC", 3, 1, 0},
      {"only ascii letters fold", "\xe9", "\xc9", 1, 1, 1},
      {"n = 0", "a", "b", 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(i4_memcmp(c.a, c.b, c.n), c.memcmp_result);
    EXPECT_EQ(i4_memicmp(c.a, c.b, c.n), c.memicmp_result);
  }
}

TEST(Memory, ReallocOfNullAllocatesAndKeepsContents) {
  char* p = static_cast<char*>(i4_realloc(nullptr, 4));
  ASSERT_NE(p, nullptr);
  std::memcpy(p, "abc", 4);
  p = static_cast<char*>(i4_realloc(p, 4096));
  EXPECT_STREQ(p, "abc");
  i4_free(p);
  // A zero-size request still yields a non-null block.
  void* empty = i4_malloc(0);
  EXPECT_NE(empty, nullptr);
  i4_free(empty);
}

TEST(Memory, ExhaustedAllocationRaisesOutOfMemory) {
  // volatile keeps the compiler from treating the impossible size as a constant.
  volatile size_t huge = SIZE_MAX / 2;
  struct Case {
    const char* name;
    int line;
    void (*call)(size_t);
  } cases[] = {
      {"malloc", 16, [](size_t n) { i4_free(i4_malloc(n)); }},
      {"realloc", 28,
       [](size_t n) {
         void* p = i4_malloc(8);
         try {
           p = i4_realloc(p, n);
         } catch (...) {
           i4_free(p);  // the old block stays valid after a failed grow
           throw;
         }
         i4_free(p);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.call(huge);
      ADD_FAILURE() << "no error raised";
    } catch (const i4_err& e) {
      EXPECT_STREQ(e.message(), "out of memory");
    }
    // The expected line differs per call, so each failing call must record its own location in the
    // allocator source.
    const char* file = nullptr;
    int line = 0;
    i4_get_error_location(&file, &line);
    EXPECT_STREQ(file, "../../v4oru/memory/malloc4");
    EXPECT_EQ(line, c.line);
  }
}

}  // namespace
