#pragma once
// The on-disk side of one download: the growing data file <n>.part in the temp directory, its
// missing ranges (the GapList base), the check of every finished part against its part hash, the
// progress record <n>.part.met that lets the download resume, the reading of finished ranges for
// uploads, and at the end the whole-file check and the move to the incoming directory.
//
// Progress record: u8 0xE0, then the disk form of the file record, whose tags end with
// "part trans" (id 8), "tempFileName" (id 18), "Priority" (id 24), "state" (id 20) and, per gap
// i, a tag named byte 0x09 + decimal i (start) and one named byte 0x0A + decimal i (end). Numbers
// that fit 32 bits are int tags, larger ones 64-bit tags.
//
// Threads: the download-side operations run under the download's lock; verifyOnLoad runs on the
// hash thread without it and complete on the completion thread while the download takes no blocks.
// The check of a finished part and the writing of a record are handed out by the task thread
// (takePartChecks, takeRecord) and done elsewhere (checkPart, writeRecord).
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/FileMeta.h"
#include "foundation/BitField.h"
#include "foundation/RefCounter.h"
#include "transfers/partial/GapList.h"
#include "transfers/partial/PartialFileHost.h"
#include "v4oru/threads/threads.h"

class i4_file;

class PartialFile : public RefCounter, public GapList {
 public:
  enum DataState { kPartial = 0, kDone = 1, kGone = 2 };
  enum ReadResult { kRead = 0, kReadDone = 1, kReadGone = 2, kNotAvailable = 3 };
  enum class HashSetResult { Ignored, Refused, Accepted };
  // Unmoved: the file passed its check but could not be moved to the incoming directory; it stays
  // a partial file (data and record kept) until moveChecked succeeds.
  enum class CompleteResult { Done, Corrupted, Unchecked, Unmoved };
  // The part map is a bit field with a 16-bit count.
  static constexpr int kMaxParts = BitField::kMaxCount;

  PartialFile(PartialFileOwner* owner, PartialFileServices* services);
  ~PartialFile() override;

  // A new download from a search result: new temp name, empty data file, the gap [0, size), and
  // a first progress record. False when the record's size is unusable or the file cannot be made.
  bool createNew(const FileMeta& record);
  // Resumes from a progress record (which loses the progress tags): 0 failed, 1 loaded, 2 loaded
  // and paused.
  int loadFromInfo(FileMeta& record);
  // Takes the record as the file's own; false when its size needs more parts than a part map holds.
  bool setMeta(const FileMeta& record);

  // The first free <n>.part in the directory, from a process-wide counter (1.part first).
  static std::string newTempName(const std::string& tempDir);

  // The error (errno) of the last write that fell short, or 0; reading it clears it. The bytes
  // not written stay missing.
  int takeWriteError() { return std::exchange(writeError_, 0); }

  // A data packet positioned after the file hash: u32 start, u32 end, then end - start bytes.
  // Reports the block's range (0, 0 when it was refused) and returns false once the file is
  // finished (no gaps and, with several parts, every part checked). Checks no part: the parts it
  // finished are handed out by takePartChecks.
  bool writeBlock(i4_file* packet, int64_t& outStart, int64_t& outEnd);
  // The same for bytes already at hand.
  bool writeData(int64_t start, int64_t end, const uint8_t* data, int64_t& outStart,
                 int64_t& outEnd);
  // Gathering: bytes received in order are held in memory and written together, so a range that
  // arrives in many small blocks costs a few writes instead of one per block. Held bytes are still
  // missing (the record, uploads and part checks see them as not there) until they are written.
  // Task thread only, like the writes.
  //
  // Takes the still-missing bytes of [start, end): appended to the held run that ends at start, or
  // a new run. A held run that the block overlaps is written first. Runs are written when they
  // would exceed kGatherBytes, when a new run needs the room of the oldest, and when the block
  // ends the range it was asked in, [rangeStart, rangeEnd) (every run in that range is written
  // then). The ranges that reached the disk are appended to `written`. False after a short write
  // (takeWriteError, failedRange): nothing more is held then, what was held is missing again.
  bool gatherData(int64_t start, int64_t end, const uint8_t* data, int64_t rangeStart,
                  int64_t rangeEnd, std::vector<Gap>& written);
  // Writes every held run, lowest offset first.
  void writeGathered(std::vector<Gap>& written);
  bool hasGathered() const { return !runs_.empty(); }
  // The runs' buffers are given back once nothing was gathered for this long.
  static constexpr int kGatherIdleMs = 2000;
  void ageGatherBuffers(int ms);
  // Drops what is held (it stays missing) and gives the buffers back: the file takes no more
  // blocks for now.
  void releaseGatherBuffers();
  // The run whose write fell short last (with takeWriteError).
  Gap failedRange() const { return failedRange_; }
  // Bytes one held run may grow to, and how many runs are held at most.
  static constexpr int64_t kGatherBytes = 256 * 1024;
  static constexpr size_t kMaxGatherRuns = 3;

