/*
 * Keeps the shared directories and their file lists behind one mutex, and reads and writes them as
 * a sequence of strings. Public methods take the lock and call findLocked or addLocked, which
 * expect it held. load and setDirectories both make sure the incoming directory ends up listed.
 * removeDirectory parks a directory in dropped_ instead of freeing it. The pseudo-directory
 * incomplete_ is a member that is only ever emptied, and it is matched by exact name before the
 * list is searched.
 */
#include "transfers/sharing/ShareList.h"

#include <cstdlib>
#include <cstring>

#include "foundation/SafeSave.h"
#include "foundation/UIGateway.h"
#include "v4oru/error/error.h"
#include "v4oru/file/file_system.h"

namespace {

bool isSeparator(char c) {
  return c == '/' || c == '\\';
}

char lowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool isIncomplete(const char* path) {
  return path != nullptr && std::strcmp(path, kIncompleteFiles) == 0;
}

}  // namespace

// Null equals only null. Lengths may differ by one only when the longer path ends in a separator;
// the shared prefix then compares separator to separator and letters case-folded: "/a/B/" and
// "\a\b" match, "/ab" and "/a/" do not.
bool samePath(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) return a == b;
  size_t la = std::strlen(a);
  size_t lb = std::strlen(b);
  if (la > lb + 1 || lb > la + 1) return false;
  if (la == lb + 1 && !isSeparator(a[la - 1])) return false;
  if (lb == la + 1 && !isSeparator(b[lb - 1])) return false;
  size_t common = la < lb ? la : lb;
  for (size_t i = 0; i < common; ++i) {
    if (isSeparator(a[i]) || isSeparator(b[i])) {
      if (!isSeparator(a[i]) || !isSeparator(b[i])) return false;
    } else if (lowerAscii(a[i]) != lowerAscii(b[i])) {
      return false;
    }
  }
  return true;
}

ShareList::ShareList() = default;

ShareList::~ShareList() {
  clear();
}

void ShareList::load(const char* path, const std::string& incomingDir) {
  bool hadIncoming = false;
  removeStaleTemporaries(path);
  std::unique_ptr<i4_file> file(i4_open_file(path, I4_FILE_READ | I4_FILE_REGULAR));
  if (file) {
    try {
      // Each entry is one stream string; a damaged or truncated tail throws i4_err, which ends the
      // loop and keeps what was added so far.
      while (file->tell() < file->size()) {
        i4_string entry = i4_string::read(file.get());
        const char* text = entry.c_str() != nullptr ? entry.c_str() : "";
        if (samePath(text, incomingDir.c_str())) hadIncoming = true;
        // Empty entries are skipped; with verify, directories that no longer list and repeated
        // ones are dropped.
        if (*text != '\0') addDirectory(text, true);
      }
    } catch (const i4_err&) {
      getUIGateway()->debug("Error loading shared directory list.\n");
      // The next save would write only the directories read before the damage.
      file.reset();
      keepDamagedFileAside(path);
    }
  }
  // Added unverified, so an incoming directory that does not exist yet is still listed, after all
  // the loaded ones.
  if (!hadIncoming) addDirectory(incomingDir, false);
}

bool ShareList::save(const char* path) {
  // The paths are copied under the lock, so the write runs without holding it.
  std::vector<std::string> paths = listDirectories();
  bool saved = saveWholeFile(path, [&paths](i4_file* out) {
    try {
      for (const std::string& p : paths) i4_string::write(p.c_str(), out);
    } catch (const i4_err&) {
      getUIGateway()->debug("**I4 error in ShareList::save()\n");
      return false;
    }
    return true;
  });
  return saved;
}

// Caller holds mutex_. Returns the first match in list order; the pseudo-directory is never in
// directories_.
ShareDirectory* ShareList::findLocked(const char* path) {
  for (const auto& directory : directories_) {
    if (samePath(directory->path().c_str(), path)) return directory.get();
  }
  return nullptr;
}

