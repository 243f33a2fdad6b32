#include "v4oru/file/file_system.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "v4oru/file/temporary_names.h"

char i4_path_separator = '/';

i4_file_open_hook i4_file_opener = nullptr;
i4_file_open_hook i4_file_open_fallback = nullptr;
i4_move_step_hook i4_move_copied = nullptr;

namespace {

// Room reserved up front in each array of a listing.
constexpr size_t kListingReserve = 256;
// Chunk of the copy that moves a file across file systems.
constexpr int kMoveChunk = 40960;
// Buffers of getcwd and realpath.
constexpr int kPathBuffer = 4096;
// Files the client creates hold data, much of it from peers: never executable (less the umask).
constexpr mode_t kNewFileMode = 0666;

// Native form of a name for the system calls; false when it is longer than the system allows.
bool nativeName(const char* name, std::string* native) {
  size_t n = strlen(name);
  native->assign(n + 1, '\0');
  i4_native_path(name, native->data(), static_cast<int>(n + 1));
  native->resize(strlen(native->c_str()));
  return native->size() < PATH_MAX;
}

bool isSeparator(char c) {
  return c == '/' || c == '\\';
}

void fillStatus(const struct stat& st, i4_file_status* status) {
  status->modified = static_cast<int32_t>(st.st_mtime);
  status->accessed = static_cast<int32_t>(st.st_atime);
  status->changed = static_cast<int32_t>(st.st_ctime);
  status->directory = S_ISDIR(st.st_mode) ? 1 : 0;
  status->size = static_cast<uint64_t>(st.st_size);
}

// Opened without blocking (a FIFO without a writer would wait for ever), then checked to be a
// regular file, then put back to blocking reads.
int openRegularFd(const char* native, int extraFlags = 0) {
  int fd;
  do {
    fd = open(native, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | extraFlags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  struct stat st;
  int fl = fcntl(fd, F_GETFL);
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || fl < 0 ||
      fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

i4_file* openRegular(const char* native, int extraFlags) {
  int fd = openRegularFd(native, extraFlags);
  return fd < 0 ? nullptr : new i4_unix_file_class(fd);
}

}  // namespace

i4_dir_list::i4_dir_list() {
  files.reserve(kListingReserve);
  dirs.reserve(kListingReserve);
  file_status.reserve(kListingReserve);
}

char* i4_native_path(const char* path, char* buffer, int size) {
  if (!buffer || size < 1) return buffer;
  int out = 0;
  int in = 0;
  if (path) {
    // Drive prefixes count only at the very start; "Box: 1.avi" is a name, not a drive.
    if (path[0] == 'c' && path[1] == ':' && isSeparator(path[2])) {
      if (out < size - 1) buffer[out++] = '/';
      in = 3;
    } else if (path[0] == 'x' && path[1] == ':') {
      if (out < size - 1) buffer[out++] = '/';
      if (out < size - 1) buffer[out++] = 'u';
      in = 2;
    }
    for (; path[in] && out < size - 1; ++in) buffer[out++] = path[in] == '\\' ? '/' : path[in];
  }
  buffer[out] = 0;
  return buffer;
}

i4_file* i4_open_file(const char* name, int flags) {
  if (i4_file_opener) {
    if (i4_file* f = i4_file_opener(name, flags)) return f;
  }
  if (!name) return nullptr;
  bool readable = flags & I4_FILE_READ;
  bool writable = flags & I4_FILE_WRITE;
  int fd = -1;
  std::string native;
  if ((readable || writable) && nativeName(name, &native)) {
    int oflags = O_CLOEXEC;
    if (flags & I4_FILE_NOFOLLOW) oflags |= O_NOFOLLOW;
    if (!writable) {
      oflags |= O_RDONLY;
      if (flags & I4_FILE_REGULAR) return openRegular(native.c_str(), oflags & O_NOFOLLOW);
    } else {
      oflags |= (readable ? O_RDWR : O_WRONLY) | O_CREAT;
      if (flags & I4_FILE_EXCLUSIVE) {
        // With O_CREAT, O_EXCL also refuses a link at the path, wherever it points.
        oflags |= O_EXCL;
      } else if (flags & I4_FILE_TRUNCATE) {
        oflags |= O_TRUNC;
      } else if (flags & I4_FILE_APPEND) {
        oflags |= O_APPEND;
      }
    }
    do {
      fd = open(native.c_str(), oflags, kNewFileMode);
    } while (fd < 0 && errno == EINTR);
  }
  if (fd < 0) return i4_file_open_fallback ? i4_file_open_fallback(name, flags) : nullptr;
  return new i4_unix_file_class(fd);
}

std::FILE* i4_open_regular_text(const char* name) {
  std::string native;
  if (!name || !nativeName(name, &native)) return nullptr;
  int fd = openRegularFd(native.c_str());
  if (fd < 0) return nullptr;
  std::FILE* file = fdopen(fd, "r");
  if (!file) close(fd);
  return file;
}

bool i4_entry_exists(const char* name) {
  struct stat st;
  return name != nullptr && lstat(name, &st) == 0;
}

bool i4_is_directory(const char* name) {
  struct stat st;
  return name != nullptr && stat(name, &st) == 0 && S_ISDIR(st.st_mode);
}

bool i4_get_file_status(const char* name, i4_file_status* status) {
  struct stat st;
  if (!name || stat(name, &st) != 0) {
    status->directory = 0;
    return false;
  }
  fillStatus(st, status);
  return true;
}

bool i4_get_directory(const char* path, i4_dir_list& list, bool with_status) {
  if (!path) return false;
  DIR* dir = opendir(path);
  if (!dir) return false;
  // Entries are examined relative to the listed directory's descriptor, so the working directory
  // that other threads rely on never changes.
  int dfd = dirfd(dir);
  struct stat self;
  if (fstat(dfd, &self) != 0 || faccessat(dfd, ".", X_OK, 0) != 0) {
    closedir(dir);
    return false;
  }
  std::vector<std::string> names;
  names.reserve(kListingReserve);
  while (struct dirent* entry = readdir(dir)) names.emplace_back(entry->d_name);

  list.files.clear();
  list.dirs.clear();
  list.file_status.clear();
  for (const std::string& name : names) {
    int sub = openat(dfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (sub >= 0) {
      close(sub);
      list.dirs.emplace_back(name.c_str());
      continue;
    }
    list.files.emplace_back(name.c_str());
    if (with_status) {
      i4_file_status status;
      struct stat st;
      if (fstatat(dfd, name.c_str(), &st, 0) == 0) fillStatus(st, &status);
      status.directory = 0;
      list.file_status.push_back(status);
    }
  }
  closedir(dir);
  return true;
}

void i4_sort_directory(i4_dir_list& list, int key) {
  size_t n = list.files.size();
  if (n < 2 || list.file_status.size() != n) return;
  auto keyOf = [key](const i4_file_status& s) -> int64_t {
    switch (key) {
      case 0:
        return s.modified;
      case 1:
        return s.accessed;
      case 2:
        return s.changed;
      default:
        return static_cast<int64_t>(s.size);
    }
  };
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return keyOf(list.file_status[a]) < keyOf(list.file_status[b]);
  });
  std::vector<i4_string> files;
  std::vector<i4_file_status> statuses;
  files.reserve(n);
  statuses.reserve(n);
  for (size_t i : order) {
    files.push_back(std::move(list.files[i]));
    statuses.push_back(list.file_status[i]);
  }
  list.files = std::move(files);
  list.file_status = std::move(statuses);
}

bool i4_mkdir(const char* path) {
  return path && mkdir(path, 0xFFFF) == 0;
}

bool i4_mkdir_path(const char* path) {
  int n = i4_strlen(path);
  if (n == 0) return false;
  std::string prefix;
  for (int i = 0; i < n; ++i) {
    char next = path[i + 1];
    if (!isSeparator(next) && next != 0) continue;
    int length = i + 1;
    if (path[i] == ':' && next != 0) ++length;
    prefix.assign(path, static_cast<size_t>(length));
    struct stat st;
    if (stat(prefix.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return false;
    } else if (!i4_mkdir(prefix.c_str())) {
      return false;
    }
    ++i;  // the separator
  }
  return true;
}

bool i4_get_cwd(i4_string& cwd) {
  char buffer[kPathBuffer];
  if (!getcwd(buffer, sizeof(buffer))) {
    cwd = ".";
    return false;
  }
  cwd = buffer;
  return true;
}

namespace {

bool passwordHome(i4_string& home) {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd entry;
  struct passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || found->pw_dir[0] == '\0')
    return false;
  home = found->pw_dir;
  return true;
}

}  // namespace

i4_home_lookup i4_password_home = passwordHome;

bool i4_home_directory(i4_string& home) {
  const char* variable = std::getenv("HOME");
  if (variable != nullptr && *variable != '\0') {
    home = variable;
    return true;
  }
  return i4_password_home != nullptr && i4_password_home(home);
}

bool i4_chdir(const char* path) {
  return path && chdir(path) == 0;
}

bool i4_full_path(const char* name, i4_string& full) {
  static_assert(kPathBuffer >= PATH_MAX, "realpath writes up to PATH_MAX bytes");
  char buffer[kPathBuffer];
  if (!name || !realpath(name, buffer)) {
    full = name;
    return false;
  }
  full = buffer;
  return true;
}

bool i4_relative_path(const char* target, i4_string& relative) {
  i4_string full_target;
  i4_string full_cwd;
  i4_full_path(target, full_target);
  i4_full_path(".", full_cwd);
  const char* t = full_target.c_str() ? full_target.c_str() : "";
  const char* c = full_cwd.c_str() ? full_cwd.c_str() : "";
  bool t_drive = t[0] && t[1] == ':';
  bool c_drive = c[0] && c[1] == ':';
  if (t_drive != c_drive || (t_drive && t[0] != c[0])) {
    relative = t;
    return true;
  }
  auto same = [](char a, char b) { return (a == '\\' ? '/' : a) == (b == '\\' ? '/' : b); };
  // The shared part ends at a component boundary: "/home/ab" and "/home/ac" share "/home", not
  // "/home/a".
  int k = 0;
  int boundary = 0;
  while (t[k] && c[k] && same(t[k], c[k])) {
    ++k;
    if (isSeparator(t[k - 1])) boundary = k;
  }
  if ((t[k] == 0 || isSeparator(t[k])) && (c[k] == 0 || isSeparator(c[k]))) boundary = k;
  std::string result;
  const char* c_rest = c + boundary;
  while (isSeparator(*c_rest)) ++c_rest;
  if (*c_rest) {
    result = "../";
    for (const char* p = c_rest; *p; ++p) {
      if (isSeparator(*p) && p[1] && !isSeparator(p[1])) result += "../";
    }
  }
  const char* t_rest = t + boundary;
  while (isSeparator(*t_rest)) ++t_rest;
  result += t_rest;
  relative = result.c_str();
  return true;
}

bool i4_split_path(const char* path, i4_string& directory, i4_string& name, i4_string& extension) {
  if (!path) return true;
  const char* separator = nullptr;
  for (const char* p = path; *p; ++p) {
    if (isSeparator(*p)) separator = p;
  }
  const char* base = separator ? separator + 1 : path;
  const char* dot = strrchr(base, '.');
  if (dot) extension = dot + 1;
  if (separator) directory.assign_n(path, static_cast<int>(separator - path));
  const char* end = dot ? dot : base + strlen(base);
  name.assign_n(base, static_cast<int>(end - base));
  return true;
}

namespace {

bool writeFully(int fd, const char* data, ssize_t n) {
  while (n > 0) {
    ssize_t put = write(fd, data, static_cast<size_t>(n));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    data += put;
    n -= put;
  }
  return true;
}

// A copy across file systems is written under "<directory>/.i4move-" and twelve lower-case
// hexadecimal digits beside its destination, and renamed into place only once it is whole and
// synced: a kill leaves either nothing at the destination or the whole file there.
constexpr char kMoveMarker[] = ".i4move-";
constexpr size_t kMoveMarkerLength = sizeof kMoveMarker - 1;
constexpr int kMoveDigits = kI4RandomDigits;
// Unique names tried before the copy gives up: a try fails only when the name is taken.
constexpr int kMoveNameTries = 64;

// The names of the copies this process is writing. Never destroyed: a move on another thread may
// end while the process exits.
i4_live_names& liveMoves() {
  static auto* names = new i4_live_names;
  return *names;
}

// Renames within one file system without ever replacing the destination. 0, or the error.
int renameNoReplace(const char* source, const char* destination) {
  if (renameat2(AT_FDCWD, source, AT_FDCWD, destination, RENAME_NOREPLACE) == 0) return 0;
  int error = errno;
  if (error != EINVAL && error != ENOSYS) return error;
  // A file system without no-replace renames: link and unlink never replace either.
  if (link(source, destination) == 0) {
    if (unlink(source) == 0) return 0;
    error = errno;
    unlink(destination);
    return error;
  }
  error = errno;
  if (error == EXDEV || error == EEXIST) return error;
  struct stat st;
  if (lstat(destination, &st) == 0) return EEXIST;
  return rename(source, destination) == 0 ? 0 : errno;
}

// Copies source under a temporary name beside a destination that must not exist yet, renames the
// synced copy into place, then removes the source. Any failure before the rename removes the copy
// and leaves the source as it was.
int copyAcross(const char* source, const char* destination) {
  int in = open(source, O_RDONLY | O_CLOEXEC);
  if (in < 0) return 1;
  struct stat st;
  if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(in);
    return 1;
  }
  const std::string directory = i4_directory_of(destination);
  std::string name;
  std::string temp;
  int out = -1;
  for (int i = 0; i < kMoveNameTries && out < 0; ++i) {
    name = i4_random_name(kMoveMarker);
    temp = directory;
    temp += '/';
    temp += name;
    // Marked before it exists: the removal of leftovers never sees it unmarked.
    liveMoves().mark(name, true);
    do {
      out = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kNewFileMode);
    } while (out < 0 && errno == EINTR);
    if (out >= 0) break;
    liveMoves().mark(name, false);
    if (errno != EEXIST) break;
  }
  if (out < 0) {
    close(in);
    return 1;
  }
  std::vector<char> chunk(kMoveChunk);
  int64_t total = 0;
  bool ok = true;
  for (;;) {
    ssize_t got = read(in, chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) ok = false;
    if (got <= 0) break;
    if (!writeFully(out, chunk.data(), got)) {
      ok = false;
      break;
    }
    total += got;
  }
  // The copy takes the final name only once it is known to be on disk.
  if (ok && fsync(out) != 0) ok = false;
  if (close(out) != 0) ok = false;
  close(in);
  ok = ok && total == st.st_size && renameNoReplace(temp.c_str(), destination) == 0;
  if (!ok) unlink(temp.c_str());
  liveMoves().mark(name, false);
  if (!ok) return 1;
  // The new name is made to last before the source goes.
  i4_sync_directory_of(destination);
  if (i4_move_copied) i4_move_copied(source, destination);
  // The whole file is at its destination now, and a copy may be the only one left (the source
  // can have been removed by someone else while it was read): it is never taken back.
  unlink(source);
  return 0;
}

}  // namespace

