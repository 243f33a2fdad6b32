#include "transfers/downloads/detail/DownloadStates.h"

#include <algorithm>
#include <random>
#include <string>
#include <utility>

#include "core/MessageQ.h"
#include "core/NetworkGateway.h"
#include "core/StringTable.h"
#include "core/UserMeta.h"
#include "foundation/SafeText.h"
#include "foundation/TaskThread.h"
#include "foundation/UIGateway.h"
#include "transfers/TransferUI.h"
#include "transfers/downloads/DLPool.h"
#include "transfers/downloads/FileSource.h"
#include "transfers/partial/PartialFileHost.h"
#include "v4oru/file/file_system.h"

// ---- DLS_Queued

void DLS_Queued::tick(int ms) {
  (void)ms;
  Download& d = download_;
  // Nothing left to fetch (an empty file, or one whose last part passed before a stop): it
  // completes without a source, which no block would ever have made it do.
  PartialFile* file = d.partialFile();
  if (file != nullptr && file->isFinished()) {
    d.setState(std::make_unique<DLS_Done>(d, DownloadStatus::Completing));
    d.startCompletion();
    return;
  }
  if (d.owningPool().startAllowed()) d.setState(std::make_unique<DLS_Downloading>(d));
}

void DLS_Queued::pause() {
  download_.setState(std::make_unique<DLS_Paused>(download_));
}

void DLS_Queued::diskFull() {
  download_.setState(std::make_unique<DLS_DiskFull>(download_));
}

// ---- DLS_Downloading

DLS_Downloading::DLS_Downloading(Download& d) : DownloadState(d, DownloadStatus::Looking) {
  if (NetworkGateway* gateway = d.owningPool().gateway())
    requester_.reset(gateway->createDownloadSources());
  if (PartialFile* file = d.partialFile()) byteMark_ = savedMark_ = file->getTransferred();
  // Parts that finished while the download stood still (or whose check it outlived) are checked.
  d.startPartChecks();
  // Going on after a pause or a full disk: the users known before are sources again, and the
  // server is asked at once rather than after the usual wait (it may have new ones, and without
  // this a download that had been asked about stayed "Looking..." for the server's twenty minutes).
  std::vector<std::unique_ptr<UserMeta>> users;
  if (!d.takeRememberedSources(users)) return;
  for (const auto& user : users) addSource(*user);
  if (requester_) {
    requester_->resumed();
    requester_->requestIfDue(d.hash());
  }
}

DLS_Downloading::~DLS_Downloading() {
  download_.endCheckRound();
  // Only this state gathers blocks; whatever it leaves held (nothing, normally) is fetched again.
  if (PartialFile* file = download_.partialFile(); file && onTaskThread())
    file->releaseGatherBuffers();
  TransferUI* ui = getTransferUI();
  for (auto& s : sources_) {
    if (ui) ui->sourceRemoved(&download_, s.get());
    s.reset();
  }
  download_.owningPool().countSources(-static_cast<int>(sources_.size()));
}

void DLS_Downloading::updateSpeed(int ms) {
  speedAccumulator_ += ms;
  if (speedAccumulator_ <= kSpeedSampleMs) return;
  PartialFile* file = download_.partialFile();
  int64_t received = file ? file->getTransferred() : 0;
  // A part that failed its check lowers the count: that is no progress, not a huge figure.
  int64_t d = received - byteMark_;
  samples_[sampleIndex_] =
      d > 0 ? static_cast<float>(d) / static_cast<float>(speedAccumulator_) : 0.0f;
  sampleIndex_ = (sampleIndex_ + 1) % kSamples;
  float sum = 0;
  for (float s : samples_) sum += s;
  download_.setSpeed(sum / kSamples);
  speedAccumulator_ = 0;
  byteMark_ = received;
}

