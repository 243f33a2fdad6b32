#include "foundation/SafeSave.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "v4oru/error/error.h"
#include "v4oru/file/file.h"
#include "v4oru/memory/malloc4.h"

namespace {

bool writeAll(int fd, const uint8_t* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

bool saveWholeFile(const char* path, const std::function<bool(i4_file*)>& writer) {
  if (path == nullptr || *path == '\0') return false;
  i4_ram_file_class image(nullptr, 0, 64 * 1024);
  bool written = false;
  try {
    written = writer(&image);
  } catch (const i4_err&) {
    written = false;
  }
  void* data = image.get_data();
  size_t length = static_cast<size_t>(image.size());
  bool ok = false;
  if (written) {
    std::string temp = std::string(path) + ".tmp";
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ok = writeAll(fd, static_cast<const uint8_t*>(data), length) && ::fsync(fd) == 0;
      ok = ::close(fd) == 0 && ok;
      if (ok) ok = std::rename(temp.c_str(), path) == 0;
      if (!ok) ::unlink(temp.c_str());
    }
  }
  if (data != nullptr) i4_free(data);
  return ok;
}
