#pragma once
// One file being fetched: its partial file, its part-selection counters, the thread that checks
// and moves the finished file, and the current phase (a DLS_ state). Every event takes the
// download's lock and is decided by the state, which replaces itself when the phase changes.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/RefCounter.h"
#include "foundation/RefHandle.h"
#include "foundation/Thread.h"
#include "transfers/partial/DLProgress.h"
#include "transfers/partial/PartialFile.h"
#include "transfers/partial/PartialFileHost.h"
#include "v4oru/threads/threads.h"

class BitField;
class DLPool;
class Download;
class DownloadSources;
class FileMeta;
class FileSource;
struct PartCheckResult;
class Peer;
class UserMeta;
class i4_file;

// Download statuses; each is also the string-table entry of its text.
namespace DownloadStatus {
constexpr int Queued = 1;
constexpr int Looking = 2;
constexpr int Paused = 4;
constexpr int DiskFull = 5;
constexpr int NoSources = 6;
constexpr int Done = 7;
constexpr int Hashing = 8;
constexpr int ErrorLoading = 9;
constexpr int Completing = 10;
constexpr int Complete = 11;
constexpr int Corrupted = 12;
constexpr int ErrorHashing = 13;
}  // namespace DownloadStatus

class DownloadState {
 public:
  DownloadState(Download& download, int status) : download_(download), status_(status) {}
  virtual ~DownloadState() = default;
  DownloadState(const DownloadState&) = delete;
  DownloadState& operator=(const DownloadState&) = delete;

  int getStatus() const { return status_; }
  // What the views say of the status.
  virtual std::string statusText() const;
  // The bytes still missing: what the file needs on disk yet (its data file is sparse, so its
  // length says nothing about that).
  virtual int64_t getBytesRemaining();
  // Bytes this state claims on disk.
  virtual int64_t getBytesReserved() { return 0; }
  virtual bool isPaused() const { return false; }
  virtual std::vector<std::unique_ptr<FileSource>>* getSources() { return nullptr; }
  // One of this state's sources took another user record (FileSource::takeUser).
  virtual void sourceUserChanged(FileSource& source) { (void)source; }
  virtual void tick(int ms) { (void)ms; }
  virtual void pause() {}
  virtual void resume() {}
  // Discards the partial file and ends the download (once).
  virtual void cancel();
  virtual void diskFull() {}
  virtual int64_t diskSpaceAvailable() { return 0; }
  // The bytes a finished file waiting for its move needs in the incoming directory; -1 for a
  // download that is not waiting for one.
  virtual int64_t bytesToMove() { return -1; }
  virtual void hashingDone() {}
  virtual void shutdown() {}
  virtual void requeueSources() {}
  virtual void blockReceived(int64_t start, int64_t end, const uint8_t* data, Peer* peer) {
    (void)start;
    (void)end;
    (void)data;
    (void)peer;
  }
  // Task thread: the bytes the partial file holds back go to the disk and count as received.
  virtual void writeGathered();
  virtual void addSource(const UserMeta& user) { (void)user; }
  virtual void peerConnected(Peer* peer) { (void)peer; }
  virtual bool offerConnection(Peer* peer) {
    (void)peer;
    return false;
  }
  virtual bool outOfParts(Peer* peer) {
    (void)peer;
    return false;
  }
  virtual void partMapReceived(Peer* peer, const BitField& map) {
    (void)peer;
    (void)map;
  }
  virtual void fileNotFound(Peer* peer) { (void)peer; }
  virtual void connectionClosed(Peer* peer) { (void)peer; }
  virtual void peerReplaced(Peer* from, Peer* to) {
    (void)from;
    (void)to;
  }
  virtual void fileNameReceived(const char* name, Peer* peer) {
    (void)name;
    (void)peer;
  }
  virtual void callbackFailed(uint32_t serverIp, uint32_t clientId) {
    (void)serverIp;
    (void)clientId;
  }
  virtual void connectFailed(uint32_t ip, int port) {
    (void)ip;
    (void)port;
  }
  virtual void queueRank(Peer* peer, int rank) {
    (void)peer;
    (void)rank;
  }
  // The partial file's parts were checked (a hash set arrived): a file now finished completes.
  virtual void filesChecked() {}
  // That peer sent part hashes that are not the file's.
  virtual void hashSetRefused(Peer* peer) { (void)peer; }
  // The part [start, end) failed its check and is missing again.
  virtual void partFailed(int64_t start, int64_t end) {
    (void)start;
    (void)end;
  }