void DLS_Downloading::tick(int ms) {
  updateSpeed(ms);
  if (PartialFile* file = download_.partialFile()) file->ageGatherBuffers(ms);
  TransferUI* ui = getTransferUI();
  for (auto it = sources_.begin(); it != sources_.end();) {
    if ((*it)->tick(ms)) {
      ++it;
      continue;
    }
    if (ui) ui->sourceRemoved(&download_, it->get());
    index_.remove(it->get());
    download_.owningPool().countSources(-1);
    it = sources_.erase(it);
  }
  if (requester_) requester_->addTime(ms);
  startSources();
  requestHashSet(ms);
  saveProgressIfDue(ms);
}

void DLS_Downloading::saveProgressIfDue(int ms) {
  saveTimer_ += ms;
  if (saveTimer_ < kProgressSaveMs) return;
  saveTimer_ = 0;
  PartialFile* file = download_.partialFile();
  if (file == nullptr || file->getTransferred() == savedMark_) return;
  savedMark_ = file->getTransferred();
  download_.saveProgressLater();
}

void DLS_Downloading::startSources() {
  DLPool& pool = download_.owningPool();
  if (!pool.startAllowed()) return;
  PartialFile* file = download_.partialFile();
  if (file && file->getSize() <= kSmallFile && download_.getSpeed() >= kEnoughSpeed) return;
  for (auto& s : sources_) {
    if (s->tryStart()) {
      pool.consumeStart();
      return;
    }
  }
  if (requester_) requester_->requestIfDue(download_.hash());
}

void DLS_Downloading::requestHashSet(int ms) {
  PartialFile* file = download_.partialFile();
  if (file == nullptr || file->getPartCount() <= 1 || file->isHashSetKnown()) return;
  hashSetTimer_ += ms;
  if (hashSetTimer_ <= kHashSetRetryMs) return;
  for (auto& s : sources_) {
    if (s->requestHashSet()) {
      hashSetTimer_ = 0;
      return;
    }
  }
  // No source holds a connection yet: ask on the first one that does. A multi-part file cannot
  // finish without its part hashes, and its sources let their connections go once every byte is
  // in, so waiting longer could leave nobody to ask.
}

void DLS_Downloading::pause() {
  Download& d = download_;
  d.rememberSources(sources_);
  for (auto& s : sources_) s->downloadPaused();
  d.setState(std::make_unique<DLS_Paused>(d));
  d.owningPool().queue().postMessage<MessageCode::CheckDiskSpace>();
}

void DLS_Downloading::cancel() {
  if (download_.hasEnded()) return;
  for (auto& s : sources_) s->drop();
  DownloadState::cancel();
}

void DLS_Downloading::diskFull() {
  Download& d = download_;
  d.rememberSources(sources_);
  for (auto& s : sources_) s->diskFull();
  d.setState(std::make_unique<DLS_DiskFull>(d));
}

void DLS_Downloading::shutdown() {
  for (auto& s : sources_) s->shutdown();
}

void DLS_Downloading::requeueSources() {
  for (auto& s : sources_) s->requeue();
}

void DLS_Downloading::blockReceived(int64_t start, int64_t end, const uint8_t* data, Peer* peer) {
  PartialFile* file = download_.partialFile();
  if (file == nullptr) return;
  // Only a source transferring on that connection is trusted with data, and only with the ranges
  // it asked for: anything else is dropped unwritten, so no one else can fill (or spoil) a part.
  ByteRange asked[kMaxAskedRanges];
  int pieces = 0;
  for (auto& s : sources_) {
    pieces = s->askedWithin(peer, start, end, asked);
    if (pieces > 0) break;
  }
  if (pieces == 0) return;
  // The partial file holds the bytes back until their range is in (or a few ranges' worth), so
  // a range of small blocks costs a few writes; what it wrote is counted received here.
  written_.clear();
  for (int i = 0; i < pieces; ++i) {
    const ByteRange& piece = asked[i];
    if (!file->gatherData(piece.start, piece.end, data + (piece.start - start), piece.rangeStart,
                          piece.rangeEnd, written_))
      break;
  }
  if (!takeWritten()) return;
  if (written_.empty() || !file->isFinished()) {
    int64_t first = end;
    int64_t last = start;
    for (int i = 0; i < pieces; ++i) {
      first = std::min(first, asked[i].start);
      last = std::max(last, asked[i].end);
    }
    for (auto& s : sources_) s->blockWritten(peer, first, last);
    return;
  }
  filesChecked();
}

