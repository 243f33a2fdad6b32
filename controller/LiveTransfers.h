#pragma once
// The controller's view of the running transfers: the download pool's downloads (each use taken
// by a look-up is given back through releaseDownload), the upload pool, the shared directories
// and files, the disk figures of the download pool's check and the transfer options.
#include <functional>

#include "controller/TransferAccess.h"

class DLPool;
class PeerShares;
class TransferOptions;
class UploadPool;

class LiveTransfers : public TransferAccess {
 public:
  // The upload pool is asked for at each use: it exists only while the transfers run.
  LiveTransfers(DLPool& pool, PeerShares& shares, TransferOptions& options,
                std::function<UploadPool*()> uploads);

  Download* findDownload(const uint8_t* hash) override;
  void releaseDownload(Download* download) override;
  void pauseDownload(Download* download) override;
  void resumeDownload(Download* download) override;
  void cancelDownload(Download* download) override;
  void setDownloadPriority(Download* download, int priority) override;
  std::vector<ProgressRange> progressRanges(Download* download) override;
  void downloadHash(Download* download, uint8_t out[16]) override;
  // Never takes the download's lock: a new download is announced while it holds it.
  std::unique_ptr<FileMeta> downloadRecord(Download* download, uint8_t* priority) override;
  DownloadStatusRow downloadStatus(Download* download) override;
  bool uploadEntry(Upload* upload, std::string* fileName, UserMeta* user) override;
  float uploadRate(Upload* upload) override;
  std::vector<std::string> shareDirectories() override;
  void copySharedFiles(FileList* out) override;
  // Runs the download pool's disk check.
  DiskFigures diskFigures() override;
  TransferSettings settings() override;

 private:
  DLPool& dlPool_;
  PeerShares& shares_;
  TransferOptions& options_;
  std::function<UploadPool*()> uploads_;
};
