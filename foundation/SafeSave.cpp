/*
 * Builds each save whole in memory before touching the disk, so a writer that returns false or
 * throws i4_err leaves the target as it was. Damaged files go to numbered ".bad" names, which
 * keepAside chooses and keptAsideTarget parses back, and the UI gateway tells the user.
 * removeStaleTemporaries finds leftovers by the replacement file's own temporary naming.
 */
#include "foundation/SafeSave.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "foundation/UIGateway.h"
#include "v4oru/error/error.h"
#include "v4oru/file/file.h"
#include "v4oru/file/file_system.h"
#include "v4oru/memory/malloc4.h"

namespace {
// Copies of one file kept aside before the numbering gives up.
constexpr int kMaxKeptCopies = 1000;
constexpr char kKeptAsideMarker[] = ".bad";
constexpr size_t kKeptAsideMarkerLength = sizeof kKeptAsideMarker - 1;
}  // namespace

bool saveWholeFile(const char* path, const std::function<bool(i4_file*)>& writer,
                   i4_file_secrecy secrecy) {
  if (path == nullptr || *path == '\0') return false;
  // No initial buffer; the image grows in 64 KiB steps and is freed below whether or not the save
  // went ahead.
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
    i4_replacement_file file;
    // A failed open skips the write and the commit, so ok stays false.
    ok = file.open(path, secrecy) && file.write(data, length) && file.commit();
  }
  if (data != nullptr) i4_free(data);
  return ok;
}

bool keepAside(const char* path, i4_string* keptAs) {
  if (path == nullptr || *path == '\0') return false;
  for (int n = 0; n < kMaxKeptCopies; ++n) {
    i4_string name;
    if (n == 0)
      name.format("%s%s", path, kKeptAsideMarker);
    else
      name.format("%s%s.%d", path, kKeptAsideMarker, n);
    struct stat st;
    // lstat rather than stat, so even a dangling link counts as a taken name.
    if (::lstat(name.c_str(), &st) == 0) continue;
    // The move never replaces a file: one that appeared meanwhile sends us to the next number.
    if (i4_move_file(path, name.c_str()) == 0) {
      if (keptAs != nullptr) *keptAs = name;
      return true;
    }
    // The move failed while the name is still free, so the failure is not a collision and later
    // numbers are not tried.
    if (::lstat(name.c_str(), &st) != 0) return false;
  }
  return false;
}

bool keptAsideTarget(const std::string& name, std::string* target) {
  size_t end = name.size();
  size_t digits = 0;
  while (digits < end && name[end - 1 - digits] >= '0' && name[end - 1 - digits] <= '9') ++digits;
  // "<target>.bad.<n>": the number and its dot go first.
  if (digits > 0 && digits < end && name[end - 1 - digits] == '.') end -= digits + 1;
  // The target must be non-empty: ".bad" alone is refused.
  if (end <= kKeptAsideMarkerLength ||
      name.compare(end - kKeptAsideMarkerLength, kKeptAsideMarkerLength, kKeptAsideMarker) != 0)
    return false;
  if (target != nullptr) *target = name.substr(0, end - kKeptAsideMarkerLength);
  return true;
}

bool keepDamagedFileAside(const char* path) {
  i4_string kept;
  if (!keepAside(path, &kept)) {
    getUIGateway()->message("%s could not be read whole.", path);
    return false;
  }
  getUIGateway()->message("%s could not be read whole; kept as %s.", path, kept.c_str());
  return true;
}

void reportFailedSave(const char* path) {
  getUIGateway()->message("Error saving: %s", path != nullptr ? path : "");
}

void removeStaleTemporaries(const char* path) {
  if (path == nullptr || *path == '\0') return;
  const std::string target(path);
  const size_t slash = target.rfind('/');
  // The directory with its trailing '/', empty for the working directory.
  const std::string directory = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  // Example: "dir/state.dat" gives directory "dir/" and own "state.dat"; entries are matched by
  // bare name and unlinked with the directory prefixed.
  const std::string own = target.substr(directory.size());
  i4_dir_list entries;
  if (!i4_get_directory(directory.empty() ? "." : directory.c_str(), entries, false)) return;
  for (const i4_string& entry : entries.files) {
    std::string meant;
    if (entry.c_str() != nullptr && i4_replacement_file::temporary_target(entry.c_str(), &meant) &&
        meant == own && !i4_replacement_file::in_use(entry.c_str()))
      ::unlink((directory + entry.c_str()).c_str());
  }
}
