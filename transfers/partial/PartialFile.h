#pragma once
// The on-disk side of one download: the growing data file <n>.part in the temp directory, its
// missing ranges (the GapList base), the writes into it, the reading of finished ranges for
// uploads, and at the end the whole-file check and the move to the incoming directory. It owns
// three parts, each with its own job: the write gatherer (WriteGatherer), the part checks and the
// part map (PartChecks) and the progress record <n>.part.met that lets the download resume
// (ProgressRecord).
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
#include "transfers/partial/DiskNames.h"
#include "transfers/partial/GapList.h"
#include "transfers/partial/PartChecks.h"
#include "transfers/partial/PartialFileHost.h"
#include "transfers/partial/ProgressRecord.h"
#include "transfers/partial/WriteGatherer.h"
#include "v4oru/threads/threads.h"

class i4_file;

class PartialFile : public RefCounter, public GapList, private GatherWriter {
 public:
  enum DataState { kPartial = 0, kDone = 1, kGone = 2 };
  enum ReadResult { kRead = 0, kReadDone = 1, kReadGone = 2, kNotAvailable = 3 };
  enum class HashSetResult { Ignored, Refused, Accepted };
  // Unmoved: the file passed its check but could not be moved to the incoming directory; it stays
  // a partial file (data and record kept) until moveChecked succeeds.
  enum class CompleteResult { Done, Corrupted, Unchecked, Unmoved };
  // What resuming from a progress record came to. Failed: the record or its data file is not
  // usable (the download shows "Error loading."). Paused: loaded, and the record says paused.
  // FinishedBefore: the data file is gone because the download had finished: its file is in the
  // incoming directory, where a kill between the move and the record's removal left it, and the
  // record was retired. There is nothing to resume.
  enum class ResumeResult { Failed, Loaded, Paused, FinishedBefore };
  // The part map is a bit field with a 16-bit count.
  static constexpr int kMaxParts = BitField::kMaxCount;

  PartialFile(PartialFileOwner* owner, PartialFileServices* services);
  ~PartialFile() override;

  // A new download from a search result: new temp name, empty data file, the gap [0, size), and
  // a first progress record. False when the record's size is unusable or the file cannot be made.
  bool createNew(const FileMeta& record);
  // Resumes from a progress record (which loses the progress tags).
  ResumeResult loadFromInfo(FileMeta& record);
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
  // Gathering (task thread only, like the writes), through the write gatherer: the block's
  // still-missing bytes are held, as WriteGatherer::gather says. Blocks outside the file are
  // ignored. False after a short write (takeWriteError, failedRange).
  bool gatherData(int64_t start, int64_t end, const uint8_t* data, int64_t rangeStart,
                  int64_t rangeEnd, std::vector<Gap>& written);
  // Writes every held run, lowest offset first.
  void writeGathered(std::vector<Gap>& written);
  bool hasGathered() const { return !gatherer_.empty(); }
  // The held runs' buffers go back after WriteGatherer::kIdleMs without a gather.
  void ageGatherBuffers(int ms) { gatherer_.age(ms); }
  // Drops what is held (it stays missing) and gives the buffers back: the file takes no more
  // blocks for now.
  void releaseGatherBuffers() { gatherer_.release(); }
  // The run whose write fell short last (with takeWriteError).
  Gap failedRange() const { return failedRange_; }
  static constexpr int64_t kGatherBytes = WriteGatherer::kRunBytes;

  // Checks every finished, unchecked part whose hash is known, here and now. False on a read error
  // (the part is missing again and the check stops). Never on the task thread.
  bool verifyParts();

  using PartCheck = PartChecks::Check;
  using PartVerdict = PartChecks::Verdict;
  // Task thread: the parts all of whose bytes are here, whose hash is known and that have neither
  // passed nor are under check. Each is under check from now on: none of it is missing, so no
  // block is written into it and none of it is asked for until its verdict.
  std::vector<PartCheck> takePartChecks();
  // The same for the parts that meet [start, end) (a range just written).
  std::vector<PartCheck> takePartChecks(int64_t start, int64_t end);
  // Off the task thread: the part's bytes in the data file against its hash.
  static PartVerdict checkPart(const std::string& dataPath, const PartCheck& check) {
    return PartChecks::check(dataPath, check);
  }
  // Task thread: the verdict of a check handed out. A corrupt or unreadable part is reported and
  // missing again (false); a part that passed is shared.
  bool partChecked(const PartCheck& check, PartVerdict verdict);
  // Task thread: a check whose verdict is not wanted; the part waits for another check.
  void partCheckDropped(const PartCheck& check);
  bool isUnderCheck(int part) const { return partChecks_.isUnderCheck(part); }
  bool hasPartUnderCheck() const { return partChecks_.anyUnderCheck(); }
  // The check of a resumed file: with the data file's time as recorded, every gap-free part with a
  // known hash passes without reading; otherwise the parts are checked as verifyParts does. Runs
  // off the task thread, so it shares nothing: sharePassedParts does that afterwards.
  bool verifyOnLoad();
  // Task thread: shares the file when any part has passed its check.
  void sharePassedParts();
  // Writes the progress record through a temporary file and a rename, here and now. Never for a
  // file that was completed or discarded. False when it was not written.
  bool savePartialInfo();

