/*
 * Holds the known-file list and the share list and acts as HashOwner for the hash thread. The hash
 * thread's callbacks either touch those lists or post messages on the queue. placeStateFiles and
 * setTempDirectory store resolved full paths under placesMutex_, so isOwnFile on the hash thread
 * compares like with like. A pass runs on a snapshot of the directory paths taken by hashShared.
 */
#include "transfers/sharing/Sharing.h"

#include "core/MessageQ.h"
#include "core/StateFiles.h"
#include "foundation/SafeSave.h"
#include "foundation/UIGateway.h"
#include "transfers/TransferUI.h"
#include "transfers/partial/DiskNames.h"
#include "v4oru/error/error.h"
#include "v4oru/file/file_system.h"
#include "v4oru/threads/threads.h"

namespace {

// Falls back to the path as given when no full path comes back.
std::string fullPath(const std::string& path) {
  i4_string full;
  i4_full_path(path.c_str(), full);
  return full.c_str() != nullptr ? full.c_str() : path;
}

}  // namespace

Sharing::Sharing(MessageQ& queue, int partThreads)
    : messageQ_(queue), hashThread_(std::make_unique<HashThread>(this, partThreads)) {
  placeStateFiles();
}

Sharing::~Sharing() {
  // The hash thread is stopped explicitly before known_ is emptied, so no callback can reach the
  // list while it is cleared.
  hashThread_.reset();
  known_.clear();
}

void Sharing::setPaths(std::string knownMet, std::string shareDat) {
  knownMet_ = std::move(knownMet);
  shareDat_ = std::move(shareDat);
  placeStateFiles();
}

void Sharing::placeStateFiles() {
  // known.met lies with the other state files.
  size_t slash = knownMet_.rfind('/');
  // For "state/known.met" this is "state", for "known.met" it is ".", and for "/known.met" it is
  // "/".
  std::string directory = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : knownMet_.substr(0, slash);
  std::string full = fullPath(directory);
  ScopedLock hold(&placesMutex_);
  stateDir_ = full;
}

void Sharing::load(const std::string& incomingDir) {
  loadShareList(incomingDir);
  loadKnown();
}

void Sharing::loadShareList(const std::string& incomingDir) {
  shareList_.load(shareDat_.c_str(), incomingDir);
}

void Sharing::loadKnown() {
  removeStaleTemporaries(knownMet_.c_str());
  // A missing known.met is no error: the list stays empty.
  i4_file_status status;
  if (!i4_get_file_status(knownMet_.c_str(), &status)) return;
  bool loaded = false;
  try {
    // A thrown i4_err counts the same as a false return.
    loaded = known_.load(knownMet_.c_str());
  } catch (const i4_err&) {
    loaded = false;
  }
  // The records read before the damage stay, so their files are not read again; the damaged file
  // itself was kept aside by the load.
  if (!loaded) getUIGateway()->print("Error loading: %s", knownMet_.c_str());
}

void Sharing::save() {
  // Each file is saved on its own: a failure with known.met still lets share.dat be written.
  if (!known_.save(knownMet_.c_str())) reportFailedSave(knownMet_.c_str());
  if (!shareList_.save(shareDat_.c_str())) reportFailedSave(shareDat_.c_str());
}

void Sharing::setTempDirectory(const std::string& directory) {
  std::string full = fullPath(directory);
  ScopedLock hold(&placesMutex_);
  tempDir_ = full;
}

bool Sharing::isOwnFile(const std::string& directory, const std::string& name) {
  bool partial = isPartialFileName(name);
  bool state = isStateFileName(name);
  // Only partial or state file names can be the client's own, and only in the matching directory:
  // a partial file in the state directory is not counted as own. An empty directory string never
  // matches.
  if (!partial && !state) return false;
  std::string full = fullPath(directory);
  ScopedLock hold(&placesMutex_);
  return (partial && !tempDir_.empty() && full == tempDir_) ||
         (state && !stateDir_.empty() && full == stateDir_);
}

void Sharing::hashShared() {
  std::vector<std::string> paths = shareList_.listDirectories();
  // A copy of the paths goes to the hash thread, so later changes to the list do not alter the
  // pass.
  hashThread_->hashDirectories(std::deque<std::string>(paths.begin(), paths.end()));
}

void Sharing::stop() {
  hashThread_->cancelAndStop();
}

std::string Sharing::directoryOf(const FileMeta* record) {
  const char* path = record != nullptr ? record->path.c_str() : nullptr;
  if (path == nullptr || *path == '\0') return kIncompleteFiles;
  i4_string directory("");
  i4_string name;
  i4_string extension;
  i4_split_path(path, directory, name, extension);
  return directory.c_str() != nullptr ? directory.c_str() : "";
}

bool Sharing::importFile(FileMeta* record, const char* path, const char* name) {
  // A set importer replaces the base step entirely.
  if (importer_) return importer_(record, path, name);
  return HashOwner::importFile(record, path, name);
}

void Sharing::fileReady(std::unique_ptr<FileMeta> record) {
  messageQ_.postMessage<MessageCode::AddSharedFile>(std::move(record));
}

void Sharing::directoryFailed(const std::string& directory) {
  shareList_.removeDirectory(directory.c_str());
}

void Sharing::saveState() {
  save();
}

void Sharing::hashingFinished() {
  messageQ_.postMessage<MessageCode::PublishFiles>();
}

void Sharing::hashingStatus(const char* text) {
  if (TransferUI* ui = getTransferUI()) ui->hashingStatus(text);
}
