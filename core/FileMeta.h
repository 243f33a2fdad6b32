#pragma once
// The record of a file: its MD4 file hash, its part hashes, its local path and time stamp, and the
// open-ended tags (name, size, type, ...).
//
// Disk form:    u32 date, 16-byte hash, u16 part count, count x 16-byte part hashes, tag list.
// Network form: 16-byte hash, u32 reserved (0), u16 reserved (0), tag list.
// The path is in neither form.
#include <cstdint>

#include "foundation/LL.h"
#include "foundation/Meta.h"
#include "v4oru/string/string.h"

class i4_file;

// The largest file the size tag can describe: it is an unsigned 32-bit number on the wire. A
// larger file can be neither shared nor downloaded.
inline constexpr uint32_t kMaxWireFileSize = 0xFFFFFFFFu;

class FileMeta : public Meta {
 public:
  FileMeta();
  // An empty record, then copyFrom(other).
  explicit FileMeta(const FileMeta* other);
  ~FileMeta() override;
  FileMeta(const FileMeta&) = delete;
  FileMeta& operator=(const FileMeta&) = delete;

  bool toNetwork(i4_file* stream) override;
  // Appends the tags read to those present; date and part hashes stay as they were.
  bool fromNetwork(i4_file* stream) override;
  bool toBytes(i4_file* stream) override;
  // Replaces the tags and part hashes.
  bool fromDisk(i4_file* stream) override;
  // The size of the network form.
  int getSize() override;
  // Tags, path, date, hash and part hashes of another file record (tags only for another kind of
  // record); nothing for null or this record.
  void copyFrom(const Meta* other) override;

  void setPath(const char* text) { path = text; }
  // The value of the name tag, or null.
  const char* getFileName() const { return getName(); }
  void setFileName(const char* text);
  // The value of the size tag, an unsigned 32-bit number as on the wire; 0 when missing.
  uint32_t getFileSize() const;

  // u16 count, then 16 bytes per part hash.
  void writePartHashes(i4_file* stream) const;
  // Replaces the part hashes by those read; false, before anything is allocated, for a count the
  // rest of the stream cannot hold; a short stream raises the platform error.
  bool readPartHashes(i4_file* stream);
  int partHashesSize() const;
  int partCount() const { return partHashes.count(); }
  // The part hash at index, or null.
  const uint8_t* partHashAt(int index) const;
  // Appends a copy of the 16 bytes.
  void addPartHash(const uint8_t* h);
  void clearPartHashes();

  // Time stamp of the file as the hasher recorded it; 0 for records from the network.
  uint32_t date = 0;
  // Local path of a shared or hashed file; empty for remote records.
  i4_string path;
  // MD4 file hash; all zero when absent.
  uint8_t hash[16] = {};
  // Owned 16-byte blocks (new uint8_t[16], freed with delete[]), one per part in part order.
  LL partHashes;
};

// Copies the tags only (Meta::copyFrom of the destination).
void copyMeta(Meta* destination, const Meta* source);
