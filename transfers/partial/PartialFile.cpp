#include "transfers/partial/PartialFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/StringTable.h"
#include "foundation/FileHash.h"
#include "foundation/Hash.h"
#include "foundation/MetaTag.h"
#include "foundation/SafeSave.h"
#include "foundation/SafeText.h"
#include "foundation/TaskThread.h"
#include "foundation/UIGateway.h"
#include "transfers/partial/GapCounterList.h"
#include "v4oru/error/error.h"
#include "v4oru/file/file.h"
#include "v4oru/file/file_system.h"

namespace {

// Numbered attempts after the plain name when a finished file's name is taken.
constexpr unsigned kLastNamePrefix = 99;
// A long name keeps an extension up to this long (the dot included) when it is cut.
constexpr size_t kMaxKeptExtension = 16;
// The longest UTF-8 sequence less its first byte: how far a cut may back off to a character start.
constexpr int kMaxContinuationBytes = 3;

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

// An int tag holds an unsigned 32-bit number here (sizes and positions are never negative); a
// 64-bit tag holds larger ones.
bool numberTag(const Meta& meta, const char* name, int64_t& out) {
  MetaTag* tag = meta.findTag(name);
  if (tag == nullptr) return false;
  if (tag->getType() == MetaTagType::Int) {
    uint32_t v;
    std::memcpy(&v, tag->getValue(), sizeof v);
    out = v;
    return true;
  }
  if (tag->getType() == MetaTagType::Int64) {
    int64_t v;
    std::memcpy(&v, tag->getValue(), sizeof v);
    if (v < 0) return false;
    out = v;
    return true;
  }
  return false;
}

void setNumberTag(Meta& meta, const char* name, int64_t value) {
  if (value < 0) value = 0;
  if (value <= 0xFFFFFFFFLL) {
    auto v = static_cast<int32_t>(static_cast<uint32_t>(value));
    meta.setTag(name, &v, MetaTagType::Int);
  } else {
    meta.setTag(name, &value, MetaTagType::Int64);
  }
}

std::string gapTagName(int id, size_t index) {
  return std::string(tagOneByteName(id)) + std::to_string(index);
}

// The part hashes combine to the file hash and there is one per part.
bool hashSetMatches(FileMeta& meta, int parts) {
  if (parts < 2 || meta.partCount() != parts) return false;
  uint8_t combined[kHashLength];
  // With two or more parts the list is only read.
  return hashFromPartHashes(combined, parts, &meta.partHashes) && hashEqual(combined, meta.hash);
}

// A duplicate of the handle's descriptor, through which the data is synced before its record is
// written (the handle may be closed meanwhile); -1 without one.
int syncDescriptorOf(i4_file* handle) {
  auto* unix = dynamic_cast<i4_unix_file_class*>(handle);
  return unix != nullptr ? ::fcntl(unix->descriptor(), F_DUPFD_CLOEXEC, 0) : -1;
}

// Most threads that check a completed file's parts at once (the completion thread among them).
constexpr unsigned kMaxCompletionHashThreads = 4;

// The file hash of the data file, read through handles that refuse a link: a link put in the
// data file's place is neither checked nor moved into the incoming directory. The parts are
// those of hashFile: size / P + 1 of them. They are hashed by a few threads at once, each with
// its own handle taking the next part, so a large file is checked in a fraction of the time one
// reader takes.
bool hashDataFile(const std::string& path, uint8_t fileHash[kHashLength]) {
  auto open = [&path] {
    return std::unique_ptr<i4_file>(
        i4_open_file(path.c_str(), I4_FILE_READ | I4_FILE_REGULAR | I4_FILE_NOFOLLOW));
  };
  std::unique_ptr<i4_file> file = open();
  if (!file) return false;
  const int64_t length = file->size();
  if (length < 0) return false;
  const size_t count = static_cast<size_t>(length / kPartSize + 1);
  std::vector<std::array<uint8_t, kHashLength>> values(count);
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  auto hashSome = [&](i4_file* handle) {
    while (!failed.load()) {
      size_t index = next.fetch_add(1);
      if (index >= count) return;
      int64_t start = static_cast<int64_t>(index) * kPartSize;
      if (!hashFileRange(values[index].data(), handle, start, std::min(start + kPartSize, length)))
        failed.store(true);
    }
  };
  unsigned helpers = std::min(std::thread::hardware_concurrency() / 2, kMaxCompletionHashThreads);
  helpers = static_cast<unsigned>(std::min<size_t>(helpers > 0 ? helpers - 1 : 0, count - 1));
  std::vector<std::thread> pool;
  for (unsigned i = 0; i < helpers; ++i) {
    try {
      // A helper that cannot open the file leaves its share to the others.
      pool.emplace_back([&] {
        if (std::unique_ptr<i4_file> own = open()) hashSome(own.get());
      });
    } catch (const std::system_error&) {
      break;
    }
  }
  hashSome(file.get());
  for (std::thread& t : pool) t.join();
  if (failed.load()) return false;
  LL parts;
  for (const auto& v : values) {
    auto* value = new uint8_t[kHashLength];
    std::copy(v.begin(), v.end(), value);
    parts.append(value);
  }
  bool hashed = hashFromPartHashes(fileHash, static_cast<int>(count), &parts);
  freePartHashes(&parts);
  return hashed;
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
    name = std::to_string(tempNameCounter) + ".part";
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
  ScopedLock lock(&mapLock_);
  partMap_.resize(partCount_);
  underCheck_.assign(static_cast<size_t>(partCount_), false);
  hashSetKnown_ = known;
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

int PartialFile::loadFromInfo(FileMeta& record) {
  std::vector<Gap> read;
  for (size_t i = 0;; ++i) {
    std::string startName = gapTagName(TagId::GapStart, i);
    int64_t start = 0;
    if (!numberTag(record, startName.c_str(), start)) break;
    record.removeTag(startName.c_str());
    std::string endName = gapTagName(TagId::GapEnd, i);
    int64_t end = 0;
    if (!numberTag(record, endName.c_str(), end)) break;
    record.removeTag(endName.c_str());
    read.push_back({start, end});
  }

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
  int result = record.getTagIntById(TagId::State) != 0 ? 2 : 1;
  record.removeTagById(TagId::State);
  record.removeTagById(TagId::TempFileName);
  record.removeTagById(TagId::Priority2);

  if (tempName_.empty() || !setMeta(record)) {
    getUIGateway()->message("%s not found.", stored);
    return 0;
  }
  // Gaps from the record are held to the file and merged, so a damaged record cannot make the
  // sets overlap or reach outside the file.
  clear();
  for (const Gap& g : read) addGap(std::max<int64_t>(g.start, 0), std::min(g.end, size_));

  if (!fileExists(dataPath_)) {
    getUIGateway()->message("%s not found.", dataPath_.c_str());
    return 0;
  }
  // A link in the data file's place is refused: a peer's data must not land where it points.
  writeHandle_.reset(
      i4_open_file(dataPath_.c_str(), I4_FILE_READ | I4_FILE_WRITE | I4_FILE_NOFOLLOW));
  if (!writeHandle_) {
    getUIGateway()->message("%s Couldn't be opened.", dataPath_.c_str());
    return 0;
  }
  tempSize_ = writeHandle_->size();
  // Bytes beyond the data file's end cannot have arrived, whatever the record says.
  if (tempSize_.load() < size_) addGap(tempSize_.load(), size_);
  int64_t transferred = 0;
  numberTag(meta_, tagOneByteName(TagId::PartTrans), transferred);
  transferred_ = transferred;
  meta_.removeTagById(TagId::PartTrans);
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

bool PartialFile::writeRun(size_t index, std::vector<Gap>& written) {
  Run run = std::move(runs_[index]);
  runs_.erase(runs_.begin() + static_cast<std::ptrdiff_t>(index));
  bool ok = writeNow(run.start, run.bytes.data(), static_cast<int>(run.bytes.size()), written);
  run.bytes.clear();
  spareBuffers_.push_back(std::move(run.bytes));
  // The disk is full or failing: nothing more is held, the rest is fetched again later.
  if (!ok) dropRuns();
  return ok;
}

void PartialFile::dropRuns() {
  for (Run& r : runs_) {
    r.bytes.clear();
    spareBuffers_.push_back(std::move(r.bytes));
  }
  runs_.clear();
}

bool PartialFile::gatherData(int64_t start, int64_t end, const uint8_t* data, int64_t rangeStart,
                             int64_t rangeEnd, std::vector<Gap>& written) {
  assertTaskThread();
  if (end <= start || start < 0 || start > size_ || end > size_ || !writeHandle_) return true;
  if (end - start > std::numeric_limits<int>::max()) return true;
  gatheredRecently_ = true;
  // Bytes held for this range came from another delivery: they go to the disk first, and only
  // what is still missing after them is taken.
  for (size_t i = 0; i < runs_.size();) {
    if (runs_[i].start < end && runs_[i].end() > start) {
      if (!writeRun(i, written)) return false;
    } else {
      ++i;
    }
  }
  missingIn(start, end, pieces_);
  for (const Gap& m : pieces_) {
    const uint8_t* bytes = data + (m.start - start);
    size_t n = static_cast<size_t>(m.end - m.start);
    if (n > static_cast<size_t>(kGatherBytes)) {
      // Large enough to be worth a write of its own.
      if (!writeNow(m.start, bytes, static_cast<int>(n), written)) {
        dropRuns();
        return false;
      }
      continue;
    }
    size_t at = runs_.size();
    for (size_t i = 0; i < runs_.size(); ++i)
      if (runs_[i].end() == m.start) at = i;
    if (at < runs_.size() && runs_[at].bytes.size() + n > static_cast<size_t>(kGatherBytes)) {
      if (!writeRun(at, written)) return false;
      at = runs_.size();
    }
    if (at == runs_.size()) {
      if (runs_.size() >= kMaxGatherRuns) {
        if (!writeRun(0, written)) return false;
      }
      Run run;
      run.start = m.start;
      if (!spareBuffers_.empty()) {
        run.bytes = std::move(spareBuffers_.back());
        spareBuffers_.pop_back();
      } else {
        run.bytes.reserve(static_cast<size_t>(kGatherBytes));
      }
      runs_.push_back(std::move(run));
      at = runs_.size() - 1;
    }
    runs_[at].bytes.insert(runs_[at].bytes.end(), bytes, bytes + n);
  }
  // The asked range is in: whoever looks at it next (the source deciding on its next request)
  // must find it on disk.
  if (end >= rangeEnd) {
    for (size_t i = 0; i < runs_.size();) {
      if (runs_[i].start < rangeEnd && runs_[i].end() > rangeStart) {
        if (!writeRun(i, written)) return false;
      } else {
        ++i;
      }
    }
  }
  return true;
}

void PartialFile::ageGatherBuffers(int ms) {
  if (gatheredRecently_) {
    gatheredRecently_ = false;
    gatherIdleMs_ = 0;
    return;
  }
  gatherIdleMs_ += std::max(ms, 0);
  if (gatherIdleMs_ < kGatherIdleMs) return;
  gatherIdleMs_ = 0;
  std::vector<std::vector<uint8_t>>().swap(spareBuffers_);
}

void PartialFile::releaseGatherBuffers() {
  runs_.clear();
  std::vector<std::vector<uint8_t>>().swap(spareBuffers_);
}

void PartialFile::writeGathered(std::vector<Gap>& written) {
  assertTaskThread();
  while (!runs_.empty()) {
    size_t lowest = 0;
    for (size_t i = 1; i < runs_.size(); ++i)
      if (runs_[i].start < runs_[lowest].start) lowest = i;
    writeRun(lowest, written);
  }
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
  std::vector<PartCheck> out;
  if (partCount_ <= 1 || !isHashSetKnown()) return out;
  int first = static_cast<int>(std::max<int64_t>(0, start) / kPartSize);
  int last = end > start ? static_cast<int>((end - 1) / kPartSize) : partCount_ - 1;
  if (end >= size_) last = partCount_ - 1;
  for (int i = first; i <= last && i < partCount_; ++i) {
    {
      ScopedLock lock(&mapLock_);
      if (partMap_.get(i) || underCheck_[static_cast<size_t>(i)]) continue;
    }
    PartRange r = partRange(i);
    const uint8_t* expected = meta_.partHashAt(i);
    if (expected == nullptr || overlaps(r.start, r.end)) continue;
    PartCheck check;
    check.part = i;
    check.start = r.start;
    check.end = r.end;
    hashCopy(check.expected, expected);
    out.push_back(check);
    ScopedLock lock(&mapLock_);
    underCheck_[static_cast<size_t>(i)] = true;
  }
  // The checker reads the file through its own handle: what this one holds back goes out first.
  if (!out.empty() && writeHandle_) writeHandle_->flush();
  return out;
}

PartialFile::PartVerdict PartialFile::checkPart(const std::string& dataPath,
                                                const PartCheck& check) {
  // Reading and hashing a part takes long enough to stall every connection of the task thread.
  assertNotTaskThread();
  std::unique_ptr<i4_file> file(
      i4_open_file(dataPath.c_str(), I4_FILE_READ | I4_FILE_REGULAR | I4_FILE_NOFOLLOW));
  uint8_t actual[kHashLength];
  if (!file || !hashFileRange(actual, file.get(), check.start, check.end))
    return PartVerdict::Unreadable;
  return hashEqual(actual, check.expected) ? PartVerdict::Passed : PartVerdict::Corrupt;
}

bool PartialFile::partChecked(const PartCheck& check, PartVerdict verdict) {
  assertTaskThread();
  if (check.part < 0 || check.part >= partCount_) return true;
  {
    ScopedLock lock(&mapLock_);
    underCheck_[static_cast<size_t>(check.part)] = false;
  }
  switch (verdict) {
    case PartVerdict::Passed:
      setPartBit(check.part);
      share();
      return true;
    case PartVerdict::Corrupt:
      getUIGateway()->message("%s %s %s %d", uiText(TextId::CorruptionFound).c_str(),
                              safeText(nameOrEmpty(meta_)).c_str(), uiText(TextId::At).c_str(),
                              check.part);
      break;
    case PartVerdict::Unreadable:
      getUIGateway()->message("ERROR file couldn't be hashed: %s ",
                              safeText(nameOrEmpty(meta_)).c_str());
      break;
  }
  partFailed(check.part);
  return false;
}

void PartialFile::partCheckDropped(const PartCheck& check) {
  assertTaskThread();
  if (check.part < 0 || check.part >= partCount_) return;
  ScopedLock lock(&mapLock_);
  underCheck_[static_cast<size_t>(check.part)] = false;
}

bool PartialFile::hasPartUnderCheck() const {
  ScopedLock lock(&mapLock_);
  for (bool checking : underCheck_)
    if (checking) return true;
  return false;
}

bool PartialFile::isUnderCheck(int part) const {
  ScopedLock lock(&mapLock_);
  return part >= 0 && part < partCount_ && underCheck_[static_cast<size_t>(part)];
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
    if (partBit(i)) continue;
    PartRange r = partRange(i);
    if (overlaps(r.start, r.end)) continue;
    const uint8_t* expected = meta_.partHashAt(i);
    if (expected == nullptr) continue;
    *checked = true;
    uint8_t actual[kHashLength];
    if (handle == nullptr || !hashFileRange(actual, handle, r.start, r.end)) {
      getUIGateway()->message("ERROR file couldn't be hashed: %s ",
                              safeText(nameOrEmpty(meta_)).c_str());
      partFailed(i);
      return false;
    }
    if (hashEqual(actual, expected)) {
      setPartBit(i);
      *passed = true;
    } else {
      getUIGateway()->message("%s %s %s %d", uiText(TextId::CorruptionFound).c_str(),
                              safeText(nameOrEmpty(meta_)).c_str(), uiText(TextId::At).c_str(), i);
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

void PartialFile::setPartBit(int i) {
  ScopedLock lock(&mapLock_);
  partMap_.set(i, true);
}

bool PartialFile::partBit(int i) const {
  ScopedLock lock(&mapLock_);
  return partMap_.get(i);
}

bool PartialFile::isHashSetKnown() const {
  ScopedLock lock(&mapLock_);
  return hashSetKnown_;
}

BitField PartialFile::getPartMap() const {
  ScopedLock lock(&mapLock_);
  return partMap_;
}

bool PartialFile::isFinished() const {
  if (!isComplete()) return false;
  if (partCount_ <= 1) return true;
  ScopedLock lock(&mapLock_);
  if (!hashSetKnown_) return false;
  for (int i = 0; i < partCount_; ++i)
    if (!partMap_.get(i)) return false;
  return true;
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
    setPartBit(i);
  }
  return true;
}

void PartialFile::sharePassedParts() {
  bool any = false;
  {
    ScopedLock lock(&mapLock_);
    for (int i = 0; i < partMap_.getCount() && !any; ++i) any = partMap_.get(i);
  }
  if (any) share();
}

bool PartialFile::savePartialInfo() {
  RecordSnapshot snapshot = takeRecord();
  return writeRecord(snapshot);
}

PartialFile::RecordSnapshot::RecordSnapshot(RecordSnapshot&& other) noexcept
    : path(std::move(other.path)),
      record(std::move(other.record)),
      syncDescriptor(std::exchange(other.syncDescriptor, -1)),
      sequence(other.sequence),
      guard(std::move(other.guard)) {}

PartialFile::RecordSnapshot::~RecordSnapshot() {
  if (syncDescriptor >= 0) ::close(syncDescriptor);
}

PartialFile::RecordSnapshot PartialFile::takeRecord() {
  RecordSnapshot snapshot;
  std::unique_ptr<FileMeta> record;
  {
    // Held while the handle and the data file's record are read: a completion marks itself
    // under this lock before it closes the handles and moves the file.
    ScopedLock lock(&record_->lock);
    if (record_->retired || record_->completing || dataState_.load() == kGone) return snapshot;
    if (writeHandle_) {
      writeHandle_->flush();
      snapshot.syncDescriptor = syncDescriptorOf(writeHandle_.get());
    }
    meta_.date = modificationTime(dataPath_);
    record = std::make_unique<FileMeta>(&meta_);
  }
  // A finished part that has not passed its check (it is being checked) is missing in the
  // record: a restart with the data file as recorded takes every gap-free part as passed.
  GapList missing;
  missing.assign(*this);
  int64_t unchecked = 0;
  if (partCount_ > 1 && isHashSetKnown()) {
    for (int i = 0; i < partCount_; ++i) {
      PartRange r = partRange(i);
      if (partBit(i) || overlaps(r.start, r.end)) continue;
      missing.addGap(r.start, r.end);
      unchecked += r.end - r.start;
    }
  }
  setNumberTag(*record, tagOneByteName(TagId::PartTrans),
               std::max<int64_t>(0, transferred_.load() - unchecked));
  record->setTagById(TagId::TempFileName, tempName_.c_str());
  int32_t priority = owner_->getPriority();
  record->setTagById(TagId::Priority2, &priority);
  int32_t paused = owner_->isPaused() ? 1 : 0;
  record->setTagById(TagId::State, &paused);
  std::vector<Gap> list = missing.gaps();
  for (size_t i = 0; i < list.size(); ++i) {
    setNumberTag(*record, gapTagName(TagId::GapStart, i).c_str(), list[i].start);
    setNumberTag(*record, gapTagName(TagId::GapEnd, i).c_str(), list[i].end);
  }
  snapshot.path = getRecordPath();
  snapshot.record = std::move(record);
  snapshot.sequence = ++recordSequence_;
  record_->taken.store(snapshot.sequence);
  snapshot.guard = record_;
  return snapshot;
}

bool PartialFile::writeRecord(RecordSnapshot& snapshot) {
  if (!snapshot.record || !snapshot.guard) return false;
  RecordGuard& guard = *snapshot.guard;
  if (snapshot.sequence < guard.taken.load()) return false;
  ScopedLock lock(&guard.lock);
  if (guard.retired || guard.completing || snapshot.sequence <= guard.written) return false;
  if (snapshot.syncDescriptor >= 0) {
    ::fdatasync(snapshot.syncDescriptor);
    ::close(snapshot.syncDescriptor);
    snapshot.syncDescriptor = -1;
  }
  FileMeta& record = *snapshot.record;
  bool ok = saveWholeFile(snapshot.path.c_str(), [&record](i4_file* out) {
    out->write_8(kProgressRecordMarker);
    return record.toBytes(out);
  });
  if (!ok) {
    getUIGateway()->message("ERROR: partial info not saved: %s", snapshot.path.c_str());
    return false;
  }
  guard.written = snapshot.sequence;
  return true;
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

void PartialFile::setCompleting(bool value) {
  ScopedLock lock(&record_->lock);
  record_->completing = value;
}

void PartialFile::retireRecord(int state, bool deleteRecord) {
  ScopedLock lock(&record_->lock);
  record_->retired = true;
  dataState_ = state;
  if (deleteRecord) i4_unlink(getRecordPath().c_str());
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
  setCompleting(true);
  closeFiles();

  uint8_t fileHash[kHashLength];
  // A read error says nothing about the data: keep the file and its record for another try.
  if (!hashDataFile(dataPath_, fileHash)) {
    ui->message("ERROR file couldn't be hashed: %s ", safeText(nameOrEmpty(meta_)).c_str());
    setCompleting(false);
    return CompleteResult::Unchecked;
  }

  const std::string name = nameOrEmpty(meta_);
  const std::string diskName = diskFileName(name.c_str(), meta_.hash);
  if (hashEqual(fileHash, meta_.hash)) {
    checked_ = true;
    return moveChecked();
  }

  ui->message("%s: %s", uiText(TextId::CorruptedDownload).c_str(), safeText(name).c_str());
  services_->removeSharedFile(meta_.hash);
  retireRecord(kGone, true);
  if (services_->getSaveCorrupted()) {
    std::string newPath;
    moveToDirectory(dataPath_.c_str(), diskName, services_->getTempDir().c_str(), newPath);
  } else {
    i4_unlink(dataPath_.c_str());
  }
  return CompleteResult::Corrupted;
}

PartialFile::CompleteResult PartialFile::moveChecked() {
  const std::string diskName = diskFileName(nameOrEmpty(meta_), meta_.hash);
  std::string newPath;
  if (!moveToDirectory(dataPath_.c_str(), diskName, services_->getIncomingDir().c_str(), newPath)) {
    // Still in the temp directory with its record (which nothing rewrites meanwhile), so a restart
    // finds it; uploads go on reading it there.
    int expected = kDone;
    dataState_.compare_exchange_strong(expected, kPartial);
    return CompleteResult::Unmoved;
  }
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
  services_->removeSharedFile(meta_.hash);
}

void PartialFile::share() {
  std::unique_ptr<FileMeta> offered;
  {
    ScopedLock lock(&mapLock_);
    if (sharedEntry_) return;
    sharedEntry_ = std::make_unique<FileMeta>(&meta_);
    sharedEntry_->setPath("");
    offered = std::make_unique<FileMeta>(sharedEntry_.get());
  }
  services_->addSharedFile(std::move(offered));
}

void PartialFile::reshare() {
  assertTaskThread();
  std::unique_ptr<FileMeta> offered;
  {
    ScopedLock lock(&mapLock_);
    if (sharedEntry_) offered = std::make_unique<FileMeta>(sharedEntry_.get());
  }
  if (offered) services_->addSharedFile(std::move(offered));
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
  {
    ScopedLock lock(&mapLock_);
    hashSetKnown_ = true;
  }
  // Parts that finished while the set was unknown are handed out for their checks now
  // (takePartChecks).
  return HashSetResult::Accepted;
}

bool PartialFile::needsPartFrom(const BitField& map) const {
  ScopedLock lock(&mapLock_);
  if (map.getCount() != partMap_.getCount()) return false;
  for (int i = 0; i < partMap_.getCount(); ++i)
    if (!partMap_.get(i) && map.get(i)) return true;
  return false;
}

bool PartialFile::hasPartFor(const BitField& map) const {
  ScopedLock lock(&mapLock_);
  if (map.getCount() != partMap_.getCount()) return false;
  for (int i = 0; i < partMap_.getCount(); ++i)
    if (partMap_.get(i) && !map.get(i)) return true;
  return false;
}

void PartialFile::copyHash(uint8_t* out) const {
  hashCopy(out, meta_.hash);
}

const char* fileNameOf(const PartialFile* file) {
  return file != nullptr ? file->getMeta().getFileName() : nullptr;
}

std::string fileBaseName(const char* name) {
  if (name == nullptr) return "";
  std::string s(name);
  size_t end = s.find_last_not_of("\\/");
  if (end == std::string::npos) return "";
  size_t start = s.find_last_of("\\/", end);
  start = start == std::string::npos ? 0 : start + 1;
  std::string base = s.substr(start, end - start + 1);
  if (base == "." || base == "..") return "";
  return base;
}

std::string diskFileName(const char* name, const uint8_t* fileHash) {
  std::string base = safeText(fileBaseName(name));
  if (base.size() > kMaxDiskNameLength) {
    size_t dot = base.rfind('.');
    std::string extension =
        dot != std::string::npos && dot > 0 && base.size() - dot <= kMaxKeptExtension
            ? base.substr(dot)
            : std::string();
    size_t cut = kMaxDiskNameLength - extension.size();
    for (int k = 0; k < kMaxContinuationBytes && cut > 0 &&
                    (static_cast<unsigned char>(base[cut]) & 0xC0) == 0x80;
         ++k)
      --cut;
    base = base.substr(0, cut) + extension;
  }
  // Nothing usable left ("", ".", "..", only separators): the file hash names the content, the
  // same on every run, and "download-" says the name is a stand-in.
  if (base.empty())
    base = std::string("download-") + (fileHash != nullptr ? hashToHex(fileHash).c_str() : "");
  return base;
}

bool moveToDirectory(const char* source, const std::string& fileName, const char* directory,
                     std::string& newPath) {
  const std::string dir = directory != nullptr ? directory : ".";
  std::string target;
  for (unsigned i = 1; i <= kLastNamePrefix; ++i) {
    target = dir;
    target += i4_path_separator;
    if (i > 1) target += std::to_string(i) + "_";
    target += fileName;
    // A link takes its name too, dangling or not: the move never writes through one.
    if (i4_entry_exists(target.c_str())) continue;
    if (i4_move_file(source, target.c_str()) == 0) {
      newPath = target;
      return true;
    }
    // Taken between the test and the move: the move refused to replace it, try the next name.
    if (!i4_entry_exists(target.c_str())) break;
  }
  getUIGateway()->message("%s %s %s", safeText(source).c_str(),
                          uiText(TextId::CouldNotBeMoved).c_str(), safeText(target).c_str());
  newPath = source != nullptr ? source : "";
  return false;
}

int64_t recordFileSize(const FileMeta& record) {
  int64_t size = 0;
  return numberTag(record, tagOneByteName(TagId::Size), size) ? size : 0;
}

bool readProgressRecord(i4_file* stream, FileMeta& record) {
  try {
    if (stream->read_8() != kProgressRecordMarker) return false;
    // A record is the whole file: bytes after it are damage.
    return record.fromDisk(stream) && stream->tell() == stream->size();
  } catch (const i4_err&) {
    return false;
  }
}