 protected:
  Download& download_;

 private:
  int status_;
};

// Checks and moves the finished file on its own thread, once. From its start to its end message
// it holds one use of its download, which that message carries back to the task thread: the
// download cannot go while the thread runs, and the thread never gives back what may be the last
// use (the download's destructor waits for this thread).
class CompleteFileThread : public Thread {
 public:
  CompleteFileThread();
  ~CompleteFileThread() override;
  void setDownload(Download* download) { download_ = download; }
  // Starts the thread holding that use, taken by a caller that holds one of its own.
  void begin(Ref<Download> use);
  // Waits until the run has ended, without asking the thread to stop (a thread stopped before its
  // run would never carry its use back).
  void waitUntilRun();
  void run() override;

 private:
  Download* download_ = nullptr;
  Ref<Download> use_;
  std::atomic<bool> ran_{false};
};

class Download : public RefCounter, public PartialFileOwner {
 public:
  static constexpr int kLowPriority = 0;
  static constexpr int kNormalPriority = 1;
  static constexpr int kHighPriority = 2;

  explicit Download(DLPool& pool);
  // On the task thread (see lastReleased). Waits for the completion thread, so it never runs on a
  // destroyed download.
  ~Download() override;

  // A new download from a search result; false (string 18 shown) when the temp file cannot be
  // made.
  bool startNew(const FileMeta& record);
  // A download resumed from its progress record; listed, in the error state on failure. A loaded
  // file is then checked (verifyAndResume, or checkOnHashThread). One that had finished before
  // is not listed.
  PartialFile::ResumeResult loadPartial(FileMeta& record);
  // The check of a resumed file: hashingDone when it is usable, else ended with "Error hashing.".
  void verifyAndResume();
  // The same check on the hash thread: a usable file goes back to the task thread as message 18,
  // whose handler calls hashingDone.
  void checkOnHashThread();

  // Forwarders: each takes the lock and asks the state.
  void tick(int ms);
  void pause();
  void resume();
  void cancel();
  void diskFull();
  int64_t diskSpaceAvailable();
  int64_t getBytesRemaining();
  int64_t getBytesReserved();
  int64_t bytesToMove();
  // What the download still needs on disk: the whole file while a finished file waits for room
  // to move, otherwise the bytes left to fetch.
  int64_t bytesNeeded();
  void requeueSources();
  // A data block [start, end) of the file.
  void blockReceived(int64_t start, int64_t end, const uint8_t* data, Peer* peer);
  void addSource(const UserMeta& user);
  void peerConnected(Peer* peer);
  bool offerConnection(Peer* peer);
  bool outOfParts(Peer* peer);
  void partMapReceived(Peer* peer, const BitField& map);
  void fileNotFound(Peer* peer);
  void connectionClosed(Peer* peer);
  void peerReplaced(Peer* from, Peer* to);
  void fileNameReceived(const char* name, Peer* peer);
  void callbackFailed(uint32_t serverIp, uint32_t clientId);
  void connectFailed(uint32_t ip, int port);
  void queueRank(Peer* peer, int rank);
  // The hash set (u16 count, count hashes) of the file, from that peer (null: none known).
  void hashSetReceived(i4_file* partHashes, Peer* peer = nullptr);
  // At client stop: sources let go, files closed, progress record written.
  void shutdown();
  // Task thread: the resumed file passed its check; the download takes its hash, rebuilds its
  // part selection and shares the parts that passed.
  void hashingDone();
  // Writes the progress record (on the pool's disk worker) unless the download is finished or
  // cancelled.
  void saveProgress();
  // With the lock held: a snapshot of the record, written by the pool's disk worker.
  void saveProgressLater();
  // With the lock held, while downloading: the finished parts that wait for their check go to the
  // pool's disk worker, each with a use of this download that its verdict brings back.
  void startPartChecks();
  // The same for the parts that meet [start, end).
  void startPartChecks(int64_t start, int64_t end);
  // With the lock held: the bytes the partial file holds back are written and counted now (task
  // thread; elsewhere nothing is held).
  void writeGathered();
  // Task thread (message 30): a verdict of this round is applied (a part that failed is missing
  // again and its sources ask for it); one of an earlier round, or of a download that ended, only
  // lets the part be checked again.
  void partChecked(PartCheckResult& result);
  // With the lock held: the download stops downloading, so the checks in flight are of a round
  // that has ended.
  void endCheckRound() { ++checkRound_; }

