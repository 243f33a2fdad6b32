/*
 * Builds, writes and reads back the progress record of a partial file. On the task thread, seal
 * puts the progress fields into the file record as tags and numbers the snapshot from the record's
 * counter. Any thread can later pass that snapshot to write, which checks the Guard shared with
 * the ProgressRecord, syncs the data file, then saves the marker byte and the record bytes through
 * saveWholeFile. When a download resumes, readProgressRecord, takeGaps and takeTransferred parse a
 * record back and strip its progress tags. numberTag and setNumberTag choose a 32-bit or a 64-bit
 * tag by the size of the value.
 */
#include "transfers/partial/ProgressRecord.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "foundation/MetaTag.h"
#include "foundation/SafeSave.h"
#include "foundation/UIGateway.h"
#include "v4oru/error/error.h"
#include "v4oru/file/file.h"

namespace {

// An int tag holds an unsigned 32-bit number here (sizes and positions are never negative); a
// 64-bit tag holds larger ones.
bool numberTag(const Meta& meta, const char* name, int64_t& out) {
  MetaTag* tag = meta.findTag(name);
  if (tag == nullptr) return false;
  // The four bytes of an int tag are read as unsigned, so a stored bit pattern of -1 comes back as
  // 4294967295.
  if (tag->getType() == MetaTagType::Int) {
    uint32_t v;
    std::memcpy(&v, tag->getValue(), sizeof v);
    out = v;
    return true;
  }
  if (tag->getType() == MetaTagType::Int64) {
    int64_t v;
    std::memcpy(&v, tag->getValue(), sizeof v);
    // A negative 64-bit value counts as absent: the caller's default stays.
    if (v < 0) return false;
    out = v;
    return true;
  }
  return false;
}

void setNumberTag(Meta& meta, const char* name, int64_t value) {
  // Negatives are stored as 0; 0xFFFFFFFF still goes into an int tag, while 0x100000000 needs an
  // Int64 tag.
  if (value < 0) value = 0;
  if (value <= 0xFFFFFFFFLL) {
    auto v = static_cast<int32_t>(static_cast<uint32_t>(value));
    meta.setTag(name, &v, MetaTagType::Int);
  } else {
    meta.setTag(name, &value, MetaTagType::Int64);
  }
}

std::string gapTagName(int id, size_t index) {
  // The id's one-byte name followed by the decimal index, so gap 12 gets that byte plus "12".
  return std::string(tagOneByteName(id)) + std::to_string(index);
}

}  // namespace

// The descriptor is set to -1 in the moved-from snapshot, so only one destructor closes it.
ProgressRecord::Snapshot::Snapshot(Snapshot&& other) noexcept
    : path(std::move(other.path)),
      record(std::move(other.record)),
      syncDescriptor(std::exchange(other.syncDescriptor, -1)),
      sequence(other.sequence),
      guard(std::move(other.guard)) {}

ProgressRecord::Snapshot::~Snapshot() {
  if (syncDescriptor >= 0) ::close(syncDescriptor);
}

void ProgressRecord::Snapshot::syncThrough(i4_file* writeHandle) {
  writeHandle->flush();
  // A duplicate, so the data is synced before its record is written even when the handle was
  // closed meanwhile; -1 without one.
  auto* unix = dynamic_cast<i4_unix_file_class*>(writeHandle);
  // Handles that are not unix files get -1, and write then skips the sync.
  syncDescriptor = unix != nullptr ? ::fcntl(unix->descriptor(), F_DUPFD_CLOEXEC, 0) : -1;
}

void ProgressRecord::seal(Snapshot& snapshot, std::string path, std::unique_ptr<FileMeta> record,
                          const Fields& fields) {
  setNumberTag(*record, tagOneByteName(TagId::PartTrans), fields.transferred);
  record->setTagById(TagId::TempFileName, fields.tempName.c_str());
  int32_t priority = fields.priority;
  record->setTagById(TagId::Priority2, &priority);
  int32_t paused = fields.paused ? 1 : 0;
  record->setTagById(TagId::State, &paused);
  for (size_t i = 0; i < fields.missing.size(); ++i) {
    setNumberTag(*record, gapTagName(TagId::GapStart, i).c_str(), fields.missing[i].start);
    setNumberTag(*record, gapTagName(TagId::GapEnd, i).c_str(), fields.missing[i].end);
  }
  snapshot.path = std::move(path);
  snapshot.record = std::move(record);
  snapshot.sequence = ++sequence_;
  // taken is atomic so write can drop a stale snapshot before it takes the lock.
  guard_->taken.store(snapshot.sequence);
  snapshot.guard = guard_;
}

bool ProgressRecord::write(Snapshot& snapshot) {
  if (!snapshot.record || !snapshot.guard) return false;
  Guard& guard = *snapshot.guard;
  // For example, snapshot 3 is dropped at once when snapshot 5 was already sealed.
  if (snapshot.sequence < guard.taken.load()) return false;
  ScopedLock lock(&guard.lock);
  // An older snapshot that reaches this point after a newer one was written is refused here.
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
  // Only a successful save advances written, so after a failed snapshot 4 a snapshot 5 can still
  // be saved.
  guard.written = snapshot.sequence;
  return true;
}

void ProgressRecord::setCompleting(bool value) {
  ScopedLock lock(&guard_->lock);
  guard_->completing = value;
}

std::vector<Gap> ProgressRecord::takeGaps(FileMeta& record) {
  std::vector<Gap> read;
  for (size_t i = 0;; ++i) {
    std::string startName = gapTagName(TagId::GapStart, i);
    int64_t start = 0;
    // Reading stops at the first index that lacks either its start tag or its end tag.
    if (!numberTag(record, startName.c_str(), start)) break;
    record.removeTag(startName.c_str());
    std::string endName = gapTagName(TagId::GapEnd, i);
    int64_t end = 0;
    if (!numberTag(record, endName.c_str(), end)) break;
    record.removeTag(endName.c_str());
    read.push_back({start, end});
  }
  return read;
}

int64_t ProgressRecord::takeTransferred(FileMeta& record) {
  int64_t transferred = 0;
  numberTag(record, tagOneByteName(TagId::PartTrans), transferred);
  // The tag is removed even when it could not be read as a number.
  record.removeTagById(TagId::PartTrans);
  return transferred;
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
