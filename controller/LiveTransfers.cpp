/*
 * Implements the controller's view of the transfers on top of the running client. A download
 * look-up detaches the pool's reference into a raw pointer, and releaseDownload gives that use
 * back. The per-download queries read the download directly and clamp each figure to its narrow
 * wire field. The upload pool is fetched through the stored function on every call, shares come
 * from the peer shares, and the disk figures and settings come from the transfer options and the
 * pool. Only downloadStatus takes the download's lock, waiting briefly, and uploadRate holds the
 * upload pool's mutex when a pool exists.
 */
#include "controller/LiveTransfers.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "core/FileList.h"
#include "core/FileMeta.h"
#include "core/UserMeta.h"
#include "foundation/ListLock.h"
#include "foundation/TypedList.h"
#include "transfers/TransferOptions.h"
#include "transfers/downloads/DLPool.h"
#include "transfers/downloads/Download.h"
#include "transfers/uploads/UploadPool.h"
#include "v4oru/file/file_system.h"

namespace {

// Divisor that turns byte counts into mebibytes for the disk figures.
constexpr float kBytesPerMiB = 1024.0f * 1024.0f;
// The status list does not wait longer than this for a download that is busy.
constexpr int kStatusWaitMs = 1;

float mebibytes(uint64_t bytes) {
  return static_cast<float>(bytes) / kBytesPerMiB;
}

// Wire fields are narrower than the figures: a figure too large shows as the field's largest.
template <typename T>
T clampTo(int64_t value) {
  // Negative values become 0 and values above the type's maximum become that maximum; for example
  // clampTo<uint8_t>(300) gives 255 and clampTo<uint16_t>(-5) gives 0.
  return static_cast<T>(std::clamp<int64_t>(value, 0, std::numeric_limits<T>::max()));
}

}  // namespace

LiveTransfers::LiveTransfers(DLPool& pool, PeerShares& shares, TransferOptions& options,
                             std::function<UploadPool*()> uploads)
    : dlPool_(pool), shares_(shares), options_(options), uploads_(std::move(uploads)) {}

Download* LiveTransfers::findDownload(const uint8_t* hash) {
  // The pool's reference is detached into a raw pointer, so the caller holds one use and must
  // return it through releaseDownload.
  return dlPool_.findDownload(hash).detach();
}

void LiveTransfers::releaseDownload(Download* download) {
  // A null from a failed look-up may be passed here; only a found download has a use to release.
  if (download != nullptr) download->release();
}

void LiveTransfers::pauseDownload(Download* download) {
  download->pause();
}

void LiveTransfers::resumeDownload(Download* download) {
  download->resume();
}

void LiveTransfers::cancelDownload(Download* download) {
  download->cancel();
}

void LiveTransfers::setDownloadPriority(Download* download, int priority) {
  download->setPriority(priority);
}

std::vector<ProgressRange> LiveTransfers::progressRanges(Download* download) {
  std::vector<ProgressRange> ranges;
  // One row per gap counter of the download's progress, in the counters' order; start and end are
  // clamped to 32 bits and the count to 16.
  for (const GapCounter& c : download->progress().counters()) {
    ranges.push_back(
        {clampTo<uint32_t>(c.start), clampTo<uint32_t>(c.end), clampTo<uint16_t>(c.count)});
  }
  return ranges;
}

void LiveTransfers::downloadHash(Download* download, uint8_t out[16]) {
  std::memcpy(out, download->hash(), 16);
}

std::unique_ptr<FileMeta> LiveTransfers::downloadRecord(Download* download, uint8_t* priority) {
  *priority = static_cast<uint8_t>(download->getPriority());
  PartialFile* file = download->partialFile();
  if (file == nullptr) return nullptr;
  // The record is a new FileMeta built from the partial file's meta and owned by the caller.
  return std::make_unique<FileMeta>(&file->getMeta());
}

DownloadStatusRow LiveTransfers::downloadStatus(Download* download) {
  DownloadStatusRow row;
  // The state and its sources are read together under the short wait: a state may be replaced
  // (and its source list freed) at any moment by the task thread.
  if (download->lock(kStatusWaitMs)) {
    row.status = clampTo<uint8_t>(download->state().getStatus());
    auto* sources = download->getSources();
    // A missing source list counts as 0 sources; more than 255 sources show as 255.
    row.sources = clampTo<uint8_t>(sources != nullptr ? static_cast<int64_t>(sources->size()) : 0);
    download->unlock();
  }
  row.speed = download->getSpeed();
  if (PartialFile* file = download->partialFile()) {
    // Without a partial file, transferred keeps the row's default.
    row.transferred = clampTo<uint32_t>(file->getTransferred());
  }
  // The availability fraction becomes a whole percentage, for example 0.734 gives 73; anything
  // from 2.55 up shows as 255.
  row.availability = clampTo<uint8_t>(static_cast<int64_t>(download->getAvailability() * 100.0f));
  return row;
}

bool LiveTransfers::uploadEntry(Upload* upload, std::string* fileName, UserMeta* user) {
  // An upload without a file name, or whose user cannot be read, is skipped; fileName is written
  // only when true is returned.
  if (upload->getFileName().empty() || !upload->getUser(*user)) return false;
  *fileName = upload->getFileName();
  return true;
}

float LiveTransfers::uploadRate(Upload* upload) {
  // The rate is sampled by the slots' ticks, which hold the pool's lock.
  UploadPool* uploads = uploads_ ? uploads_() : nullptr;
  // Without a pool the rate is read unlocked, because no slot ticks are sampling it then.
  if (uploads == nullptr) return upload->getRate();
  ScopedLock hold(&uploads->mutex());
  return upload->getRate();
}

std::vector<std::string> LiveTransfers::shareDirectories() {
  return shares_.listShareDirectories();
}

void LiveTransfers::copySharedFiles(FileList* out) {
  FileList* shared = shares_.getSharedFiles();
  // With no shared list, out is left untouched.
  if (shared == nullptr) return;
  ListLock hold(shared->getList());
  // Each record is copied while the shared list's lock is held, so out owns its copies and the
  // shared list is never changed.
  for (FileMeta* record : ListView<FileMeta>(shared->getList())) out->add(new FileMeta(record));
}

DiskFigures LiveTransfers::diskFigures() {
  DiskFigures figures;
  // Free space is converted from bytes, for example 524288000 bytes gives 500.0 MiB.
  figures.tempFreeMiB = mebibytes(i4_get_free_space(options_.getTempDir().c_str()));
  figures.incomingFreeMiB = mebibytes(i4_get_free_space(options_.getIncomingDir().c_str()));
  // Each call runs the pool's disk check again; nothing is cached.
  figures.neededMiB = mebibytes(dlPool_.checkDiskSpace());
  return figures;
}

TransferSettings LiveTransfers::settings() {
  TransferSettings now;
  now.port = options_.getPort();
  now.tempDir = options_.getTempDir();
  now.incomingDir = options_.getIncomingDir();
  // Each flag is loaded on its own, so the three are not read as one snapshot.
  now.pmAllow = options_.pmAllow.load();
  now.saveCor = options_.saveCor.load();
  now.verifyCancel = options_.verifyCancel.load();
  return now;
}