int i4_move_file(const char* source, const char* destination) {
  if (!source || !destination) return 1;
  int error = renameNoReplace(source, destination);
  if (error == 0) return 0;
  if (error != EXDEV) return 1;
  return copyAcross(source, destination);
}

bool i4_move_temporary(const char* name) {
  if (name == nullptr || std::strncmp(name, kMoveMarker, kMoveMarkerLength) != 0) return false;
  const char* digits = name + kMoveMarkerLength;
  if (std::strlen(digits) != static_cast<size_t>(kMoveDigits)) return false;
  for (const char* p = digits; *p; ++p)
    if (!((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f'))) return false;
  return true;
}

int i4_remove_move_leftovers(const char* directory) {
  if (directory == nullptr || *directory == '\0') return 0;
  DIR* d = opendir(directory);
  if (d == nullptr) return 0;
  int removed = 0;
  while (dirent* e = readdir(d)) {
    if (!i4_move_temporary(e->d_name) || liveMoves().contains(e->d_name)) continue;
    const std::string path = std::string(directory) + "/" + e->d_name;
    struct stat st;
    // Only a file: a directory or a link of that name is the user's.
    if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && unlink(path.c_str()) == 0)
      ++removed;
  }
  closedir(d);
  return removed;
}

bool i4_unlink(const char* name) {
  if (!name) return false;
  std::string native;
  return nativeName(name, &native) && unlink(native.c_str()) == 0;
}

uint64_t i4_get_free_space(const char* path) {
  struct statfs fs;
  if (!path || statfs(path, &fs) != 0) return kUnknownFreeSpace;
  return static_cast<uint64_t>(fs.f_bavail) * static_cast<uint64_t>(fs.f_bsize);
}
