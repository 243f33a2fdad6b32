/*
 * Helpers shared by files written under temporary names: the directory part of a path, a directory
 * sync, random name suffixes and a locked set of names in use.
 */
#include "v4oru/file/temporary_names.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <random>

// "a/b/c" gives "a/b", "c" gives "." and "/c" gives "/".
std::string i4_directory_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

void i4_sync_directory_of(const std::string& path) {
  int fd = ::open(i4_directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A directory that cannot be opened is skipped without notice, and fsync's result is ignored.
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

std::string i4_random_name(const char* marker) {
  static std::atomic<uint64_t> counter{0};
  // Each thread has its own generator, seeded from random_device mixed with the process id.
  static thread_local std::mt19937_64 generator{std::random_device{}() ^
                                                static_cast<uint64_t>(::getpid())};
  uint64_t value = generator() ^ (counter.fetch_add(1) << 48);
  char digits[kI4RandomDigits + 1];
  // Only the low 48 bits are printed, zero-padded, as exactly twelve lower-case hex digits.
  std::snprintf(digits, sizeof digits, "%0*llx", kI4RandomDigits,
                static_cast<unsigned long long>(value & 0xFFFFFFFFFFFFull));
  return std::string(marker) + digits;
}

void i4_live_names::mark(const std::string& name, bool live) {
  // Marking a name twice or unmarking an absent one has no effect.
  std::lock_guard<std::mutex> hold(mutex_);
  if (live)
    names_.insert(name);
  else
    names_.erase(name);
}

bool i4_live_names::contains(const std::string& name) const {
  std::lock_guard<std::mutex> hold(mutex_);
  return names_.count(name) != 0;
}