void DLS_Downloading::writeGathered() {
  PartialFile* file = download_.partialFile();
  if (file == nullptr) return;
  written_.clear();
  file->writeGathered(written_);
  if (takeWritten() && !written_.empty()) filesChecked();
}

bool DLS_Downloading::takeWritten() {
  PartialFile* file = download_.partialFile();
  for (const Gap& w : written_) download_.progress().markReceived(w.start, w.end);
  if (int error = file->takeWriteError()) {
    Gap failed = file->failedRange();
    writeFailed(error, failed.start, failed.end);
    return false;
  }
  if (written_.empty()) return true;
  download_.setWriteFailureSaid(false);
  for (const Gap& w : written_) download_.startPartChecks(w.start, w.end);
  return true;
}

void DLS_Downloading::writeFailed(int error, int64_t start, int64_t end) {
  Download& d = download_;
  PartialFile* file = d.partialFile();
  // What did reach the disk is received; the rest goes back with the sources' slots.
  std::vector<Gap> missing;
  for (const Gap& g : file->gaps())
    if (g.end > start && g.start < end)
      missing.push_back({std::max(g.start, start), std::min(g.end, end)});
  std::sort(missing.begin(), missing.end(),
            [](const Gap& a, const Gap& b) { return a.start < b.start; });
  int64_t at = start;
  for (const Gap& g : missing) {
    if (g.start > at) d.progress().markReceived(at, g.start);
    at = std::max(at, g.end);
  }
  if (at < end) d.progress().markReceived(at, end);
  d.sayWriteFailure(error);
  diskFull();
}

void DLS_Downloading::filesChecked() {
  PartialFile* file = download_.partialFile();
  if (file == nullptr || !file->isFinished()) return;
  Download& d = download_;
  for (auto& s : sources_) s->downloadComplete();
  d.setState(std::make_unique<DLS_Done>(d, DownloadStatus::Completing));
  d.startCompletion();
}

void DLS_Downloading::partFailed(int64_t start, int64_t end) {
  for (auto& s : sources_) s->rangeFailed(start, end);
}

void DLS_Downloading::hashSetRefused(Peer* peer) {
  if (peer == nullptr) return;
  for (auto& s : sources_) {
    if (s->getStatus() == SourceStatus::BadSource) continue;
    if (s->state().heldPeer() != peer && !peer->matchesUser(&s->user())) continue;
    const char* name = s->user().getName();
    getUIGateway()->message("Invalid hash set from %s for %s: source dropped.",
                            safeText(name ? name : "???").c_str(),
                            safeText(download_.getFileName()).c_str());
    download_.refuseUser(s->user());
    s->drop();
    // Without the part hashes the file cannot finish: the next tick asks another source.
    hashSetTimer_ = kHashSetRetryMs;
    return;
  }
}

bool DLS_Downloading::hasSource(const UserMeta& user) const {
  return index_.find(user) != nullptr;
}

void DLS_Downloading::addSource(const UserMeta& user) {
  // A user without a key could be neither reached nor told apart from the next one named so.
  UserKeys keys = user.keys();
  if (!keys.address && !keys.hash) return;
  DLPool& pool = download_.owningPool();
  if (!pool.maySourceBeTaken(static_cast<int>(sources_.size())) || hasSource(user) ||
      download_.isRefused(user))
    return;
  auto source = std::make_unique<FileSource>(user, download_);
  if (TransferUI* ui = getTransferUI()) ui->sourceChanged(&download_, source.get());
  index_.add(source.get());
  pool.countSources(1);
  // Sources are tried in a random order: a new one takes a random place, and the others keep
  // theirs.
  static thread_local std::minstd_rand random(std::random_device{}());
  std::uniform_int_distribution<size_t> place(0, sources_.size());
  sources_.insert(sources_.begin() + static_cast<std::ptrdiff_t>(place(random)), std::move(source));
}

void DLS_Downloading::peerConnected(Peer* peer) {
  for (auto& s : sources_) s->peerConnected(peer);
}

