/*
 * Reads and writes a file record in two byte forms and keeps its owned list of 16-byte part
 * hashes. Each reader and writer handles the record's own fields inside a try that turns a
 * platform error into false. It then hands the stream to Meta for the tag list, so these fields
 * always come before the tags. The disk form carries the date and the part hashes, while the
 * network form carries the hash and six reserved zero bytes. Part-hash blocks are allocated on add
 * or read and freed by clearPartHashes, which the destructor, copyFrom and readPartHashes call
 * first.
 */
#include "core/FileMeta.h"

#include <cstring>

#include "foundation/DecodeBudget.h"
#include "foundation/Hash.h"
#include "foundation/MetaTag.h"
#include "v4oru/error/error.h"
#include "v4oru/file/file.h"

FileMeta::FileMeta() = default;

FileMeta::FileMeta(const FileMeta* other) {
  copyFrom(other);
}

FileMeta::~FileMeta() {
  clearPartHashes();
}

bool FileMeta::toNetwork(i4_file* stream) {
  try {
    hashWrite(hash, stream);
    // These reserved fields are written as zeros, and fromNetwork reads and discards the same six
    // bytes, which keeps the two forms in step.
    stream->write_32(0);
    stream->write_16(0);
  } catch (const i4_err&) {
    return false;
  }
  return Meta::toNetwork(stream);
}

bool FileMeta::fromNetwork(i4_file* stream) {
  try {
    stream->readAll(hash, 16);
    stream->read_32();
    stream->read_16();
  } catch (const i4_err&) {
    return false;
  }
  return Meta::fromNetwork(stream);
}

bool FileMeta::toBytes(i4_file* stream) {
  try {
    stream->write_32(date);
    hashWrite(hash, stream);
    writePartHashes(stream);
  } catch (const i4_err&) {
    return false;
  }
  return Meta::toBytes(stream);
}

bool FileMeta::fromDisk(i4_file* stream) {
  try {
    date = stream->read_32();
    stream->readAll(hash, 16);
    // A count that does not fit returns false from inside the try, so the tag list is never read.
    if (!readPartHashes(stream)) return false;
  } catch (const i4_err&) {
    return false;
  }
  return Meta::fromDisk(stream);
}

int FileMeta::getSize() {
  // 22 is the 16-byte hash plus the reserved u32 and u16 that toNetwork writes before the tags.
  return Meta::getSize() + 22;
}

void FileMeta::copyFrom(const Meta* other) {
  if (other == nullptr || other == this) return;
  Meta::copyFrom(other);
  const auto* file = dynamic_cast<const FileMeta*>(other);
  if (file == nullptr) return;
  path = file->path;
  date = file->date;
  hashCopy(hash, file->hash);
  // The old list is cleared first so the copy replaces the part hashes rather than adding to them.
  // The self-copy check above matters because clearing first would free the source's blocks before
  // they are read.
  clearPartHashes();
  LLNode* cursor = nullptr;
  while (void* item = LL::next(&file->partHashes, cursor)) addPartHash(static_cast<uint8_t*>(item));
}

void FileMeta::setFileName(const char* text) {
  setTagById(TagId::Name, text);
}

uint32_t FileMeta::getFileSize() const {
  return static_cast<uint32_t>(getTagIntById(TagId::Size));
}

void FileMeta::writePartHashes(i4_file* stream) const {
  stream->write_16(static_cast<uint32_t>(partHashes.count()));
  LLNode* cursor = nullptr;
  while (void* item = LL::next(&partHashes, cursor)) hashWrite(static_cast<uint8_t*>(item), stream);
}

bool FileMeta::readPartHashes(i4_file* stream) {
  clearPartHashes();
  uint16_t count = stream->read_16();
  // A count the rest of the stream cannot hold fails before anything is allocated.
  if (!countFits(stream, count, kHashLength)) return false;
  for (uint16_t i = 0; i < count; ++i) {
    auto* block = new uint8_t[16];
    try {
      stream->readAll(block, 16);
    } catch (...) {
      delete[] block;
      throw;
    }
    partHashes.append(block);
  }
  return true;
}

int FileMeta::partHashesSize() const {
  // For example, 3 parts give 16 * 3 + 2 = 50 bytes, the same number writePartHashes writes.
  return 16 * partHashes.count() + 2;
}

const uint8_t* FileMeta::partHashAt(int index) const {
  // getAt takes a u16 index, so a larger index is refused here instead of wrapping to a low one.
  if (index < 0 || index > 0xFFFF) return nullptr;
  return static_cast<const uint8_t*>(partHashes.getAt(static_cast<uint16_t>(index)));
}

void FileMeta::addPartHash(const uint8_t* h) {
  auto* block = new uint8_t[16];
  std::memcpy(block, h, 16);
  partHashes.append(block);
}

void FileMeta::clearPartHashes() {
  LLNode* cursor = nullptr;
  while (void* item = LL::next(&partHashes, cursor)) delete[] static_cast<uint8_t*>(item);
  partHashes.clear();
}

void copyMeta(Meta* destination, const Meta* source) {
  // The qualified call skips virtual dispatch, so only the tags are copied even when both records
  // are FileMeta.
  if (destination != nullptr) destination->Meta::copyFrom(source);
}
