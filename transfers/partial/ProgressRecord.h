#pragma once
// The progress record <n>.part.met of a partial file, which lets the download resume: the
// snapshot taken on the task thread, its writing anywhere, and the reading of its fields.
//
// Form: u8 0xE0, then the disk form of the file record, whose tags end with "part trans" (id 8),
// "tempFileName" (id 18), "Priority" (id 24), "state" (id 20) and, per gap i, a tag named byte
// 0x09 + decimal i (start) and one named byte 0x0A + decimal i (end). Numbers that fit 32 bits
// are int tags, larger ones 64-bit tags.
//
// Threads: one lock, the record lock, serialises writing the record with retiring it (a
// completion or a discard), so a save never re-creates the record of a finished file. It is shared
// with the snapshots still to be written. Lock order: a download's lock, then the record lock,
// then the gap list mutex.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/FileMeta.h"
#include "transfers/partial/GapList.h"
#include "v4oru/threads/threads.h"

class i4_file;

class ProgressRecord {
 public:
  // Who may write the record: one writer at a time, a snapshot never over a newer one, nothing
  // once the file was completed or discarded. A snapshot with a newer one taken after it is not
  // written at all: the newer one follows, and each write waits for the data to reach the disk.
  struct Guard {
    i4_mutex lock;
    bool retired = false;
    bool completing = false;
    uint64_t written = 0;
    std::atomic<uint64_t> taken{0};
  };
  // The record as it stands, taken on the task thread and written anywhere. The data it describes
  // reaches the disk (through syncDescriptor, a duplicate of the write handle's) before the record
  // does, so after a power loss the record never claims bytes the disk does not hold.
  struct Snapshot {
    Snapshot() = default;
    Snapshot(Snapshot&& other) noexcept;
    Snapshot& operator=(Snapshot&&) = delete;
    ~Snapshot();
    // Flushes the data file's write handle and keeps a duplicate of its descriptor to sync.
    void syncThrough(i4_file* writeHandle);
    std::string path;
    std::unique_ptr<FileMeta> record;
    int syncDescriptor = -1;
    uint64_t sequence = 0;
    std::shared_ptr<Guard> guard;
  };
  // The progress fields a record carries besides the file record.
  struct Fields {
    int64_t transferred = 0;
    std::string tempName;
    int32_t priority = 0;
    bool paused = false;
    std::vector<Gap> missing;
  };

  // Task thread, the first step of a snapshot: `capture` (the data synced, the file record
  // copied; null when there is nothing to write) runs under the record lock, so a completion,
  // which marks itself under it before it closes the handles and moves the file, waits for it.
  // Null without running it once the record is retired or a completion runs.
  template <typename Capture>
  std::unique_ptr<FileMeta> capture(Capture&& capture) {
    ScopedLock lock(&guard_->lock);
    if (guard_->retired || guard_->completing) return nullptr;
    return capture();
  }
  // Task thread, the last step: the record with its fields, numbered after every earlier one.
  void seal(Snapshot& snapshot, std::string path, std::unique_ptr<FileMeta> record,
            const Fields& fields);
  // Any thread: writes the snapshot through a temporary file and a rename unless a newer one was
  // written or the record was retired meanwhile. False when it was not written (reported when the
  // file could not be written).
  static bool write(Snapshot& snapshot);
  // While a completion runs no record is written.
  void setCompleting(bool value);
  // No record is written any more; `whileHeld` runs under the record lock.
  template <typename WhileHeld>
  void retire(WhileHeld&& whileHeld) {
    ScopedLock lock(&guard_->lock);
    guard_->retired = true;
    whileHeld();
  }

  // Reading a record back: the gaps it lists (their tags are removed) ...
  static std::vector<Gap> takeGaps(FileMeta& record);
  // ... and the bytes it says were transferred (the tag is removed; 0 without it).
  static int64_t takeTransferred(FileMeta& record);

 private:
  std::shared_ptr<Guard> guard_ = std::make_shared<Guard>();
  // Task thread: the last snapshot's number.
  uint64_t sequence_ = 0;
};

// The file size from the record's "Size" tag: an int tag read as unsigned 32 bits, or a 64-bit
// tag; 0 when missing or negative.
int64_t recordFileSize(const FileMeta& record);

// The first byte of a progress record.
inline constexpr uint8_t kProgressRecordMarker = 0xE0;

// Reads a progress record: the 0xE0 marker and the disk form of a file record, up to the end of
// the stream; false when anything fails or bytes are left.
bool readProgressRecord(i4_file* stream, FileMeta& record);