bool DLS_Downloading::offerConnection(Peer* peer) {
  for (auto& s : sources_)
    if (s->offerConnection(peer)) return true;
  return false;
}

bool DLS_Downloading::outOfParts(Peer* peer) {
  for (auto& s : sources_)
    if (s->outOfParts(peer)) return true;
  return false;
}

void DLS_Downloading::partMapReceived(Peer* peer, const BitField& map) {
  for (auto& s : sources_)
    if (s->partMapReceived(peer, map)) return;
}

void DLS_Downloading::fileNotFound(Peer* peer) {
  for (auto& s : sources_) s->fileNotFound(peer);
}

void DLS_Downloading::connectionClosed(Peer* peer) {
  for (auto& s : sources_) s->connectionClosed(peer);
}

void DLS_Downloading::peerReplaced(Peer* from, Peer* to) {
  for (auto& s : sources_) s->peerReplaced(from, to);
  // A request for the part hashes may have gone with the connection that gave way: the next tick
  // asks again rather than a minute later.
  hashSetTimer_ = kHashSetRetryMs;
}

void DLS_Downloading::fileNameReceived(const char* name, Peer* peer) {
  for (auto& s : sources_) s->setRemoteName(name, peer);
}

void DLS_Downloading::callbackFailed(uint32_t serverIp, uint32_t clientId) {
  for (auto& s : sources_) s->callbackFailed(serverIp, clientId);
}

void DLS_Downloading::connectFailed(uint32_t ip, int port) {
  for (auto& s : sources_) s->connectFailed(ip, port);
}

void DLS_Downloading::queueRank(Peer* peer, int rank) {
  for (auto& s : sources_) s->queueRank(peer, rank);
}

// ---- The other states

DLS_Paused::DLS_Paused(Download& d) : DownloadState(d, DownloadStatus::Paused) {
  d.setSpeed(0);
}

void DLS_Paused::resume() {
  Download& d = download_;
  d.setState(std::make_unique<DLS_Queued>(d));
  d.owningPool().queue().postMessage<MessageCode::CheckDiskSpace>();
}

void DLS_DiskFull::pause() {
  download_.setState(std::make_unique<DLS_Paused>(download_));
}

int64_t DLS_DiskFull::diskSpaceAvailable() {
  int64_t remaining = getBytesRemaining();
  download_.setState(std::make_unique<DLS_Queued>(download_));
  return remaining;
}

std::string DLS_MoveWaiting::statusText() const {
  PartialFileServices* services = download_.owningPool().services();
  if (services != nullptr && !i4_is_directory(services->getIncomingDir().c_str()))
    return "Incoming directory missing.";
  return DownloadState::statusText();
}

int64_t DLS_MoveWaiting::bytesToMove() {
  PartialFile* file = download_.partialFile();
  return file != nullptr ? file->getSize() : 0;
}

int64_t DLS_MoveWaiting::diskSpaceAvailable() {
  Download& d = download_;
  d.setState(std::make_unique<DLS_Done>(d, DownloadStatus::Completing));
  // `this` is gone from here.
  if (!d.restartCompletion()) d.setState(std::make_unique<DLS_MoveWaiting>(d));
  return 0;
}

void DLS_NoSources::tick(int ms) {
  elapsed_ += ms;
  if (elapsed_ > kWaitMs) download_.setState(std::make_unique<DLS_Queued>(download_));
}

void DLS_NoSources::pause() {
  download_.setState(std::make_unique<DLS_Paused>(download_));
}

void DLS_Hashing::cancel() {
  getUIGateway()->message("%s", uiText(TextId::CantCancelHashing).c_str());
  if (TransferUI* ui = getTransferUI()) ui->downloadAdded(&download_);
}

void DLS_Hashing::hashingDone() {
  Download& d = download_;
  if (paused_) {
    d.setState(std::make_unique<DLS_Paused>(d));
    return;
  }
  d.setState(std::make_unique<DLS_Queued>(d));
  d.owningPool().queue().postMessage<MessageCode::CheckDiskSpace>();
}

DLS_Done::DLS_Done(Download& d, int status) : DownloadState(d, status) {
  d.setSpeed(0);
}
