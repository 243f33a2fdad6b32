#pragma once
// What the two kinds of file written under a temporary name and renamed into place share (a whole
// file that replaces another, a copy across file systems): unguessable names, the names this
// process is writing now, and the sync of the directory that makes a rename last.
#include <mutex>
#include <set>
#include <string>

// The directory part of a path: "." without one, "/" for a file at the root.
std::string i4_directory_of(const std::string& path);

// Syncs the directory a path lies in, so that a rename there survives a power loss. Some file
// systems refuse to sync a directory; the rename has happened either way.
void i4_sync_directory_of(const std::string& path);

// The marker, then twelve lower-case hexadecimal digits that another process or a planted file
// cannot guess ahead of time.
constexpr int kI4RandomDigits = 12;
std::string i4_random_name(const char* marker);

// File names (without their directory) that this process is writing under a temporary name, so
// that the removal of what killed writers left never takes one of them. Any thread.
class i4_live_names {
 public:
  void mark(const std::string& name, bool live);
  bool contains(const std::string& name) const;

 private:
  mutable std::mutex mutex_;
  std::set<std::string> names_;
};
