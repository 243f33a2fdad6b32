#pragma once
// The states of a download, one class each: only Download and its tests see them; everyone
// else goes through Download and DownloadState.
#include "transfers/downloads/Download.h"
#include "transfers/downloads/detail/SourceIndex.h"

class DLS_Queued : public DownloadState {
 public:
  explicit DLS_Queued(Download& d) : DownloadState(d, DownloadStatus::Queued) {}
  int64_t getBytesReserved() override { return getBytesRemaining(); }
  void tick(int ms) override;
  void pause() override;
  void diskFull() override;
};

class DLS_Downloading : public DownloadState {
 public:
  // A small file that already arrives at this speed starts no further source.
  static constexpr int64_t kSmallFile = 737280;
  static constexpr float kEnoughSpeed = 1.0f;
  static constexpr int kSpeedSampleMs = 2000;
  static constexpr int kSamples = 8;
  static constexpr int kHashSetRetryMs = 60000;
  // While data arrives the progress record is written this often, so a crash loses at most
  // these last seconds of the transfer (the record is small; one write per period, not per block).
  static constexpr int kProgressSaveMs = 3000;

  explicit DLS_Downloading(Download& d);
  ~DLS_Downloading() override;
  int64_t getBytesReserved() override { return getBytesRemaining(); }
  std::vector<std::unique_ptr<FileSource>>* getSources() override { return &sources_; }
  void sourceUserChanged(FileSource& source) override { index_.update(&source); }
  void tick(int ms) override;
  void pause() override;
  void cancel() override;
  void diskFull() override;
  void shutdown() override;
  void requeueSources() override;
  void blockReceived(int64_t start, int64_t end, const uint8_t* data, Peer* peer) override;
  void writeGathered() override;
  void addSource(const UserMeta& user) override;
  void peerConnected(Peer* peer) override;
  bool offerConnection(Peer* peer) override;
  bool outOfParts(Peer* peer) override;
  void partMapReceived(Peer* peer, const BitField& map) override;
  void fileNotFound(Peer* peer) override;
  void connectionClosed(Peer* peer) override;
  void peerReplaced(Peer* from, Peer* to) override;
  void fileNameReceived(const char* name, Peer* peer) override;
  void callbackFailed(uint32_t serverIp, uint32_t clientId) override;
  void connectFailed(uint32_t ip, int port) override;
  void queueRank(Peer* peer, int rank) override;
  void filesChecked() override;
  void hashSetRefused(Peer* peer) override;
  void partFailed(int64_t start, int64_t end) override;

 private:
  void updateSpeed(int ms);
  void startSources();
  void requestHashSet(int ms);
  void saveProgressIfDue(int ms);
  // A block could not be written (a full disk): said once, the bytes that made it counted, and
  // the download held until the disk check finds room. Replaces this state.
  void writeFailed(int error, int64_t start, int64_t end);
  // The ranges in written_ reached the disk: counted received, and the parts they finish go to
  // their checks. False after a failed write (writeFailed replaced this state).
  bool takeWritten();
  bool hasSource(const UserMeta& user) const;

  std::unique_ptr<DownloadSources> requester_;
  // In the order they are tried; the pool counts them (DLPool::countSources).
  std::vector<std::unique_ptr<FileSource>> sources_;
  SourceIndex index_;
  int hashSetTimer_ = kHashSetRetryMs;
  int speedAccumulator_ = 0;
  float samples_[kSamples] = {};
  int64_t byteMark_ = 0;
  int sampleIndex_ = 0;
  int saveTimer_ = 0;
  // The partial file's received count when its record was last written from here.
  int64_t savedMark_ = 0;
  // The ranges a data block (or writing what was held) put on disk; kept to spare an allocation
  // per block.
  std::vector<Gap> written_;
};

class DLS_Paused : public DownloadState {
 public:
  explicit DLS_Paused(Download& d);
  bool isPaused() const override { return true; }
  void resume() override;
};

class DLS_DiskFull : public DownloadState {
 public:
  explicit DLS_DiskFull(Download& d) : DownloadState(d, DownloadStatus::DiskFull) {}
  void pause() override;
  int64_t diskSpaceAvailable() override;
};

// The file passed its check but could not be moved to the incoming directory: it waits in the
// temp directory, with its record, until the disk check finds room there for all of it.
class DLS_MoveWaiting : public DownloadState {
 public:
  explicit DLS_MoveWaiting(Download& d) : DownloadState(d, DownloadStatus::DiskFull) {}
  // While the incoming directory is missing it says so: room is not what the file waits for.
  std::string statusText() const override;
  int64_t bytesToMove() override;
  // Room was found: the move is tried again on the completion thread.
  int64_t diskSpaceAvailable() override;
};

class DLS_NoSources : public DownloadState {
 public:
  static constexpr int kWaitMs = 1200000;
  explicit DLS_NoSources(Download& d) : DownloadState(d, DownloadStatus::NoSources) {}
  void tick(int ms) override;
  void pause() override;

 private:
  int elapsed_ = 0;
};

class DLS_Hashing : public DownloadState {
 public:
  DLS_Hashing(Download& d, bool paused)
      : DownloadState(d, DownloadStatus::Hashing), paused_(paused) {}
  bool isPaused() const override { return paused_; }
  void cancel() override;
  void hashingDone() override;

 private:
  bool paused_;
};

class DLS_ErrorLoading : public DownloadState {
 public:
  explicit DLS_ErrorLoading(Download& d) : DownloadState(d, DownloadStatus::ErrorLoading) {}
};

class DLS_Done : public DownloadState {
 public:
  explicit DLS_Done(Download& d, int status = DownloadStatus::Done);
  void cancel() override {}
};
