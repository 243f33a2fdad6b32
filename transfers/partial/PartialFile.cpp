#include "transfers/partial/PartialFile.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "core/StringTable.h"
#include "foundation/FileHash.h"
#include "foundation/Hash.h"
#include "foundation/MetaTag.h"
#include "foundation/SafeText.h"
#include "foundation/TaskThread.h"
#include "foundation/UIGateway.h"
#include "transfers/partial/DataFileHash.h"
#include "transfers/partial/GapCounterList.h"
#include "v4oru/error/error.h"
#include "v4oru/file/file.h"
#include "v4oru/file/file_system.h"

namespace {

// String-table entries of this file's messages.

const char* nameOrEmpty(const FileMeta& meta) {
  const char* name = meta.getFileName();
  return name != nullptr ? name : "";
}

bool fileExists(const std::string& path) {
  i4_file_status status;
  return i4_get_file_status(path.c_str(), &status);
}

uint32_t modificationTime(const std::string& path) {
  i4_file_status status;
  if (!i4_get_file_status(path.c_str(), &status)) return 0;
  return static_cast<uint32_t>(status.modified);
}

// The part hashes combine to the file hash and there is one per part.
bool hashSetMatches(FileMeta& meta, int parts) {
  if (parts < 2 || meta.partCount() != parts) return false;
  uint8_t combined[kHashLength];
  // With two or more parts the list is only read.
  return hashFromPartHashes(combined, parts, &meta.partHashes) && hashEqual(combined, meta.hash);
}

i4_mutex& tempNameMutex() {
  static i4_mutex mutex;
  return mutex;
}
unsigned tempNameCounter = 0;

}  // namespace

PartialFile::PartialFile(PartialFileOwner* owner, PartialFileServices* services)
    : owner_(owner), services_(services) {}

PartialFile::~PartialFile() {
  closeFiles();
}

std::string PartialFile::newTempName(const std::string& tempDir) {
  ScopedLock lock(&tempNameMutex());
  std::string name;
  do {
    ++tempNameCounter;
    name = partialDataName(tempNameCounter);
    // A link, even a dangling one, takes its name: the data file is never made through it.
  } while (i4_entry_exists((tempDir + i4_path_separator + name).c_str()));
  return name;
}

bool PartialFile::setMeta(const FileMeta& record) {
  int64_t size = recordFileSize(record);
  int64_t parts = size / kPartSize + 1;
  if (parts > kMaxParts) return false;
  meta_.copyFrom(&record);
  dataPath_ = services_->getTempDir() + i4_path_separator + tempName_;
  meta_.setPath(dataPath_.c_str());
  size_ = size;
  partCount_ = static_cast<int>(parts);
  // Part hashes from a record are kept only as a whole set that matches the file hash.
  bool known = partCount_ <= 1 || hashSetMatches(meta_, partCount_);
  if (!known) meta_.clearPartHashes();
  partChecks_.reset(partCount_, known);
  return true;
}

bool PartialFile::createNew(const FileMeta& record) {
  tempName_ = newTempName(services_->getTempDir());
  if (!setMeta(record)) return false;
  clear();
  if (size_ > 0) append({0, size_});
  // Only a file made here and now: whatever was put at the name since it was chosen is refused.
  writeHandle_.reset(i4_open_file(
      dataPath_.c_str(), I4_FILE_READ | I4_FILE_WRITE | I4_FILE_EXCLUSIVE | I4_FILE_NOFOLLOW));
  if (!writeHandle_) return false;
  tempSize_ = writeHandle_->size();
  // A download exists on disk from its first moment: a crash right away still resumes it.
  savePartialInfo();
  return true;
}

