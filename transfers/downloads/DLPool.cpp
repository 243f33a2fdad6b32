/*
 * Implements the download pool as a list of counted download uses guarded by one lock, walked in
 * list order or from high to low priority. The task thread's time slice ticks each download, sums
 * their speeds into the option store's rate, refreshes the start permission, rechecks free disk
 * space each minute and writes progress records every five minutes. forEach and byPriority call
 * downloads while holding the list lock; lookups by hash return a held use and call the download
 * after the lock is released. Downloads leave the list under the lock, but their last use is
 * dropped outside it.
 */
#include "transfers/downloads/DLPool.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "core/Core.h"
#include "core/CoreOptions.h"
#include "core/FileMeta.h"
#include "core/MessageQ.h"
#include "core/NetworkGateway.h"
#include "core/StringTable.h"
#include "core/UserMeta.h"
#include "foundation/Hash.h"
#include "foundation/SafeText.h"
#include "foundation/TaskThread.h"
#include "foundation/UIGateway.h"
#include "transfers/TransferUI.h"
#include "transfers/downloads/FileSource.h"
#include "transfers/partial/PartialFile.h"
#include "transfers/partial/PartialFileHost.h"
#include "transfers/partial/PartialList.h"
#include "transfers/peers/Peer.h"
#include "transfers/peers/PeerList.h"
#include "transfers/peers/SourceList.h"
#include "v4oru/error/error.h"
#include "v4oru/file/file.h"
#include "v4oru/file/file_system.h"

namespace {

// A record without a name gives the empty string, so the messages below never format a null.
const char* nameOf(const FileMeta& record) {
  const char* name = record.getFileName();
  return name ? name : "";
}

}  // namespace

DLPool::DLPool(PeerList& peers, MessageQ& queue, CoreOptions& options)
    : peers_(peers), queue_(queue), options_(options) {}

DLPool::~DLPool() {
  // Jobs still queued hold uses of downloads: they go while the downloads' list does.
  diskWorker_.stopAndDrop();
  recordWorker_.stopAndDrop();
}

void DLPool::configure(const DLPoolSetup& setup) {
  setup_ = setup;
}

SourceList& DLPool::sources() {
  // Falls back to the pool's own list when the setup names none, as before configure runs.
  return setup_.sources ? *setup_.sources : ownSources_;
}

NetworkGateway* DLPool::gateway() {
  return setup_.gateway;
}

int DLPool::connectionCount() {
  // Without a counter in the setup, the peer registry's outgoing load is used.
  return setup_.connectionCount ? setup_.connectionCount() : peers().outgoingLoad();
}

bool DLPool::byPriority(const std::function<bool(Download&)>& f) {
  ScopedLock hold(&listLock_);
  // Each level takes a full pass over the list, so list order is kept within a level.
  for (int priority = Download::kHighPriority; priority >= Download::kLowPriority; --priority)
    for (const Ref<Download>& d : downloads_)
      if (d->getPriority() == priority && f(*d)) return true;
  return false;
}

void DLPool::forEach(const std::function<void(Download&)>& f) {
  ScopedLock hold(&listLock_);
  for (const Ref<Download>& d : downloads_) f(*d);
}

// Copies the vector of uses under the lock, so the caller can walk it and call downloads without
// holding the list lock.
std::vector<Ref<Download>> DLPool::snapshot() {
  ScopedLock hold(&listLock_);
  return downloads_;
}

int DLPool::size() {
  ScopedLock hold(&listLock_);
  return static_cast<int>(downloads_.size());
}

bool DLPool::run(int32_t ms) {
  assertTaskThread();
  // Start pacing counts the time since the last consumeStart; updateStartPermission reads it right
  // after.
  sinceStart_ += ms;
  updateStartPermission();
  // The countdown begins at zero, so the first slice checks the disk at once; checkDiskSpace
  // resets it to a minute.
  if (diskCheckCountdown_ > 0) diskCheckCountdown_ -= ms;
  if (diskCheckCountdown_ <= 0) checkDiskSpace();

  float total = 0;
  // The callback returns false, so the walk never stops early and every download is ticked.
  byPriority([&](Download& d) {
    d.tick(ms);
    total += d.getSpeed();
    return false;
  });
  CoreOptions& o = options();
  o.setDownloadRate(total);
  // The highest total seen is kept as the maximum download speed, which updateStartPermission
  // falls back on when no limit is set.
  if (total > o.getMaxDownSpeed()) o.setMaxDownSpeed(total);

  // Example: with 1,000 ms left, a 1,000 ms slice brings the countdown to zero, the save runs and
  // it restarts at 300,000.
  if (saveCountdown_ > 0) saveCountdown_ -= ms;
  if (saveCountdown_ > 0) return false;
  getUIGateway()->debug("Saving downloads.\n");
  saveCountdown_ = kSaveIntervalMs;
  saveAll();
  return false;
}

