#include "support/heap_usage.h"

#include <malloc.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUORVEX_SANITIZER_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QUORVEX_SANITIZER_HEAP 1
#endif
#endif

#ifdef QUORVEX_SANITIZER_HEAP
// Exported by the address and thread sanitizer runtimes, whose allocator mallinfo2 does not see.
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif

namespace testsupport {

size_t liveHeapBytes() {
#ifdef QUORVEX_SANITIZER_HEAP
  return __sanitizer_get_current_allocated_bytes();
#else
  struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

}  // namespace testsupport
