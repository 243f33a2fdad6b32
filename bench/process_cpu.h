#pragma once
// Processor time another process of the benchmark (a client binary) has used.
#include <dirent.h>
#include <sys/types.h>

#include <fstream>
#include <string>

// Seconds every thread of the process has run so far, from the scheduler's own count in
// nanoseconds (finer than the clock ticks of /proc/<pid>/stat); 0 when unreadable.
inline double processCpuSeconds(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (dir == nullptr) return 0;
  unsigned long long total = 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream in(tasks + "/" + entry->d_name + "/schedstat");
    unsigned long long ns = 0;
    if (in >> ns) total += ns;
  }
  closedir(dir);
  return static_cast<double>(total) / 1e9;
}