void ShareList::addLocked(const std::string& path, bool verify) {
  if (verify) {
    i4_dir_list listing;
    if (!i4_get_directory(path.c_str(), listing, false)) return;
    // The duplicate check comes after the listing, so a missing directory fails quietly and only a
    // duplicate is reported.
    if (findLocked(path.c_str()) != nullptr) {
      getUIGateway()->print("directory already added.\n");
      return;
    }
  }
  directories_.push_back(std::make_unique<ShareDirectory>(path));
}

void ShareList::addDirectory(const std::string& path, bool verify) {
  ScopedLock lock(&mutex_);
  addLocked(path, verify);
}

void ShareList::removeDirectory(const char* path) {
  ScopedLock lock(&mutex_);
  for (auto it = directories_.begin(); it != directories_.end(); ++it) {
    if (!samePath((*it)->path().c_str(), path)) continue;
    dropped_.push_back(std::move(*it));
    directories_.erase(it);
    return;
  }
}

void ShareList::setDirectories(const std::vector<std::string>& paths,
                               const std::string& incomingDir) {
  // clear takes the lock itself, so it runs before this method takes it.
  clear();
  ScopedLock lock(&mutex_);
  bool hadIncoming = false;
  for (const std::string& path : paths) {
    if (samePath(path.c_str(), incomingDir.c_str())) hadIncoming = true;
    addLocked(path, true);
  }
  if (!hadIncoming) addLocked(incomingDir, false);
}

std::vector<std::string> ShareList::listDirectories() {
  ScopedLock lock(&mutex_);
  std::vector<std::string> paths;
  paths.reserve(directories_.size());
  for (const auto& directory : directories_) paths.push_back(directory->path());
  return paths;
}

void ShareList::clear() {
  // The directories are moved out under the lock and destroyed when gone leaves scope, after the
  // lock is released.
  std::vector<std::unique_ptr<ShareDirectory>> gone;
  {
    ScopedLock lock(&mutex_);
    gone.swap(directories_);
    for (auto& directory : dropped_) gone.push_back(std::move(directory));
    dropped_.clear();
    incomplete_.files()->clearList();
  }
}

void ShareList::clearFiles() {
  ScopedLock lock(&mutex_);
  for (const auto& directory : directories_) directory->files()->clearList();
  for (const auto& directory : dropped_) directory->files()->clearList();
  incomplete_.files()->clearList();
}

bool ShareList::addFile(const char* directory, FileMeta* record, bool onlyListed) {
  if (record == nullptr) {
    getUIGateway()->print("attempting to add null meta to shared directory");
    return false;
  }
  if (directory == nullptr) return false;
  ScopedLock lock(&mutex_);
  // The pseudo-directory is recognised by an exact strcmp, not by samePath.
  if (isIncomplete(directory)) {
    incomplete_.files()->add(record);
    return true;
  }
  ShareDirectory* target = findLocked(directory);
  if (target == nullptr) {
    if (onlyListed) return false;
    getUIGateway()->message("adding sharedirector from add(): %s", directory);
    // Created without verification, under the name exactly as given.
    directories_.push_back(std::make_unique<ShareDirectory>(directory));
    target = directories_.back().get();
  }
  target->files()->add(record);
  return true;
}

void ShareList::removeFile(const char* directory, FileMeta* record) {
  if (directory == nullptr) return;
  ScopedLock lock(&mutex_);
  ShareDirectory* target = isIncomplete(directory) ? &incomplete_ : findLocked(directory);
  if (target != nullptr) target->files()->getList()->remove(record);
}

FileList* ShareList::findDirectory(const char* path) {
  if (path == nullptr) return nullptr;
  ScopedLock lock(&mutex_);
  if (isIncomplete(path)) return incomplete_.files();
  ShareDirectory* target = findLocked(path);
  return target != nullptr ? target->files() : nullptr;
}
