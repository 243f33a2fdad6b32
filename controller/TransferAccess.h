#pragma once
// What the remote controller reads from and does to the transfers: the downloads and uploads the
// user interface lists, the shared directories and files, the disk figures and the transfer
// settings. The controller reaches the transfers only through this interface, so its protocol
// does not depend on how downloads and uploads are built. The application main makes the one over
// the running transfers (LiveTransfers) and hands it to the controller's interface, whose
// connections reach it there.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class Download;
class FileList;
class FileMeta;
class Upload;
class UserMeta;

// One range of a download's progress list, half-open [start, end), with its counter.
struct ProgressRange {
  uint32_t start = 0;
  uint32_t end = 0;
  uint16_t counter = 0;
};

// The figures of one row of the download status list.
struct DownloadStatusRow {
  // The state's string-table number; 0 when the download stayed busy for the short wait.
  uint8_t status = 0;
  // Bytes per millisecond.
  float speed = 0;
  uint32_t transferred = 0;
  // 0 to 100.
  uint8_t availability = 0;
  uint8_t sources = 0;
};

struct DiskFigures {
  float tempFreeMiB = 0;
  float incomingFreeMiB = 0;
  // What the download pool's disk check counts as still needed.
  float neededMiB = 0;
};

struct TransferSettings {
  int port = 4662;
  std::string tempDir;
  std::string incomingDir;
  int pmAllow = 0;
  int saveCor = 1;
  int verifyCancel = 1;
};

class TransferAccess {
 public:
  virtual ~TransferAccess() = default;

  // The download with that file hash with one use taken for the caller, or null. Every use is
  // given back with releaseDownload (DownloadUse does it).
  virtual Download* findDownload(const uint8_t* hash) = 0;
  virtual void releaseDownload(Download* download) = 0;
  virtual void pauseDownload(Download* download) = 0;
  virtual void resumeDownload(Download* download) = 0;
  virtual void cancelDownload(Download* download) = 0;
  // 0 low, 1 normal, 2 high.
  virtual void setDownloadPriority(Download* download, int priority) = 0;
  // The ranges of its progress list, taken under that list's lock.
  virtual std::vector<ProgressRange> progressRanges(Download* download) = 0;

  // The download's file hash.
  virtual void downloadHash(Download* download, uint8_t out[16]) = 0;
  // A copy of the download's file record (its path included) and its priority; null when the
  // download has no record.
  virtual std::unique_ptr<FileMeta> downloadRecord(Download* download, uint8_t* priority) = 0;
  // Any thread (the status thread): reads without the download's lock except the short status
  // wait.
  virtual DownloadStatusRow downloadStatus(Download* download) = 0;

  // An upload's file name and peer; false when it has no connection or no name.
  virtual bool uploadEntry(Upload* upload, std::string* fileName, UserMeta* user) = 0;
  // Its average send rate in bytes per millisecond.
  virtual float uploadRate(Upload* upload) = 0;

  virtual std::vector<std::string> shareDirectories() = 0;
  // Copies of the shared-file records, appended to the list.
  virtual void copySharedFiles(FileList* out) = 0;
  virtual DiskFigures diskFigures() = 0;
  virtual TransferSettings settings() = 0;
};

// One use of a download found by hash, given back whatever happens to the holder.
class DownloadUse {
 public:
  DownloadUse(TransferAccess& access, const uint8_t* hash)
      : access_(access), download_(access.findDownload(hash)) {}
  ~DownloadUse() {
    if (download_ != nullptr) access_.releaseDownload(download_);
  }
  DownloadUse(const DownloadUse&) = delete;
  DownloadUse& operator=(const DownloadUse&) = delete;

  Download* get() const { return download_; }
  explicit operator bool() const { return download_ != nullptr; }

 private:
  TransferAccess& access_;
  Download* download_;
};