PartialFile::ResumeResult PartialFile::loadFromInfo(FileMeta& record) {
  std::vector<Gap> read = ProgressRecord::takeGaps(record);

  char stored[kMaxTagStringLength + 1] = "";
  if (record.findTagById(TagId::TempFileName) != nullptr)
    record.getTagStringById(TagId::TempFileName, stored, sizeof stored);
  else if (record.getFileName() != nullptr)
    std::snprintf(stored, sizeof stored, "%s", record.getFileName());
  // The data file is always a plain name inside the temp directory.
  tempName_ = fileBaseName(stored);
  if (record.findTagById(TagId::Priority2) != nullptr)
    owner_->setPriority(record.getTagIntById(TagId::Priority2));
  else
    owner_->setPriority(0);
  ResumeResult result =
      record.getTagIntById(TagId::State) != 0 ? ResumeResult::Paused : ResumeResult::Loaded;
  record.removeTagById(TagId::State);
  record.removeTagById(TagId::TempFileName);
  record.removeTagById(TagId::Priority2);

  if (tempName_.empty() || !setMeta(record)) {
    getUIGateway()->message("%s not found.", stored);
    return ResumeResult::Failed;
  }
  // Gaps from the record are held to the file and merged, so a damaged record cannot make the
  // sets overlap or reach outside the file.
  clear();
  for (const Gap& g : read) addGap(std::max<int64_t>(g.start, 0), std::min(g.end, size_));

  if (!fileExists(dataPath_)) {
    // A kill between the data file's move and the record's removal: the download has finished.
    if (!finishedFileIn(services_->getIncomingDir()).empty()) {
      retireRecord(kDone, true);
      return ResumeResult::FinishedBefore;
    }
    getUIGateway()->message("%s not found.", dataPath_.c_str());
    return ResumeResult::Failed;
  }
  // A link in the data file's place is refused: a peer's data must not land where it points.
  writeHandle_.reset(
      i4_open_file(dataPath_.c_str(), I4_FILE_READ | I4_FILE_WRITE | I4_FILE_NOFOLLOW));
  if (!writeHandle_) {
    getUIGateway()->message("%s Couldn't be opened.", dataPath_.c_str());
    return ResumeResult::Failed;
  }
  tempSize_ = writeHandle_->size();
  // Bytes beyond the data file's end cannot have arrived, whatever the record says.
  if (tempSize_.load() < size_) addGap(tempSize_.load(), size_);
  transferred_ = ProgressRecord::takeTransferred(meta_);
  resumed_ = true;
  return result;
}

bool PartialFile::writeBlock(i4_file* packet, int64_t& outStart, int64_t& outEnd) {
  assertTaskThread();
  outStart = outEnd = 0;
  int64_t start = 0;
  int64_t end = 0;
  try {
    start = packet->read_32();
    end = packet->read_32();
  } catch (const i4_err&) {
    return true;
  }
  // Never take bytes from beyond the packet: a block shorter than it claims is ignored.
  int64_t remaining = packet->size() - packet->tell();
  if (end <= start || end - start > remaining) return true;
  std::vector<uint8_t> data(static_cast<size_t>(end - start));
  try {
    packet->readAll(data.data(), static_cast<unsigned>(data.size()));
  } catch (const i4_err&) {
    return true;
  }
  return writeData(start, end, data.data(), outStart, outEnd);
}

bool PartialFile::writeData(int64_t start, int64_t end, const uint8_t* data, int64_t& outStart,
                            int64_t& outEnd) {
  assertTaskThread();
  outStart = outEnd = 0;
  if (end <= start || start < 0 || start > size_ || end > size_ || !writeHandle_) return true;
  if (end - start > std::numeric_limits<int>::max()) return true;
  // What was held goes first, so the bytes below are compared with the disk as it is.
  std::vector<Gap> written;
  writeGathered(written);
  // Only the bytes still missing are written: a part that passed its check, or that waits for
  // its hash, is never overwritten by another source's copy.
  std::vector<Gap> missing;
  missingIn(start, end, missing);
  for (const Gap& m : missing) {
    int n = static_cast<int>(m.end - m.start);
    writeNow(m.start, data + (m.start - start), n, written);
  }
  outStart = start;
  outEnd = end;
  return !isFinished();
}