  // Checks every finished, unchecked part whose hash is known, here and now. False on a read error
  // (the part is missing again and the check stops). Never on the task thread.
  bool verifyParts();

  // A finished part handed out for its check: where it lies and the hash it must have.
  struct PartCheck {
    int part = 0;
    int64_t start = 0;
    int64_t end = 0;
    uint8_t expected[16] = {};
  };
  enum class PartVerdict { Passed, Corrupt, Unreadable };
  // Task thread: the parts all of whose bytes are here, whose hash is known and that have neither
  // passed nor are under check. Each is under check from now on: none of it is missing, so no
  // block is written into it and none of it is asked for until its verdict.
  std::vector<PartCheck> takePartChecks();
  // The same for the parts that meet [start, end) (a range just written).
  std::vector<PartCheck> takePartChecks(int64_t start, int64_t end);
  // Off the task thread: the part's bytes in the data file against its hash.
  static PartVerdict checkPart(const std::string& dataPath, const PartCheck& check);
  // Task thread: the verdict of a check handed out. A corrupt or unreadable part is reported and
  // missing again (false); a part that passed is shared.
  bool partChecked(const PartCheck& check, PartVerdict verdict);
  // Task thread: a check whose verdict is not wanted; the part waits for another check.
  void partCheckDropped(const PartCheck& check);
  bool isUnderCheck(int part) const;
  bool hasPartUnderCheck() const;
  // The check of a resumed file: with the data file's time as recorded, every gap-free part with a
  // known hash passes without reading; otherwise the parts are checked as verifyParts does. Runs
  // off the task thread, so it shares nothing: sharePassedParts does that afterwards.
  bool verifyOnLoad();
  // Task thread: shares the file when any part has passed its check.
  void sharePassedParts();
  // Writes the progress record through a temporary file and a rename, here and now. Never for a
  // file that was completed or discarded. False when it was not written.
  bool savePartialInfo();

