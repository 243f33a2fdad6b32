#include "transfers/sharing/HashThread.h"

#include <chrono>
#include <cstring>
#include <string>
#include <utility>

#include "core/StringTable.h"
#include "foundation/FileHash.h"
#include "foundation/ListLock.h"
#include "foundation/MetaTag.h"
#include "foundation/SafeText.h"
#include "foundation/TypedList.h"
#include "foundation/UIGateway.h"
#include "v4oru/error/error.h"
#include "v4oru/file/file_system.h"

bool HashOwner::importFile(FileMeta* record, const char* path, const char* name) {
  return importers_.importFile(record, path, name);
}

HashThread::HashThread(HashOwner* owner, int partThreads)
    : owner_(owner), partThreads_(partThreads > 0 ? partThreads : defaultPartHashThreads()) {}

HashThread::~HashThread() {
  cancelAndStop();
}

void HashThread::hashDirectories(std::deque<std::string> directories) {
  {
    ScopedLock lock(&mutex_);
    if (held_) {
      announce_ = true;
    } else {
      getUIGateway()->message("%s", uiText(TextId::LoadingShared).c_str());
    }
    done_.store(false);
    fileIndex_ = 0;
    listing_.reset();
    directories_ = std::move(directories);
    ++generation_;
    for (const std::string& d : directories_) getUIGateway()->debug("Hash List: %s\n", d.c_str());
  }
  wake();
}

void HashThread::verifyPartialFile(std::function<void()> check) {
  {
    ScopedLock lock(&mutex_);
    verifyQueue_.push_back(std::move(check));
  }
  wake();
}

void HashThread::hold() {
  ScopedLock lock(&mutex_);
  held_ = true;
}

void HashThread::release() {
  bool announce = false;
  bool queued = false;
  {
    ScopedLock lock(&mutex_);
    held_ = false;
    announce = std::exchange(announce_, false);
    queued = announce || !verifyQueue_.empty();
  }
  if (announce) getUIGateway()->message("%s", uiText(TextId::LoadingShared).c_str());
  // A pass with nothing queued would end by saving the known files, perhaps before they loaded.
  if (queued) wake();
}

void HashThread::wake() {
  {
    ScopedLock lock(&mutex_);
    if (held_) return;
  }
  cancel_.store(false);
  // A pass that just ended itself may still be leaving its loop; work queued now would be left
  // lying if the start were skipped, so wait for the loop to end (it has no step left to run).
  while (state() == kStopAsked) i4_milli_sleep(1);
  if (state() == kStopped) start();
}

void HashThread::cancelAndStop() {
  cancel_.store(true);
  stop();
  // Queued checks are dropped here, while their downloads are still listed and can save their
  // records, not at the end of the process.
  std::deque<std::function<void()>> dropped;
  ScopedLock lock(&mutex_);
  dropped.swap(verifyQueue_);
}

int HashThread::hashFileParts(const char* path, std::vector<std::array<uint8_t, 16>>& parts) {
  PartHashing how;
  how.threads = partThreads_;
  how.cancel = &cancel_;
  return ::hashFileParts(path, parts, how);
}

int64_t HashOwner::nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void HashThread::run() {
  // The pause follows a step that read a file; taking an unchanged known record reads no byte of
  // it and has nothing to pace.
  if (paceNext_) owner_->pause(kStepPauseMs);
  paceNext_ = false;
  try {
    std::function<void()> check;
    std::string directory;
    std::string name;
    uint64_t generation = 0;
    {
      ScopedLock lock(&mutex_);
      if (!verifyQueue_.empty()) {
        check = std::move(verifyQueue_.front());
        verifyQueue_.pop_front();
      } else if (!directories_.empty()) {
        directory = directories_.front();
        if (!listing_) {
          fileIndex_ = 0;
          listing_ = std::make_unique<i4_dir_list>();
          if (!i4_get_directory(directory.c_str(), *listing_, false)) {
            listing_.reset();
            getUIGateway()->message("%s: %s", uiText(TextId::CouldntHash).c_str(),
                                    directory.c_str());
            owner_->directoryFailed(directory);
            directories_.pop_front();
            return;
          }
        }
        if (fileIndex_ >= listing_->files.size()) {
          listing_.reset();
          directories_.pop_front();
          return;
        }
        const char* entry = listing_->files[fileIndex_++].c_str();
        name = entry != nullptr ? entry : "";
        generation = generation_;
      }
    }
    if (check) {
      paceNext_ = true;
      check();
      return;
    }
    if (name.empty() && directory.empty()) {
      finishPass();
      return;
    }
    if (lastSaveMs_ < 0) lastSaveMs_ = owner_->nowMs();
    std::unique_ptr<FileMeta> record = hashNextFile(directory, name);
    saveDuringPass();
    if (!record) return;
    bool current = false;
    {
      ScopedLock lock(&mutex_);
      current = generation == generation_;
    }
    // A list replaced while the file was hashed is listed again from its start. The owner is
    // called without the lock, so it may queue work from its call.
    if (current) owner_->fileReady(std::move(record));
  } catch (const i4_err&) {
    getUIGateway()->print("Exception during hash.");
    setState(kStopAsked);
  }
}

void HashThread::saveDuringPass() {
  if (!unsaved_) return;
  int64_t now = owner_->nowMs();
  if (now - lastSaveMs_ < kSaveIntervalMs) return;
  owner_->saveState();
  lastSaveMs_ = now;
  unsaved_ = false;
}