int PartialFile::writeAt(int64_t start, const uint8_t* data, int n) {
  int written = 0;
  errno = 0;
  if (writeHandle_->seek(start) == start) {
    // A write may take part of the bytes; the next one says why it takes no more.
    while (written < n) {
      int put = writeHandle_->write(data + written, n - written);
      if (put <= 0) break;
      written += put;
    }
  }
  return written;
}

void PartialFile::noteWritten(int64_t start, int64_t end) {
  fill(start, end);
  transferred_ += end - start;
  if (end > tempSize_.load()) tempSize_ = end;
}

bool PartialFile::writeNow(int64_t start, const uint8_t* data, int n, std::vector<Gap>& written) {
  int put = writeAt(start, data, n);
  if (put > 0) {
    noteWritten(start, start + put);
    written.push_back({start, start + put});
  }
  if (put == n) return true;
  // A short write (a full disk) leaves the rest of the range missing, to be fetched again; the
  // download decides what to tell the user.
  writeError_ = errno != 0 ? errno : EIO;
  failedRange_ = {start, start + n};
  return false;
}

bool PartialFile::gatherData(int64_t start, int64_t end, const uint8_t* data, int64_t rangeStart,
                             int64_t rangeEnd, std::vector<Gap>& written) {
  assertTaskThread();
  if (end <= start || start < 0 || start > size_ || end > size_ || !writeHandle_) return true;
  if (end - start > std::numeric_limits<int>::max()) return true;
  return gatherer_.gather(start, end, data, rangeStart, rangeEnd, written);
}

void PartialFile::writeGathered(std::vector<Gap>& written) {
  assertTaskThread();
  gatherer_.writeAll(written);
}

PartialFile::PartRange PartialFile::partRange(int i) const {
  int64_t start = i * kPartSize;
  return {start, std::min(start + kPartSize, size_)};
}

bool PartialFile::verifyParts() {
  bool checked = false;
  return checkAndShare(&checked);
}

std::vector<PartialFile::PartCheck> PartialFile::takePartChecks() {
  return takePartChecks(0, size_);
}

std::vector<PartialFile::PartCheck> PartialFile::takePartChecks(int64_t start, int64_t end) {
  assertTaskThread();
  if (partCount_ <= 1 || !isHashSetKnown()) return {};
  int first = static_cast<int>(std::max<int64_t>(0, start) / kPartSize);
  int last = end > start ? static_cast<int>((end - 1) / kPartSize) : partCount_ - 1;
  if (end >= size_) last = partCount_ - 1;
  std::vector<PartCheck> out =
      partChecks_.take(first, std::min(last, partCount_ - 1), [this](int i, PartCheck& check) {
        PartRange r = partRange(i);
        const uint8_t* expected = meta_.partHashAt(i);
        if (expected == nullptr || overlaps(r.start, r.end)) return false;
        check.start = r.start;
        check.end = r.end;
        hashCopy(check.expected, expected);
        return true;
      });
  // The checker reads the file through its own handle: what this one holds back goes out first.
  if (!out.empty() && writeHandle_) writeHandle_->flush();
  return out;
}

bool PartialFile::partChecked(const PartCheck& check, PartVerdict verdict) {
  assertTaskThread();
  if (check.part < 0 || check.part >= partCount_) return true;
  if (partChecks_.applyVerdict(check, verdict, nameOrEmpty(meta_))) {
    share();
    return true;
  }
  partFailed(check.part);
  return false;
}

void PartialFile::partCheckDropped(const PartCheck& check) {
  assertTaskThread();
  if (check.part < 0 || check.part >= partCount_) return;
  partChecks_.drop(check.part);
}

bool PartialFile::checkAndShare(bool* checked) {
  bool passed = false;
  bool ok = checkParts(checked, &passed);
  if (passed) share();
  return ok;
}