  // Who may write the record: one writer at a time, a snapshot never over a newer one, nothing
  // once the file was completed or discarded. A snapshot with a newer one taken after it is not
  // written at all: the newer one follows, and each write waits for the data to reach the disk.
  struct RecordGuard {
    i4_mutex lock;
    bool retired = false;
    bool completing = false;
    uint64_t written = 0;
    std::atomic<uint64_t> taken{0};
  };
  // The progress record as it stands, taken on the task thread and written anywhere. The data it
  // describes reaches the disk (through syncDescriptor, a duplicate of the write handle's) before
  // the record does, so after a power loss the record never claims bytes the disk does not hold.
  struct RecordSnapshot {
    RecordSnapshot() = default;
    RecordSnapshot(RecordSnapshot&& other) noexcept;
    RecordSnapshot& operator=(RecordSnapshot&&) = delete;
    ~RecordSnapshot();
    std::string path;
    std::unique_ptr<FileMeta> record;
    int syncDescriptor = -1;
    uint64_t sequence = 0;
    std::shared_ptr<RecordGuard> guard;
  };
  // Task thread: the record now; one without a record (nothing to write) for a file completed or
  // discarded. Parts not passed yet are missing in it, so a restart never takes them unchecked.
  RecordSnapshot takeRecord();
  // Any thread: writes the snapshot unless a newer one was written or the record was retired
  // meanwhile. False when it was not written (reported when the file could not be written).
  static bool writeRecord(RecordSnapshot& snapshot);
  // For an upload of the incomplete file, which reads ahead: kRead with the bytes present from
  // start on, up to the first missing one or end, whichever comes first, in buffer (count
  // receives how many, at least one); kReadDone when the file moved to the incoming directory,
  // kReadGone, or kNotAvailable for a range outside the file, starting at a missing byte, or
  // unreadable.
  int readPresent(uint8_t* buffer, int64_t start, int64_t end, int64_t& count);
  void closeFiles();
  // On the completion thread: checks the whole file and moves it. Unchecked (data and record
  // kept) when the file cannot be read.
  CompleteResult complete();
  // On the completion thread, after complete() gave Unmoved: the move tried again, no new check.
  CompleteResult moveChecked();
  // Whether the whole file passed its check (complete() gave Unmoved).
  bool isChecked() const { return checked_.load(); }
  // The download is cancelled: data file and record deleted, unshared.
  void discard();
  // Shares the incomplete file, once: from the task thread when a part passes, or from the
  // completion thread when a file that never was shared completes.
  void share();
  // Task thread: shares it again after the shared list was rebuilt.
  void reshare();
  // A hash-set answer: u16 count, then count 16-byte hashes. Accepted only while no set is known,
  // with one hash per part that combine to the file hash; the finished parts are then checked.
  HashSetResult setHashSet(i4_file* stream);
  // Equal part counts, and the other map has a part this one lacks (needsPartFrom) or lacks one
  // this one has passed (hasPartFor).
  bool needsPartFrom(const BitField& map) const;
  bool hasPartFor(const BitField& map) const;
  bool isFinished() const;

  FileMeta& getMeta() { return meta_; }
  const FileMeta& getMeta() const { return meta_; }
  void copyHash(uint8_t* out) const;
  const std::string& getTempName() const { return tempName_; }
  const std::string& getDataPath() const { return dataPath_; }
  std::string getRecordPath() const { return dataPath_ + ".met"; }
  int64_t getSize() const { return size_; }
  int getPartCount() const { return partCount_; }
  int64_t getTransferred() const { return transferred_.load(); }
  int64_t getTempSize() const { return tempSize_.load(); }
  int getDataState() const { return dataState_.load(); }
  bool isHashSetKnown() const;
  BitField getPartMap() const;

 private:
  struct PartRange {
    int64_t start;
    int64_t end;
  };
  PartRange partRange(int i) const;
  // Checks the parts; `checked` tells whether any part was hashed (passed or failed), `passed`
  // whether any passed. Shares nothing.
  bool checkParts(bool* checked, bool* passed);
  // checkParts, then shares the file when a part passed (task thread).
  bool checkAndShare(bool* checked);
  void partFailed(int i);
  void setPartBit(int i);
  bool partBit(int i) const;
  void retireRecord(int state, bool deleteRecord);
  // A held run of bytes that starts at `start`.
  struct Run {
    int64_t start = 0;
    std::vector<uint8_t> bytes;
    int64_t end() const { return start + static_cast<int64_t>(bytes.size()); }
  };
  // Writes the run at its offset (the part written is no longer missing) and forgets it; after a
  // short write every run is dropped (false).
  bool writeRun(size_t index, std::vector<Gap>& written);
  // Forgets every held run (their bytes stay missing).
  void dropRuns();
  // Writes data at start, as far as the disk takes it; the count written.
  int writeAt(int64_t start, const uint8_t* data, int n);
  // Records the bytes written at [start, end): no longer missing.
  void noteWritten(int64_t start, int64_t end);
  bool writeNow(int64_t start, const uint8_t* data, int n, std::vector<Gap>& written);
  // Reads [start, end) of the data file, all of it present.
  int readPresentRange(uint8_t* buffer, int64_t start, int64_t end);
  void setCompleting(bool value);

