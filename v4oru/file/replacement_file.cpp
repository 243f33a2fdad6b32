/*
 * Writes a replacement under a fresh name beside its target and swaps it in with one rename. open
 * creates the file exclusively as the target's path plus ".tmp-" and twelve random digits, and
 * records its bare name in a set shared by the whole process. write keeps going until every byte
 * is out. commit syncs, closes, renames and then syncs the directory. abandon closes and deletes
 * an uncommitted file; it runs on destruction and at the start of each open. temporary_target and
 * in_use let a cleanup find leftovers while passing over files that are still being written.
 */
#include "v4oru/file/replacement_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "v4oru/file/temporary_names.h"

namespace {

// Unique names tried before giving up: each try fails only when the name is taken already.
constexpr int kMaxNameTries = 64;
// A temporary file's name: the target's, then the marker and kSuffixDigits hexadecimal digits.
constexpr char kTempMarker[] = ".tmp-";
// sizeof counts the terminator, so this is 5, and the full suffix is 5 + 12 = 17 characters.
constexpr size_t kTempMarkerLength = sizeof kTempMarker - 1;
constexpr int kSuffixDigits = kI4RandomDigits;
constexpr mode_t kPlainMode = 0666;
constexpr mode_t kSecretMode = 0600;

// The file names of the temporary files this process is writing. Never destroyed: a save on
// another thread may end while the process exits.
i4_live_names& liveNames() {
  // Allocated on the heap and never deleted, so no exit-time destructor runs.
  static auto* names = new i4_live_names;
  return *names;
}

// The live set is keyed on the bare name: "/d/cfg.tmp-0123456789ab" gives "cfg.tmp-0123456789ab",
// and a path without a slash is returned whole.
std::string nameOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

void markLive(const std::string& path, bool live) {
  liveNames().mark(nameOf(path), live);
}

}  // namespace

bool i4_replacement_file::in_use(const std::string& name) {
  return liveNames().contains(name);
}

bool i4_replacement_file::temporary_target(const std::string& name, std::string* target) {
  const size_t suffix = kTempMarkerLength + kSuffixDigits;
  // Using <= rather than < requires at least one character before the marker, so the target is
  // never empty.
  if (name.size() <= suffix) return false;
  // With "cfg.tmp-0123456789ab" (20 characters) the marker starts at 3 and the target is "cfg";
  // upper-case digits fail the check below.
  const size_t marker = name.size() - suffix;
  if (name.compare(marker, kTempMarkerLength, kTempMarker) != 0) return false;
  for (size_t i = marker + kTempMarkerLength; i < name.size(); ++i) {
    const char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  if (target != nullptr) *target = name.substr(0, marker);
  return true;
}

i4_replacement_file::~i4_replacement_file() {
  abandon();
}

bool i4_replacement_file::open(const char* target, i4_file_secrecy secrecy) {
  // Reopening first discards any earlier uncommitted temporary file.
  abandon();
  if (target == nullptr || *target == '\0') return false;
  target_ = target;
  struct stat existing;
  // stat follows links, so a link to a regular file also hands its mode to the new file.
  bool keepMode = ::stat(target, &existing) == 0 && S_ISREG(existing.st_mode);
  mode_t mode = secrecy == i4_file_secrecy::secret ? kSecretMode : kPlainMode;
  for (int i = 0; i < kMaxNameTries; ++i) {
    std::string name = target_ + i4_random_name(kTempMarker);
    int fd;
    do {
      fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      // Only a name that is already taken is worth another try with new digits; any other error
      // ends open.
      if (errno == EEXIST) continue;
      return false;
    }
    fd_ = fd;
    temp_ = name;
    // The name is marked before fchmod so that abandon's unmarking has something to remove.
    markLive(temp_, true);
    // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the type
    // bits; fchmod is not reduced by the umask.
    if (keepMode && ::fchmod(fd_, existing.st_mode & 07777) != 0) {
      abandon();
      return false;
    }
    return true;
  }
  return false;
}

bool i4_replacement_file::write(const void* data, size_t n) {
  if (fd_ < 0) return false;
  const auto* p = static_cast<const unsigned char*>(data);
  while (n > 0) {
    ssize_t w = ::write(fd_, p, n);
    if (w < 0 && errno == EINTR) continue;
    // A zero-byte write also counts as failure, so the loop cannot spin forever.
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool i4_replacement_file::commit() {
  if (fd_ < 0) return false;
  bool ok = ::fsync(fd_) == 0;
  // close always runs, even after a failed fsync; ok stays false if either one failed.
  ok = ::close(fd_) == 0 && ok;
  fd_ = -1;
  if (ok) ok = ::rename(temp_.c_str(), target_.c_str()) == 0;
  if (!ok) ::unlink(temp_.c_str());
  // The name leaves the live set on both success and failure; after this, abandon and the
  // destructor have nothing to do.
  markLive(temp_, false);
  temp_.clear();
  if (!ok) return false;
  // Reached only after a successful rename.
  i4_sync_directory_of(target_);
  return true;
}

void i4_replacement_file::abandon() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (!temp_.empty()) {
    ::unlink(temp_.c_str());
    markLive(temp_, false);
    temp_.clear();
  }
}