void DLPool::saveAll() {
  forEach([](Download& d) { d.saveProgress(); });
}

bool DLPool::maySourceBeTaken(int held) const {
  // Example: a download holding 50 sources may take one even with 5,000 in the pool; one holding
  // 150 may only while the pool holds fewer than 5,000; at 1,000 it never may.
  if (held >= kMaxSourcesPerDownload) return false;
  return held < kSourcesAlwaysTaken || sourceCount_.load() < kMaxSources;
}

void DLPool::consumeStart() {
  // No further start is allowed until updateStartPermission has seen kStartPaceMs pass.
  sinceStart_ = 0;
  startFlag_ = false;
}

void DLPool::updateStartPermission() {
  CoreOptions& o = options();
  // The cap is the set download limit, or, when that is zero, the larger of the line speed and the
  // highest rate seen.
  float cap =
      o.getMaxDownload() != 0 ? o.getMaxDownload() : std::max(o.getLineDown(), o.getMaxDownSpeed());
  float spare = cap - o.getDownloadRate();
  // A start needs a tenth of the cap spare, at least 0.5: with a cap of 100 and a rate of 92, the
  // spare 8 is below the step 10, so a start waits unless at most one source is transferring.
  float step = std::max(cap / 10, 0.5f);
  startFlag_ = transferring_.load() <= 1 || spare >= step;
  // The pace overrides both: under 500 ms since the last start, nothing starts.
  if (sinceStart_ < kStartPaceMs) startFlag_ = false;
}

uint64_t DLPool::checkDiskSpace(uint64_t* unplaced) {
  ScopedLock hold(&listLock_);
  // Without partial file services no directory is known, and the space counts as unlimited.
  uint64_t free = std::numeric_limits<uint64_t>::max();
  uint64_t incomingFree = free;
  if (PartialFileServices* s = setup_.services) {
    auto space = [&](const std::string& dir) {
      return setup_.freeSpace ? setup_.freeSpace(dir.c_str()) : i4_get_free_space(dir.c_str());
    };
    incomingFree = space(s->getIncomingDir());
    // Ordinary downloads must fit on the smaller of the temp and incoming file systems.
    free = std::min(space(s->getTempDir()), incomingFree);
  }
  freeSpace_ = free;
  diskCheckCountdown_ = kDiskCheckIntervalMs;
  uint64_t sum = 0;
  // What the finished files that wait for their move take of the incoming file system.
  uint64_t moving = 0;
  // Higher priorities claim space first; a download that does not fit is held as disk full and
  // claims nothing, while a later, smaller one may still fit.
  for (int priority = Download::kHighPriority; priority >= Download::kLowPriority; --priority) {
    for (const Ref<Download>& d : downloads_) {
      if (d->getPriority() != priority) continue;
      // A non-negative size marks a finished file waiting for its move, which is measured only
      // against the incoming side.
      if (int64_t size = d->bytesToMove(); size >= 0) {
        // The whole file must fit there: a move across file systems copies it.
        const auto move = static_cast<uint64_t>(size);
        // Written as a subtraction so the sum cannot overflow: with 10 GB free and 7 GB already
        // placed, a 4 GB file fails since 4 exceeds 3.
        if (move <= incomingFree && moving <= incomingFree - move) {
          moving += move;
          sum += move;
          d->diskSpaceAvailable();
        } else if (unplaced != nullptr) {
          *unplaced += move;
        }
        continue;
      }
      // Moves placed above also count in sum, so they reduce what later downloads can claim.
      uint64_t need = static_cast<uint64_t>(d->getBytesRemaining());
      // A fitting download adds its reserved bytes and the figure diskSpaceAvailable returns to
      // the sum that later downloads are measured against.
      if (need <= free && sum <= free - need) {
        sum += static_cast<uint64_t>(d->getBytesReserved());
        sum += static_cast<uint64_t>(d->diskSpaceAvailable());
      } else {
        d->diskFull();
      }
    }
  }
  return sum;
}

uint64_t DLPool::spaceNeeded() {
  uint64_t unplaced = 0;
  uint64_t claimed = checkDiskSpace(&unplaced);
  return claimed + unplaced;
}

