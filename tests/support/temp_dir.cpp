/*
 * Disk fixtures for tests: a private directory made by mkdtemp and removed recursively, a scoped
 * lowering of the file-size limit, whole-file read and write helpers, and a polling wait.
 */
#include "support/temp_dir.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testsupport {

TempDir::TempDir(const std::string& base) {
  std::string root = base;
  if (root.empty()) {
    const char* env = getenv("TMPDIR");
    // An empty base falls back to TMPDIR when it is set and non-empty, else /tmp.
    root = env && *env ? env : "/tmp";
  }
  std::string pattern = root + "/quorvex-test-XXXXXX";
  // mkdtemp rewrites the six X characters in place in the string's buffer, so pattern holds the
  // created path afterwards.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed under " + root);
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload keeps the destructor from throwing; a failed removal is ignored.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::file(const std::string& name) const {
  return path_ + "/" + name;
}

FileSizeLimit::FileSizeLimit(long bytes) {
  struct rlimit limit;
  getrlimit(RLIMIT_FSIZE, &limit);
  soft_ = static_cast<long>(limit.rlim_cur);
  // SIGXFSZ is ignored before the limit drops, so a write past the limit fails instead of ending
  // the process; only the soft limit changes.
  previousHandler_ = signal(SIGXFSZ, SIG_IGN);
  limit.rlim_cur = static_cast<rlim_t>(bytes);
  if (setrlimit(RLIMIT_FSIZE, &limit) != 0) throw std::runtime_error("setrlimit failed");
}

FileSizeLimit::~FileSizeLimit() {
  struct rlimit limit;
  getrlimit(RLIMIT_FSIZE, &limit);
  limit.rlim_cur = static_cast<rlim_t>(soft_);
  setrlimit(RLIMIT_FSIZE, &limit);
  signal(SIGXFSZ, previousHandler_);
}

bool writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

bool writeSparseFile(const std::string& path, uint64_t size) {
  // Creates an empty file, then truncate extends it to size without writing data.
  return writeFile(path, "") && truncate(path.c_str(), static_cast<off_t>(size)) == 0;
}

bool readFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  *out = ss.str();
  return true;
}

bool fileHolds(const std::string& path, const std::string& bytes) {
  std::string got;
  return readFile(path, &got) && got == bytes;
}

bool waitFor(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!predicate()) {
    // The predicate gets one last check at the deadline, so a condition met during the final 5 ms
    // sleep still counts.
    if (std::chrono::steady_clock::now() >= deadline) return predicate();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace testsupport