bool PartialFile::checkParts(bool* checked, bool* passed) {
  *checked = false;
  *passed = false;
  // A one-part file is checked as a whole at completion.
  if (partCount_ <= 1 || !isHashSetKnown()) return true;
  assertNotTaskThread();
  std::unique_ptr<i4_file> ownHandle;
  i4_file* handle = writeHandle_.get();
  if (handle == nullptr) {
    ownHandle.reset(i4_open_file(dataPath_.c_str(), I4_FILE_READ));
    handle = ownHandle.get();
  }
  if (handle != nullptr) handle->flush();
  for (int i = 0; i < partCount_; ++i) {
    if (partChecks_.passed(i)) continue;
    PartRange r = partRange(i);
    if (overlaps(r.start, r.end)) continue;
    const uint8_t* expected = meta_.partHashAt(i);
    if (expected == nullptr) continue;
    *checked = true;
    uint8_t actual[kHashLength];
    if (handle == nullptr || !hashFileRange(actual, handle, r.start, r.end)) {
      PartChecks::reportFailure(PartVerdict::Unreadable, nameOrEmpty(meta_), i);
      partFailed(i);
      return false;
    }
    if (hashEqual(actual, expected)) {
      partChecks_.setPassed(i);
      *passed = true;
    } else {
      PartChecks::reportFailure(PartVerdict::Corrupt, nameOrEmpty(meta_), i);
      partFailed(i);
    }
  }
  return true;
}

void PartialFile::partFailed(int i) {
  PartRange r = partRange(i);
  transferred_ -= r.end - r.start;
  if (transferred_.load() < 0) transferred_ = 0;
  addGap(r.start, r.end);
  if (GapCounterList* progress = owner_->getProgress()) progress->unmarkReceived(r.start, r.end);
}

bool PartialFile::isFinished() const {
  if (!isComplete()) return false;
  if (partCount_ <= 1) return true;
  return partChecks_.allPassed();
}

bool PartialFile::verifyOnLoad() {
  if (modificationTime(dataPath_) != meta_.date) {
    bool checked = false;
    bool passed = false;
    return checkParts(&checked, &passed);
  }
  // The data file is as the record left it: a gap-free part passes without reading, but only
  // when its hash is known; the others wait for the hash set and are checked then.
  if (partCount_ <= 1 || !isHashSetKnown()) return true;
  for (int i = 0; i < partCount_; ++i) {
    PartRange r = partRange(i);
    if (overlaps(r.start, r.end) || meta_.partHashAt(i) == nullptr) continue;
    partChecks_.setPassed(i);
  }
  return true;
}

void PartialFile::sharePassedParts() {
  if (partChecks_.anyPassed()) share();
}

bool PartialFile::savePartialInfo() {
  RecordSnapshot snapshot = takeRecord();
  return writeRecord(snapshot);
}

PartialFile::RecordSnapshot PartialFile::takeRecord() {
  RecordSnapshot snapshot;
  std::unique_ptr<FileMeta> record = record_.capture([&]() -> std::unique_ptr<FileMeta> {
    // The handle and the data file's record are read under the record lock.
    if (dataState_.load() == kGone) return nullptr;
    if (writeHandle_) snapshot.syncThrough(writeHandle_.get());
    meta_.date = modificationTime(dataPath_);
    return std::make_unique<FileMeta>(&meta_);
  });
  if (!record) return snapshot;
  // A finished part that has not passed its check (it is being checked) is missing in the
  // record: a restart with the data file as recorded takes every gap-free part as passed.
  GapList missing;
  missing.assign(*this);
  int64_t unchecked = 0;
  if (partCount_ > 1 && isHashSetKnown()) {
    for (int i = 0; i < partCount_; ++i) {
      PartRange r = partRange(i);
      if (partChecks_.passed(i) || overlaps(r.start, r.end)) continue;
      missing.addGap(r.start, r.end);
      unchecked += r.end - r.start;
    }
  }
  ProgressRecord::Fields fields;
  fields.transferred = std::max<int64_t>(0, transferred_.load() - unchecked);
  fields.tempName = tempName_;
  fields.priority = owner_->getPriority();
  fields.paused = owner_->isPaused();
  fields.missing = missing.gaps();
  record_.seal(snapshot, getRecordPath(), std::move(record), fields);
  return snapshot;
}

