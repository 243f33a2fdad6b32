#pragma once
// A fresh directory under the system's temporary area, removed with everything in it when the
// fixture goes out of scope. Tests that touch the disk work only inside one of these.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace testsupport {

class TempDir {
 public:
  explicit TempDir(const std::string& base = "");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string file(const std::string& name) const;

 private:
  std::string path_;
};

// Writes bytes to a file (replacing it); returns false on any failure.
bool writeFile(const std::string& path, const std::string& bytes);
// A file of that many bytes, all holes: no block is written, so sizes past 4 GiB cost nothing.
bool writeSparseFile(const std::string& path, uint64_t size);
// Reads a whole file; returns false when it cannot be opened.
bool readFile(const std::string& path, std::string* out);
// Whether the file can be read and holds exactly these bytes.
bool fileHolds(const std::string& path, const std::string& bytes);

// While alive, the process cannot write files beyond the given size: such a write fails (EFBIG)
// instead of raising SIGXFSZ. Makes a save fail for real, even for root, whose permissions a
// read-only directory would not stop.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(long bytes);
  ~FileSizeLimit();
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  long soft_;
  void (*previousHandler_)(int);
};

// Polls the predicate every few milliseconds until it holds or the time-out passes.
bool waitFor(const std::function<bool()>& predicate,
             std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

}  // namespace testsupport