  // The state's status, or 0 when the lock is not free within 1 ms.
  int getStatus();
  // What the views say of that status.
  std::string statusText();
  // The share of the file received, requested or offered by a known source; 1 for an empty file.
  float getAvailability();
  // The lines of the source listing, each at most 511 bytes.
  std::vector<std::string> sourceLines();
  // The number of sources while downloading (0 otherwise).
  int sourceCount();

  // Lock for the callers that walk the sources; false when it timed out (0 waits for ever).
  bool lock(int timeoutMs = 0);
  void unlock();
  // With the lock held.
  void setState(std::unique_ptr<DownloadState> state);
  DownloadState& state() { return *state_; }
  std::vector<std::unique_ptr<FileSource>>* getSources() { return state_->getSources(); }
  void rebuildProgress();

  // With the lock held: the users of the sources that a pause or a full disk stops (bad ones
  // left out), for the next downloading state, which starts from them and asks the server at once.
  void rememberSources(const std::vector<std::unique_ptr<FileSource>>& sources);
  // Empty, and false, unless sources were remembered since the last call.
  bool takeRememberedSources(std::vector<std::unique_ptr<UserMeta>>& out);

  // Users dropped for an invalid hash set are remembered for the life of the download (the oldest
  // forgotten beyond this), so a server naming them again, or a pause, does not bring them back.
  static constexpr size_t kMaxRefusedUsers = 64;
  // With the lock held.
  void refuseUser(const UserMeta& user);
  bool isRefused(const UserMeta& user) const;

  // With the lock held: a write of received bytes failed. Said once until a good write clears
  // it (setWriteFailureSaid(false)), in every state, so a disk that stays full is reported once.
  void sayWriteFailure(int error);
  void setWriteFailureSaid(bool said) { writeFailureSaid_ = said; }

  // Posts message 11 for this download unless it was posted before.
  void postEnd();
  // The completion thread's end: message 11 carrying the thread's use, also when an end was
  // posted before (the pool ends a download once; the use must still go back on the task thread).
  void postCompletionEnd(Ref<Download> use);
  bool hasEnded() const { return ended_.load(); }
  // The completion thread, started once, holding a use of the download.
  void startCompletion();
  // With the lock held: the completion thread runs again (a move that waited for room); false
  // when its last run has not ended yet.
  bool restartCompletion();
  // Waits until a completion thread that was started has ended.
  void waitForCompletion();

  // PartialFileOwner
  int getPriority() override { return priority_.load(); }
  void setPriority(int priority) override;
  bool isPaused() override { return state_->isPaused(); }
  GapCounterList* getProgress() override { return &progress_; }

  DLProgress& progress() { return progress_; }
  PartialFile* partialFile() { return partial_.get(); }
  const uint8_t* hash() const { return hash_; }
  // True once the hash is known (not while a resumed file is hashed).
  bool hasHash() const;
  float getSpeed() const { return speed_.load(); }
  void setSpeed(float speed) { speed_.store(speed); }
  const char* getFileName() const;
  DLPool& owningPool() { return dlPool_; }

 protected:
  // A download's state, sources and files belong to the task thread, so it is destroyed there:
  // the last use given back on another thread (a view, the hash thread's check) is handed to the
  // task thread as message 29, whose end gives it back there.
  void lastReleased() override;

 private:
  // The check itself, on any thread; an unusable file ends the download. True when usable.
  bool checkResumedFile();

  i4_semaphore lock_;
  std::unique_ptr<DownloadState> state_;
  DLProgress progress_;
  CompleteFileThread completion_;
  uint8_t hash_[16] = {};
  std::atomic<bool> hashKnown_{false};
  Ref<PartialFile> partial_;
  std::atomic<float> speed_{0};
  std::atomic<int> priority_{kNormalPriority};
  std::atomic<bool> ended_{false};
  std::atomic<bool> completionStarted_{false};
  // Under the lock.
  std::vector<std::unique_ptr<UserMeta>> remembered_;
  bool stopped_ = false;
  bool writeFailureSaid_ = false;
  std::vector<std::unique_ptr<UserMeta>> refused_;
  uint64_t checkRound_ = 0;
  DLPool& dlPool_;
};

// The verdict of a part's check, carried back to the task thread (message 30) with the use of the
// download taken there when the check was handed out.
struct PartCheckResult {
  Ref<Download> download;
  PartialFile::PartCheck check;
  PartialFile::PartVerdict verdict = PartialFile::PartVerdict::Unreadable;
  uint64_t round = 0;
};