  using RecordSnapshot = ProgressRecord::Snapshot;
  // Task thread: the record now; one without a record (nothing to write) for a file completed or
  // discarded. Parts not passed yet are missing in it, so a restart never takes them unchecked.
  RecordSnapshot takeRecord();
  // Any thread: writes the snapshot unless a newer one was written or the record was retired
  // meanwhile. False when it was not written (reported when the file could not be written).
  static bool writeRecord(RecordSnapshot& snapshot) { return ProgressRecord::write(snapshot); }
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
  bool needsPartFrom(const BitField& map) const { return partChecks_.needsPartFrom(map); }
  bool hasPartFor(const BitField& map) const { return partChecks_.hasPartFor(map); }
  bool isFinished() const;

  FileMeta& getMeta() { return meta_; }
  const FileMeta& getMeta() const { return meta_; }
  void copyHash(uint8_t* out) const;
  const std::string& getTempName() const { return tempName_; }
  const std::string& getDataPath() const { return dataPath_; }
  std::string getRecordPath() const { return dataPath_ + kProgressRecordSuffix; }
  int64_t getSize() const { return size_; }
  int getPartCount() const { return partCount_; }
  int64_t getTransferred() const { return transferred_.load(); }
  int64_t getTempSize() const { return tempSize_.load(); }
  int getDataState() const { return dataState_.load(); }
  bool isHashSetKnown() const { return partChecks_.hashSetKnown(); }
  BitField getPartMap() const { return partChecks_.map(); }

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
  void retireRecord(int state, bool deleteRecord);
  // Takes the file off the shared list when it was shared.
  void unshare();
  // The file of this size and file hash under one of the names the move into the incoming
  // directory could have given it (its path), or empty. Only files of the right size are read.
  std::string finishedFileIn(const std::string& incoming) const;
  // A resumed download may have been killed after its finished file took its name in the incoming
  // directory and before its data file and record were removed: that file (finishedFileIn) is
  // then this one, and no second copy is made. Empty when there is none, or for a download
  // started here.
  std::string movedBeforeRestart(const std::string& incoming) const;
  // Writes data at start, as far as the disk takes it; the count written.
  int writeAt(int64_t start, const uint8_t* data, int n);
  // Records the bytes written at [start, end): no longer missing.
  void noteWritten(int64_t start, int64_t end);
  bool writeNow(int64_t start, const uint8_t* data, int n, std::vector<Gap>& written) override;
  // Reads [start, end) of the data file, all of it present.
  int readPresentRange(uint8_t* buffer, int64_t start, int64_t end);

  PartialFileOwner* owner_;
  PartialFileServices* services_;
  FileMeta meta_;
  std::string tempName_;
  // Where the data file lives while it is partial; meta_.path follows the file when it moves.
  std::string dataPath_;
  std::unique_ptr<i4_file> writeHandle_;
  // Guards the read handle and the data-state change of closeFiles.
  i4_mutex readLock_;
  std::unique_ptr<i4_file> readHandle_;
  // The part map, the hash-set flag, the parts under check and the shared entry, under the part
  // checks' lock, which the task thread takes while a check or the completion runs elsewhere.
  PartChecks partChecks_;
  // The record lock is its own.
  ProgressRecord record_;

  int64_t size_ = 0;
  int partCount_ = 0;
  // Written on the task thread under the download's lock, like the data.
  int writeError_ = 0;
  Gap failedRange_;
  // Task thread: the runs held back from writeNow.
  WriteGatherer gatherer_{*this, *this};
  std::atomic<int> dataState_{kPartial};
  std::atomic<bool> checked_{false};
  // The missing incoming directory was reported since the last move that found it.
  std::atomic<bool> incomingMissingSaid_{false};
  // Loaded from a progress record; set before the completion thread starts.
  bool resumed_ = false;
  std::atomic<int64_t> transferred_{0};
  std::atomic<int64_t> tempSize_{0};
};

// The file's name: the record's "Name" tag, or null.
const char* fileNameOf(const PartialFile* file);