void DLPool::startDownload(const FileMeta& record) {
  assertTaskThread();
  UIGateway* ui = getUIGateway();
  // A download of the same hash already listed, or a shared complete file, stops the start with a
  // message.
  if (findDownload(record.hash)) {
    ui->message("%s %s.", uiText(TextId::AlreadyDownloading).c_str(),
                safeText(nameOf(record)).c_str());
    return;
  }
  if (setup_.isShared && setup_.isShared(record.hash)) {
    ui->message("%s %s.", uiText(TextId::AlreadyHave).c_str(), safeText(nameOf(record)).c_str());
    return;
  }
  ui->message("%s: %s", uiText(TextId::Downloading).c_str(), safeText(nameOf(record)).c_str());
  ui->log("Start Download: %s", nameOf(record));
  Ref<Download> d = makeRef<Download>(*this);
  // The download is listed only when its partial file could be created; otherwise startNew has
  // said so and the use drops here.
  if (d->startNew(record)) {
    ScopedLock hold(&listLock_);
    downloads_.push_back(d);
  }
  // The check runs even when nothing was added, so a new download's need is weighed at once.
  checkDiskSpace();
}

void DLPool::endDownload(Download* download) {
  if (download == nullptr) return;
  Ref<Download> held;
  {
    ScopedLock hold(&listLock_);
    // Finds the list's use by pointer; a download already removed, as by a second end message,
    // returns here without logging.
    auto it = std::find(downloads_.begin(), downloads_.end(), download);
    if (it == downloads_.end()) return;
    // The use is moved out so the download stays alive for the log and the interface event below.
    held = std::move(*it);
    downloads_.erase(it);
  }
  getUIGateway()->log("End Download: %s", download->getFileName());
  if (TransferUI* ui = getTransferUI()) ui->downloadRemoved(download);
  // The list's use goes outside the list lock: the last one joins the completion thread.
  held.reset();
  // A disk check is queued, since the ended download no longer claims space.
  queue_.postMessage<MessageCode::CheckDiskSpace>();
}

void DLPool::resumeDownloads(const std::string& directory) {
  PartialList found;
  // A directory that cannot be loaded resumes nothing; each record found goes through
  // startOldDownload.
  if (!found.loadDirectory(directory.c_str())) return;
  found.resumeAll(
      [this](std::unique_ptr<FileMeta> record) { startOldDownload(std::move(record)); });
}

void DLPool::startOldDownload(std::unique_ptr<FileMeta> record) {
  if (!record) return;
  if (!hashIsZero(record->hash) && findDownload(record->hash)) {
    getUIGateway()->message("%s %s.", uiText(TextId::AlreadyDownloading).c_str(),
                            safeText(nameOf(*record)).c_str());
    return;
  }
  Ref<Download> d = makeRef<Download>(*this);
  PartialFile::ResumeResult loaded = d->loadPartial(*record);
  // Its file is in the incoming directory already, and its record is gone.
  if (loaded == PartialFile::ResumeResult::FinishedBefore) return;
  getUIGateway()->log("Start Old Download: %s", d->getFileName());
  {
    ScopedLock hold(&listLock_);
    downloads_.push_back(d);
  }
  // A failed load stays listed in its error state but gets no check.
  if (loaded == PartialFile::ResumeResult::Failed) return;
  // With the hook, the check runs elsewhere and reports back through a queued message, the
  // lambda's use keeping the download alive; otherwise it runs here and resumes at once.
  if (setup_.verifyPartial)
    setup_.verifyPartial([d] { d->checkOnHashThread(); });
  else
    d->verifyAndResume();
}

Ref<Download> DLPool::findDownload(const uint8_t* hash) {
  if (hash == nullptr) return nullptr;
  ScopedLock hold(&listLock_);
  // Downloads whose hash is not yet known are skipped; the returned use lets callers work after
  // the lock is released.
  for (const Ref<Download>& d : downloads_)
    if (d->hasHash() && hashEqual(d->hash(), hash)) return d;
  return nullptr;
}

void DLPool::sharePartialFiles() {
  forEach([](Download& d) {
    if (PartialFile* file = d.partialFile()) file->reshare();
  });
}

void DLPool::stopAll() {
  assertTaskThread();
  // The records are written at once below; queued writes and checks would only come after them.
  diskWorker_.stopAndDrop();
  recordWorker_.stopAndDrop();
  // Each download is taken off under the lock and shut down outside it; the use dropped at the end
  // of each pass may delete it, which must happen on the task thread asserted above.
  for (;;) {
    Ref<Download> d;
    {
      ScopedLock hold(&listLock_);
      if (downloads_.empty()) return;
      d = std::move(downloads_.front());
      downloads_.erase(downloads_.begin());
    }
    d->shutdown();
    // A file being checked and moved is not left to a thread the process may end under.
    d->waitForCompletion();
  }
}

void DLPool::offerConnection(PeerHandle offer) {
  Peer* peer = offer.get();
  // Only a registered connection is offered to the downloads.
  if (peer == nullptr || peers().findSamePeer(peer) == nullptr) return;
  // The first download, in priority order, that takes the connection ends the walk.
  bool taken = byPriority([peer](Download& d) { return d.offerConnection(peer); });
  // The offer's use of the peer goes back before the source list is touched.
  offer.giveBack();
  // A grant repeated over a connection that already carries one of our transfers is let go
  // quietly: a refusal (0x56) would end that transfer at the user's end.
  if (!taken && !carriesGrantedSlot(peer)) sources().cancelSource(peer);
}