int PartialFile::readPresent(uint8_t* buffer, int64_t start, int64_t end, int64_t& count) {
  assertTaskThread();
  count = 0;
  int state = dataState_.load();
  if (state == kDone) return kReadDone;
  if (state == kGone) return kReadGone;
  if (start < 0 || end <= start || end > size_ || end - start > std::numeric_limits<int>::max())
    return kNotAvailable;
  const int64_t until = presentUntil(start, end);
  if (until <= start) return kNotAvailable;
  int result = readPresentRange(buffer, start, until);
  if (result == kRead) count = until - start;
  return result;
}

int PartialFile::readPresentRange(uint8_t* buffer, int64_t start, int64_t end) {
  ScopedLock lock(&readLock_);
  if (!readHandle_)
    readHandle_.reset(i4_open_file(dataPath_.c_str(), I4_FILE_READ | I4_FILE_NOFOLLOW));
  if (!readHandle_) return kNotAvailable;
  try {
    if (readHandle_->seek(start) != start) return kNotAvailable;
    readHandle_->readAll(buffer, static_cast<unsigned>(end - start));
  } catch (const i4_err&) {
    return kNotAvailable;
  }
  return kRead;
}

void PartialFile::closeFiles() {
  writeHandle_.reset();
  ScopedLock lock(&readLock_);
  if (readHandle_) {
    int expected = kPartial;
    dataState_.compare_exchange_strong(expected, kDone);
    readHandle_.reset();
  }
}

void PartialFile::retireRecord(int state, bool deleteRecord) {
  record_.retire([&] {
    dataState_ = state;
    if (deleteRecord) i4_unlink(getRecordPath().c_str());
  });
}

PartialFile::CompleteResult PartialFile::complete() {
  UIGateway* ui = getUIGateway();
  ui->debug("File: %s\n", dataPath_.c_str());
  ui->debug("Target Size: %lld\n", static_cast<long long>(size_));
  {
    i4_file_status status;
    uint64_t length = i4_get_file_status(dataPath_.c_str(), &status) ? status.size : 0;
    ui->debug("File Size: %llu\n", static_cast<unsigned long long>(length));
  }
  // From here the record is not written: the handles close and the file may move away.
  record_.setCompleting(true);
  closeFiles();

  uint8_t fileHash[kHashLength];
  // A read error says nothing about the data: keep the file and its record for another try.
  if (!hashDataFile(dataPath_, fileHash)) {
    ui->message("ERROR file couldn't be hashed: %s ", safeText(nameOrEmpty(meta_)).c_str());
    record_.setCompleting(false);
    return CompleteResult::Unchecked;
  }

  if (hashEqual(fileHash, meta_.hash)) {
    checked_ = true;
    return moveChecked();
  }

  const std::string name = nameOrEmpty(meta_);
  ui->message("%s: %s", uiText(TextId::CorruptedDownload).c_str(), safeText(name).c_str());
  unshare();
  retireRecord(kGone, true);
  if (services_->getSaveCorrupted()) {
    std::string newPath;
    moveToDirectory(dataPath_.c_str(), diskFileName(name.c_str(), meta_.hash),
                    services_->getTempDir().c_str(), newPath);
  } else {
    i4_unlink(dataPath_.c_str());
  }
  return CompleteResult::Corrupted;
}

std::string PartialFile::finishedFileIn(const std::string& incoming) const {
  const std::string diskName = diskFileName(nameOrEmpty(meta_), meta_.hash);
  for (const std::string& path : takenNames(diskName, incoming.c_str())) {
    i4_file_status status;
    if (!i4_get_file_status(path.c_str(), &status) || status.directory ||
        static_cast<int64_t>(status.size) != size_)
      continue;
    uint8_t fileHash[kHashLength];
    if (hashDataFile(path, fileHash) && hashEqual(fileHash, meta_.hash)) return path;
  }
  return "";
}

std::string PartialFile::movedBeforeRestart(const std::string& incoming) const {
  return resumed_ ? finishedFileIn(incoming) : std::string();
}