  PartialFileOwner* owner_;
  PartialFileServices* services_;
  FileMeta meta_;
  // The record the incomplete file is shared under; made once, under mapLock_.
  std::unique_ptr<FileMeta> sharedEntry_;
  std::string tempName_;
  // Where the data file lives while it is partial; meta_.path follows the file when it moves.
  std::string dataPath_;
  std::unique_ptr<i4_file> writeHandle_;
  // Guards the read handle and the data-state change of closeFiles.
  i4_mutex readLock_;
  std::unique_ptr<i4_file> readHandle_;
  // Guards the part map, the hash-set flag and the shared entry, which the task thread reads while
  // a check or the completion runs elsewhere. Innermost; held alone.
  mutable i4_mutex mapLock_;
  BitField partMap_;
  bool hashSetKnown_ = false;
  // Serialises writing the record with retiring it (complete, discard), so a save never
  // re-creates the record of a finished file; shared with the snapshots still to be written.
  std::shared_ptr<RecordGuard> record_ = std::make_shared<RecordGuard>();
  // Task thread: the last snapshot's number.
  uint64_t recordSequence_ = 0;
  // Under mapLock_: the parts handed out by takePartChecks and not yet given a verdict.
  std::vector<bool> underCheck_;

  int64_t size_ = 0;
  int partCount_ = 0;
  // Written on the task thread under the download's lock, like the data.
  int writeError_ = 0;
  Gap failedRange_;
  // Task thread: the held runs, oldest first; spare buffers are kept for the next runs.
  std::vector<Run> runs_;
  std::vector<std::vector<uint8_t>> spareBuffers_;
  bool gatheredRecently_ = false;
  int gatherIdleMs_ = 0;
  // Task thread: the still-missing pieces of a block, kept to spare an allocation per block.
  std::vector<Gap> pieces_;
  std::atomic<int> dataState_{kPartial};
  std::atomic<bool> checked_{false};
  std::atomic<int64_t> transferred_{0};
  std::atomic<int64_t> tempSize_{0};
};

// The file's name: the record's "Name" tag, or null.
const char* fileNameOf(const PartialFile* file);

// The last non-empty component of a name whose parts are separated by '/' or '\\'; empty when
// that component is "." or "..". What a finished file is called, never a path.
std::string fileBaseName(const char* name);

// The longest name a finished file gets, in bytes: a directory entry holds 255, less the "99_"
// that a taken name may be given.
constexpr size_t kMaxDiskNameLength = 252;

// What a name from a peer, a server or a link is called on disk: its base name (fileBaseName)
// with control bytes replaced as the console prints them (safeText), so a later listing in a
// terminal cannot run them; cut to kMaxDiskNameLength, keeping a short extension, between
// characters. A name with nothing left becomes "download-" and the file hash in hex.
std::string diskFileName(const char* name, const uint8_t* fileHash);

// Moves a file into the directory under fileName (a plain name, as diskFileName makes it), or
// "<i>_" + fileName for i = 2 to 99 when that is taken. Nothing at a candidate path is replaced
// or written through, a link (dangling or not) included. On failure the message
// "<source> could not be moved to <target>" is printed and newPath is the source.
bool moveToDirectory(const char* source, const std::string& fileName, const char* directory,
                     std::string& newPath);

// The file size from the record's "Size" tag: an int tag read as unsigned 32 bits, or a 64-bit
// tag; 0 when missing or negative.
int64_t recordFileSize(const FileMeta& record);

// The first byte of a progress record.
inline constexpr uint8_t kProgressRecordMarker = 0xE0;

// Reads a progress record: the 0xE0 marker and the disk form of a file record, up to the end of
// the stream; false when anything fails or bytes are left.
bool readProgressRecord(i4_file* stream, FileMeta& record);