bool DLPool::carriesGrantedSlot(Peer* peer) {
  return byPriority([peer](Download& d) {
    bool carries = false;
    // Each download is locked by hand while its sources are read; byPriority holds the list lock
    // as well.
    d.lock();
    if (auto* list = d.getSources()) {
      for (const auto& s : *list) {
        const int status = s->getStatus();
        // Only sources that are transferring or waiting for chunks over this very connection
        // count.
        carries = carries ||
                  ((status == SourceStatus::Transfering || status == SourceStatus::WaitForChunks) &&
                   s->state().heldPeer() == peer);
      }
    }
    d.unlock();
    return carries;
  });
}

void DLPool::outOfParts(Peer* peer) {
  ScopedLock hold(&listLock_);
  // Stops at the first download that claims the peer.
  for (const Ref<Download>& d : downloads_)
    if (d->outOfParts(peer)) return;
}

void DLPool::queueRank(Peer* peer, uint32_t rank) {
  forEach([&](Download& d) { d.queueRank(peer, static_cast<int>(rank)); });
}

void DLPool::callbackFailed(uint32_t serverIp, uint32_t clientId) {
  forEach([&](Download& d) { d.callbackFailed(serverIp, clientId); });
}

void DLPool::requeueSources() {
  forEach([](Download& d) { d.requeueSources(); });
}

void DLPool::peerAdded(Peer* peer) {
  forEach([&](Download& d) { d.peerConnected(peer); });
}

void DLPool::peerRemoved(Peer* peer) {
  forEach([&](Download& d) { d.connectionClosed(peer); });
}

void DLPool::peerReplaced(Peer* from, Peer* to) {
  forEach([&](Download& d) { d.peerReplaced(from, to); });
}

void DLPool::connectFailed(uint32_t ip, int port) {
  assertTaskThread();
  forEach([&](Download& d) { d.connectFailed(ip, port); });
}

void DLPool::blockReceived(const uint8_t* hash, uint32_t start, uint32_t end, i4_file* data,
                           Peer* peer) {
  Ref<Download> d = findDownload(hash);
  // An unknown hash, or an empty or reversed range, drops the block.
  if (!d || end <= start) return;
  // A frame's body is in memory already (the peer checked that exactly end - start bytes
  // remain): the download writes from there.
  if (data->in_memory() && data->size() - data->tell() >= static_cast<int64_t>(end - start)) {
    d->blockReceived(start, end, static_cast<const uint8_t*>(data->memory_at(data->tell())), peer);
    return;
  }
  // Otherwise the body is copied into a buffer of exactly end - start bytes (start 100, end 200
  // gives 100); a read error drops the block.
  std::vector<uint8_t> bytes(end - start);
  try {
    data->readAll(bytes.data(), static_cast<unsigned>(bytes.size()));
  } catch (const i4_err&) {
    return;
  }
  d->blockReceived(start, end, bytes.data(), peer);
}

void DLPool::fileNotFound(const uint8_t* hash, Peer* peer) {
  if (Ref<Download> d = findDownload(hash)) d->fileNotFound(peer);
}

int64_t DLPool::fileSize(const uint8_t* hash) {
  Ref<Download> d = findDownload(hash);
  // Minus one when no download or no partial file has that hash.
  return d && d->partialFile() ? d->partialFile()->getSize() : -1;
}

void DLPool::partMapReceived(const uint8_t* hash, Peer* peer, BitField* map) {
  // A null map is ignored.
  if (Ref<Download> d = findDownload(hash); d && map) d->partMapReceived(peer, *map);
}

void DLPool::hashSetReceived(const uint8_t* hash, i4_file* partHashes, Peer* peer) {
  if (Ref<Download> d = findDownload(hash)) d->hashSetReceived(partHashes, peer);
}

void DLPool::fileNameReceived(const uint8_t* hash, const char* name, Peer* peer) {
  if (Ref<Download> d = findDownload(hash)) d->fileNameReceived(name, peer);
}

void DLPool::addSource(const uint8_t* hash, UserMeta* user) {
  if (Ref<Download> d = findDownload(hash); d && user) d->addSource(*user);
}

bool DLPool::sharedPartMap(const uint8_t* hash, BitField* out) {
  Ref<Download> d = findDownload(hash);
  // False when there is no download, no file or no place to copy the part map to.
  if (!d || !d->partialFile() || out == nullptr) return false;
  *out = d->partialFile()->getPartMap();
  return true;
}