PartialFile::CompleteResult PartialFile::moveChecked() {
  const std::string diskName = diskFileName(nameOrEmpty(meta_), meta_.hash);
  const std::string incoming = services_->getIncomingDir();
  std::string newPath = movedBeforeRestart(incoming);
  if (!newPath.empty()) {
    // The move was done; the data file's removal was not. The file in place is this download's.
    i4_unlink(dataPath_.c_str());
  } else if (!moveToDirectory(dataPath_.c_str(), diskName, incoming.c_str(), newPath)) {
    // Said once while it lasts: the disk check tries the move again every minute.
    const bool missing = !i4_is_directory(incoming.c_str());
    if (missing && !incomingMissingSaid_.exchange(true))
      getUIGateway()->message("that directory %s does not exist.", safeText(incoming).c_str());
    if (!missing) incomingMissingSaid_ = false;
    // Still in the temp directory with its record (which nothing rewrites meanwhile), so a restart
    // finds it; uploads go on reading it there.
    int expected = kDone;
    dataState_.compare_exchange_strong(expected, kPartial);
    return CompleteResult::Unmoved;
  }
  // The record goes after the data file has: a kill between the two leaves a download that cannot
  // load, never a finished file to be moved a second time.
  retireRecord(kDone, true);
  // An upload may have opened the data file while the move waited.
  closeFiles();
  meta_.setPath(newPath.c_str());
  meta_.date = modificationTime(newPath);
  share();
  if (!services_->updateSharedFile(meta_.hash, newPath.c_str(), meta_.date))
    getUIGateway()->print("ERROR: File not added to shared?\n");
  return CompleteResult::Done;
}

void PartialFile::discard() {
  assertTaskThread();
  releaseGatherBuffers();
  dataState_ = kGone;
  closeFiles();
  retireRecord(kGone, true);
  i4_unlink(dataPath_.c_str());
  unshare();
}

void PartialFile::unshare() {
  // Only what this file shared: a file of the same hash shared from elsewhere (the finished one
  // in the incoming directory, say) is not this download's to remove.
  if (partChecks_.isShared()) services_->removeSharedFile(meta_.hash);
}

void PartialFile::share() {
  std::unique_ptr<FileMeta> offered = partChecks_.shareOnce(meta_);
  if (offered) services_->addSharedFile(std::move(offered));
}

void PartialFile::reshare() {
  assertTaskThread();
  if (std::unique_ptr<FileMeta> offered = partChecks_.sharedCopy())
    services_->addSharedFile(std::move(offered));
}

PartialFile::HashSetResult PartialFile::setHashSet(i4_file* stream) {
  assertTaskThread();
  if (isHashSetKnown()) return HashSetResult::Ignored;
  FileMeta candidate;
  hashCopy(candidate.hash, meta_.hash);
  try {
    uint16_t count = stream->read_16();
    // Checked before reading: a count that is not the file's part count is refused unread.
    if (count != partCount_ || stream->size() - stream->tell() < int64_t{count} * kHashLength)
      return HashSetResult::Refused;
    for (uint16_t i = 0; i < count; ++i) {
      uint8_t h[kHashLength];
      stream->readAll(h, kHashLength);
      candidate.addPartHash(h);
    }
  } catch (const i4_err&) {
    return HashSetResult::Refused;
  }
  if (!hashSetMatches(candidate, partCount_)) return HashSetResult::Refused;
  meta_.clearPartHashes();
  for (int i = 0; i < partCount_; ++i) meta_.addPartHash(candidate.partHashAt(i));
  partChecks_.setHashSetKnown();
  // Parts that finished while the set was unknown are handed out for their checks now
  // (takePartChecks).
  return HashSetResult::Accepted;
}

void PartialFile::copyHash(uint8_t* out) const {
  hashCopy(out, meta_.hash);
}

const char* fileNameOf(const PartialFile* file) {
  return file != nullptr ? file->getMeta().getFileName() : nullptr;
}
