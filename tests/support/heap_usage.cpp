/*
 * Measures how many bytes the process holds on its heap right now, and reads another process's
 * resident size from procfs. Which heap count is used is chosen at compile time: the sanitizer
 * runtime's own count when a sanitizer is built in, glibc's mallinfo2 otherwise.
 */
#include "support/heap_usage.h"

#include <malloc.h>

#include <fstream>
#include <sstream>
#include <string>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC marks sanitizer builds with these macros, while Clang reports them through __has_feature.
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
  // Both counts are needed because glibc serves large blocks by mmap: uordblks covers arena chunks
  // in use and hblkhd covers mmapped blocks.
  return info.uordblks + info.hblkhd;
#endif
}

size_t residentBytes(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) != 0) continue;
    std::istringstream fields(line.substr(6));
    size_t kb = 0;
    fields >> kb;
    // VmRSS is given in kB, so a line "VmRSS:   2048 kB" yields 2097152.
    return kb * 1024;
  }
  return 0;
}

}  // namespace testsupport
