#include "foundation/MetaList.h"

#include <memory>

#include "foundation/DecodeBudget.h"
#include "foundation/ListLock.h"
#include "foundation/SafeSave.h"
#include "foundation/UIGateway.h"
#include "v4oru/error/error.h"
#include "v4oru/file/file.h"
#include "v4oru/file/file_system.h"

namespace {
// Reads in large pieces from the file, not a system call per field.
constexpr int kLoadBuffer = 64 * 1024;

// The smallest record: an empty tag list's u32 count (records of other kinds are larger).
constexpr int kMinRecordBytes = 4;

// A file being loaded, its size taken once: the readers ask for the bytes that remain before
// every length they read, and a descriptor file answers size() with system calls each time. Saves
// replace the file by a rename, so the open file does not change meanwhile.
class KnownSizeReader : public i4_file {
 public:
  explicit KnownSizeReader(i4_file* inner) : inner_(inner), size_(inner->size()) {}
  int read(void* buffer, int n) override { return inner_->read(buffer, n); }
  int write(const void*, int) override { return -1; }
  int64_t seek(int64_t offset) override { return inner_->seek(offset); }
  int64_t size() override { return size_; }
  int64_t tell() override { return inner_->tell(); }

 private:
  i4_file* inner_;
  int64_t size_;
};

// The u32 count and the records after it, appended to the list. Stream errors pass as i4_err;
// the record being read is deleted either way.
bool readRecords(MetaList* list, i4_file* stream, bool network) {
  uint32_t count = stream->read_32();
  // Every record takes at least kMinRecordBytes: a count beyond what the rest of the stream can
  // hold gets one read past the bytes that are there, which fails. The records read before stay.
  uint64_t fits = static_cast<uint64_t>(remainingBytes(stream)) / kMinRecordBytes;
  uint64_t tries = count <= fits ? count : fits + 1;
  for (uint32_t i = 0; i < count; ++i) {
    bool ok = i < tries && DecodeBudget::charge(DecodeBudget::kRecordCost);
    std::unique_ptr<Meta> record(ok ? list->createItem() : nullptr);
    if (!ok || !(network ? record->fromNetwork(stream) : record->fromDisk(stream))) {
      getUIGateway()->debug("meta #:%d, n=%d\n", static_cast<int>(count), static_cast<int>(i));
      if (network)
        getUIGateway()->debug("ERROR: MetaList::fromNetwork()\n");
      else
        getUIGateway()->print("ERROR: MetaList::fromDisk()\n");
      return false;
    }
    list->addRead(record.release());
  }
  return true;
}
}  // namespace

bool MetaList::toNetwork(i4_file* stream) {
  return Serializable::saveList(stream, &list_, true);
}

bool MetaList::toBytes(i4_file* stream) {
  try {
    if (stream->write_8(kDiskMarker) != 1) return false;
  } catch (const i4_err&) {
    return false;
  }
  return Serializable::saveList(stream, &list_, false);
}

bool MetaList::fromDisk(i4_file* stream) {
  if (stream->read_8() != kDiskMarker) return false;
  return readRecords(this, stream, false);
}

bool MetaList::fromNetwork(i4_file* stream) {
  DecodeBudget budget(stream);
  try {
    return readRecords(this, stream, true);
  } catch (const i4_err&) {
    return false;
  }
}

int MetaList::getSize() {
  return Serializable::listSize(&list_);
}

Meta* MetaList::createItem() {
  return new Meta();
}

bool MetaList::load(const char* path) {
  // Only a regular file: a FIFO or a device there must not hold up the caller.
  i4_file* file = i4_open_file(path, I4_FILE_READ | I4_FILE_REGULAR);
  if (file == nullptr) return false;
  bool whole = false;
  {
    // The buffered file owns (and closes) the descriptor file.
    i4_buffered_file_class buffered(file, kLoadBuffer, 0);
    try {
      KnownSizeReader reader(&buffered);
      // Bytes after the counted records are records a damaged count no longer covers, or damage
      // appended: either way the file did not load whole.
      whole = fromDisk(&reader) && reader.tell() == reader.size();
    } catch (const i4_err&) {
      whole = false;
    }
  }
  // The next save would write only the records read before the damage: the file is kept aside
  // first, so the records after it are not lost for good.
  if (!whole) keepDamagedFileAside(path);
  return whole;
}

bool MetaList::save(const char* path) {
  return saveWholeFile(path, [this](i4_file* image) { return toBytes(image); });
}

void MetaList::copyFrom(MetaList* other) {
  if (other == nullptr || other == this) return;
  ListLock mine(&list_);
  ListLock theirs(&other->list_);
  LLNode* cursor = nullptr;
  while (void* item = LL::next(&list_, cursor)) delete static_cast<Meta*>(item);
  list_.LL::clear();
  cursor = nullptr;
  while (void* item = LL::next(&other->list_, cursor)) {
    Meta* copy = createItem();
    copy->copyFrom(static_cast<Meta*>(item));
    list_.LL::append(copy);
  }
}

void MetaList::removeAll(MetaList* other) {
  if (other == nullptr || other == this) return;
  ListLock mine(&list_);
  ListLock theirs(&other->list_);
  LLNode* cursor = nullptr;
  while (void* item = LL::next(&other->list_, cursor)) list_.LL::remove(item);
}

void MetaList::addAll(MetaList* other) {
  if (other == nullptr || other == this) return;
  ListLock mine(&list_);
  LLNode* cursor = nullptr;
  while (void* item = LL::next(&other->list_, cursor)) list_.LL::append(item);
}

void MetaList::clear() {
  ListLock lock(&list_);
  LLNode* cursor = nullptr;
  while (void* item = LL::next(&list_, cursor)) delete static_cast<Meta*>(item);
  list_.LL::clear();
}

void MetaList::print() {
  ListLock lock(&list_);
  int i = 0;
  LLNode* cursor = nullptr;
  while (void* item = LL::next(&list_, cursor)) {
    getUIGateway()->message("\nMeta (%d)", i++);
    static_cast<Meta*>(item)->print();
  }
}