void HashThread::finishPass() {
  lastSaveMs_ = -1;
  unsaved_ = false;
  owner_->hashingStatus(uiText(TextId::None).c_str());
  getUIGateway()->message("%s", uiText(TextId::DoneLoadingShared).c_str());
  owner_->saveState();
  {
    ScopedLock lock(&mutex_);
    // Work that arrived during the saves keeps the thread going; the next empty step ends it.
    if (!verifyQueue_.empty() || !directories_.empty()) return;
    done_.store(true);
    setState(kStopAsked);
  }
  owner_->hashingFinished();
}

std::unique_ptr<FileMeta> HashThread::hashNextFile(const std::string& directory,
                                                   const std::string& name) {
  // A copy on its way into the directory is shared under its own name once it is there; an
  // unfinished download is shared through its download, never as a file, and the state files
  // (passwords among them) never.
  if (i4_move_temporary(name.c_str()) || owner_->isOwnFile(directory, name)) return nullptr;
  std::string path = directory + "/" + name;
  i4_file_status status;
  if (!i4_get_file_status(path.c_str(), &status)) {
    getUIGateway()->print("Couldn't get status of %s\n", name.c_str());
    return nullptr;
  }
  if (status.size > kMaxWireFileSize) {
    // Offered with its size cut to the low 32 bits, no downloader could ever check it.
    getUIGateway()->message("%s: not shared, larger than %u bytes", safeText(name).c_str(),
                            kMaxWireFileSize);
    return nullptr;
  }
  uint32_t date = static_cast<uint32_t>(status.modified);
  uint32_t size = static_cast<uint32_t>(status.size);
  if (auto known = knownUnchanged(size, date, name.c_str(), path.c_str())) return known;

  owner_->hashingStatus(name.c_str());
  paceNext_ = true;
  std::vector<PartHash> parts;
  uint8_t fileHash[16];
  if (hashFileParts(path.c_str(), parts) == 0 || !fileHashFromParts(parts, fileHash)) {
    // Cut short by the quit: nothing is wrong with the file.
    if (cancel_.load()) return nullptr;
    getUIGateway()->print("ERROR: Couldn't hash %s\n", name.c_str());
    return nullptr;
  }
  if (auto known = knownByHash(fileHash, date, name.c_str(), path.c_str())) return known;

  auto record = std::make_unique<FileMeta>();
  record->date = date;
  std::memcpy(record->hash, fileHash, sizeof fileHash);
  if (parts.size() > 1) {
    for (const PartHash& part : parts) record->addPartHash(part.data());
  }
  static const uint8_t kZero[16] = {};
  if (!owner_->importFile(record.get(), path.c_str(), name.c_str()) ||
      std::memcmp(record->hash, kZero, sizeof kZero) == 0) {
    getUIGateway()->message("Import failed: %s", name.c_str());
    return nullptr;
  }
  FileList* knownFiles = owner_->knownFiles();
  if (knownFiles != nullptr) {
    auto* known = new FileMeta(record.get());
    ListLock hold(knownFiles->getList());
    indexKnown(knownFiles);
    knownFiles->getList()->LL::append(known);
    unsaved_ = true;
    if (const char* own = known->getFileName())
      knownIndex_.emplace(knownKey(own, known->getFileSize(), known->date), known);
  }
  return record;
}

std::string HashThread::knownKey(const char* name, uint32_t size, uint32_t date) {
  std::string key(name);
  key.push_back('\0');
  key.append(reinterpret_cast<const char*>(&size), sizeof size);
  key.append(reinterpret_cast<const char*>(&date), sizeof date);
  return key;
}

void HashThread::indexKnown(FileList* knownFiles) {
  uint64_t generation;
  {
    ScopedLock lock(&mutex_);
    generation = generation_;
  }
  if (indexed_ && generation == indexedGeneration_) return;
  knownIndex_.clear();
  for (FileMeta* file : ListView<FileMeta>(knownFiles->getList())) {
    const char* own = file->getFileName();
    if (own != nullptr) knownIndex_.emplace(knownKey(own, file->getFileSize(), file->date), file);
  }
  indexed_ = true;
  indexedGeneration_ = generation;
}

std::unique_ptr<FileMeta> HashThread::knownUnchanged(uint32_t size, uint32_t date, const char* name,
                                                     const char* path) {
  FileList* knownFiles = owner_->knownFiles();
  if (knownFiles == nullptr) return nullptr;
  // Copied under the list's lock: the task thread may change the record meanwhile.
  ListLock hold(knownFiles->getList());
  indexKnown(knownFiles);
  auto it = knownIndex_.find(knownKey(name, size, date));
  if (it == knownIndex_.end()) return nullptr;
  auto copy = std::make_unique<FileMeta>(it->second);
  copy->setPath(path);
  return copy;
}

std::unique_ptr<FileMeta> HashThread::knownByHash(const uint8_t* hash, uint32_t date,
                                                  const char* name, const char* path) {
  FileList* knownFiles = owner_->knownFiles();
  if (knownFiles == nullptr) return nullptr;
  ListLock hold(knownFiles->getList());
  indexKnown(knownFiles);
  for (FileMeta* file : ListView<FileMeta>(knownFiles->getList())) {
    if (std::memcmp(file->hash, hash, 16) != 0) continue;
    if (const char* own = file->getFileName()) {
      auto it = knownIndex_.find(knownKey(own, file->getFileSize(), file->date));
      if (it != knownIndex_.end() && it->second == file) knownIndex_.erase(it);
    }
    file->setPath(path);
    unsaved_ = true;
    file->date = date;
    file->setFileName(name);
    knownIndex_.emplace(knownKey(name, file->getFileSize(), date), file);
    return std::make_unique<FileMeta>(file);
  }
  return nullptr;
}
