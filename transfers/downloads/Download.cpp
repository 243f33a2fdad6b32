#include "transfers/downloads/Download.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "core/Core.h"
#include "core/FileMeta.h"
#include "core/MessageQ.h"
#include "core/StringTable.h"
#include "core/UserMeta.h"
#include "foundation/MetaTag.h"
#include "foundation/SafeText.h"
#include "foundation/TaskThread.h"
#include "foundation/UIGateway.h"
#include "transfers/TransferUI.h"
#include "transfers/downloads/DLPool.h"
#include "transfers/downloads/FileSource.h"
#include "transfers/downloads/detail/DownloadStates.h"

namespace {

// Holds a download's lock for a scope.
class Hold {
 public:
  // Every operation but a data block's finds the bytes the partial file held back on disk (and
  // counted received) first; a data block adds to them.
  enum Held { kWriteHeld, kKeepHeld };
  explicit Hold(Download& d, Held held = kWriteHeld) : d_(d) {
    d_.lock();
    if (held == kWriteHeld) d_.writeGathered();
  }
  ~Hold() { d_.unlock(); }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

 private:
  Download& d_;
};

using Sources = std::vector<std::unique_ptr<FileSource>>;

}  // namespace

// ---- Download

Download::Download(DLPool& pool) : dlPool_(pool) {
  completion_.setDownload(this);
  lock_.signal();
  state_ = std::make_unique<DLS_Queued>(*this);
}

Download::~Download() {
  assertTaskThread();
  // The completion thread may still be returning from its run after posting the end.
  completion_.stop();
  // The states' sources give their ranges back to the progress, so they go first.
  state_.reset();
}

void Download::lastReleased() {
  if (onTaskThread()) {
    delete this;
    return;
  }
  retakeLastUse();
  dlPool_.queue().postMessage<MessageCode::RunOnTaskThread>(
      std::make_unique<TaskJob>([use = Ref<Download>::adopt(this)] { (void)use; }));
}

bool Download::lock(int timeoutMs) {
  return lock_.wait(timeoutMs);
}

void Download::unlock() {
  lock_.signal();
}

void Download::setState(std::unique_ptr<DownloadState> state) {
  state_ = std::move(state);
}

void Download::setPriority(int priority) {
  priority_.store(std::clamp(priority, kLowPriority, kHighPriority));
}

bool Download::hasHash() const {
  return hashKnown_.load();
}

const char* Download::getFileName() const {
  const char* name = fileNameOf(partial_.get());
  return name ? name : "";
}

void Download::rebuildProgress() {
  if (partial_) progress_.rebuild(partial_.get(), partial_->getSize());
}

bool Download::startNew(const FileMeta& record) {
  Hold hold(*this);
  FileMeta copy(&record);
  copy.removeTagById(TagId::Availability);
  partial_ = makeRef<PartialFile>(this, dlPool_.services());
  if (dlPool_.services() == nullptr || !partial_->createNew(copy)) {
    getUIGateway()->message("%s", uiText(TextId::CantCreateTemp).c_str());
    partial_.reset();
    return false;
  }
  partial_->copyHash(hash_);
  hashKnown_ = true;
  rebuildProgress();
  if (TransferUI* ui = getTransferUI()) ui->downloadAdded(this);
  return true;
}

PartialFile::ResumeResult Download::loadPartial(FileMeta& record) {
  using Result = PartialFile::ResumeResult;
  Hold hold(*this);
  partial_ = makeRef<PartialFile>(this, dlPool_.services());
  Result result = dlPool_.services() ? partial_->loadFromInfo(record) : Result::Failed;
  // Nothing to resume: the download is never listed.
  if (result == Result::FinishedBefore) return result;
  if (result == Result::Failed)
    setState(std::make_unique<DLS_ErrorLoading>(*this));
  else
    setState(std::make_unique<DLS_Hashing>(*this, result == Result::Paused));
  if (TransferUI* ui = getTransferUI()) ui->downloadAdded(this);
  return result;
}

bool Download::checkResumedFile() {
  // Without the lock: the check may read the whole file, and meanwhile the task thread goes on
  // ticking this download. In the hashing state nothing else writes the file or its record.
  bool usable = partial_ && partial_->verifyOnLoad();
  if (!usable) {
    {
      Hold hold(*this);
      setState(std::make_unique<DLS_Done>(*this, DownloadStatus::ErrorHashing));
    }
    postEnd();
  }
  return usable;
}

void Download::verifyAndResume() {
  if (checkResumedFile()) hashingDone();
}

void Download::checkOnHashThread() {
  if (checkResumedFile())
    dlPool_.queue().postMessage<MessageCode::ResumedFileChecked>(Ref<Download>(this));
}

void Download::hashingDone() {
  assertTaskThread();
  Hold hold(*this);
  if (partial_) {
    partial_->copyHash(hash_);
    hashKnown_ = true;
    partial_->sharePassedParts();
  }
  rebuildProgress();
  state_->hashingDone();
}

void Download::tick(int ms) {
  Hold hold(*this);
  state_->tick(ms);
}
void Download::pause() {
  Hold hold(*this);
  state_->pause();
}
void Download::resume() {
  Hold hold(*this);
  state_->resume();
}
void Download::cancel() {
  Hold hold(*this);
  state_->cancel();
}
void Download::sayWriteFailure(int error) {
  if (writeFailureSaid_) return;
  writeFailureSaid_ = true;
  getUIGateway()->message("Cannot write %s: %s. The download is held until there is room for it.",
                          safeText(getFileName()).c_str(), std::strerror(error));
}

void Download::diskFull() {
  Hold hold(*this);
  state_->diskFull();
}
int64_t Download::diskSpaceAvailable() {
  Hold hold(*this);
  return state_->diskSpaceAvailable();
}
int64_t Download::getBytesRemaining() {
  Hold hold(*this);
  return state_->getBytesRemaining();
}
int64_t Download::getBytesReserved() {
  Hold hold(*this);
  return state_->getBytesReserved();
}
int64_t Download::bytesToMove() {
  Hold hold(*this);
  return state_->bytesToMove();
}
int64_t Download::bytesNeeded() {
  Hold hold(*this);
  int64_t move = state_->bytesToMove();
  return move >= 0 ? move : state_->getBytesRemaining();
}
void Download::requeueSources() {
  Hold hold(*this);
  state_->requeueSources();
}
void Download::blockReceived(int64_t start, int64_t end, const uint8_t* data, Peer* peer) {
  Hold hold(*this, Hold::kKeepHeld);
  state_->blockReceived(start, end, data, peer);
}
void Download::addSource(const UserMeta& user) {
  Hold hold(*this);
  state_->addSource(user);
}
void Download::peerConnected(Peer* peer) {
  Hold hold(*this);
  state_->peerConnected(peer);
}
bool Download::offerConnection(Peer* peer) {
  Hold hold(*this);
  return state_->offerConnection(peer);
}
bool Download::outOfParts(Peer* peer) {
  Hold hold(*this);
  return state_->outOfParts(peer);
}
void Download::partMapReceived(Peer* peer, const BitField& map) {
  Hold hold(*this);
  state_->partMapReceived(peer, map);
}
void Download::fileNotFound(Peer* peer) {
  Hold hold(*this);
  state_->fileNotFound(peer);
}
void Download::connectionClosed(Peer* peer) {
  Hold hold(*this);
  state_->connectionClosed(peer);
}
void Download::peerReplaced(Peer* from, Peer* to) {
  Hold hold(*this);
  state_->peerReplaced(from, to);
}
void Download::fileNameReceived(const char* name, Peer* peer) {
  Hold hold(*this);
  state_->fileNameReceived(name, peer);
}
void Download::callbackFailed(uint32_t serverIp, uint32_t clientId) {
  Hold hold(*this);
  state_->callbackFailed(serverIp, clientId);
}
void Download::connectFailed(uint32_t ip, int port) {
  Hold hold(*this);
  state_->connectFailed(ip, port);
}
void Download::queueRank(Peer* peer, int rank) {
  Hold hold(*this);
  state_->queueRank(peer, rank);
}

void Download::hashSetReceived(i4_file* partHashes, Peer* peer) {
  Hold hold(*this);
  if (!partial_) return;
  switch (partial_->setHashSet(partHashes)) {
    case PartialFile::HashSetResult::Accepted:
      // The parts that finished meanwhile are checked now, or when the download goes on.
      if (state_->getSources() != nullptr) startPartChecks();
      saveProgressLater();
      break;
    case PartialFile::HashSetResult::Refused:
      state_->hashSetRefused(peer);
      break;
    case PartialFile::HashSetResult::Ignored:
      break;
  }
}

namespace {

// Statuses after which the download's record is not written again.
bool isFinal(int status) {
  return status == DownloadStatus::ErrorLoading || status >= DownloadStatus::Completing ||
         status == DownloadStatus::Done;
}

}  // namespace

void Download::saveProgress() {
  Hold hold(*this);
  // While a resumed file is checked its record is the one just loaded, and the check may be
  // reading the file.
  int status = state_->getStatus();
  if (!ended_.load() && !isFinal(status) && status != DownloadStatus::Hashing) saveProgressLater();
}

void Download::saveProgressLater() {
  if (!partial_) return;
  PartialFile::RecordSnapshot snapshot = partial_->takeRecord();
  if (!snapshot.record) return;
  dlPool_.recordWorker().post(makeDiskJob(
      [snapshot = std::move(snapshot)]() mutable { PartialFile::writeRecord(snapshot); }));
}

void Download::writeGathered() {
  // Only the task thread gathers, and only it writes the data file.
  if (!partial_ || !onTaskThread() || !partial_->hasGathered()) return;
  state_->writeGathered();
}

void Download::startPartChecks() {
  startPartChecks(0, partial_ ? partial_->getSize() : 0);
}

void Download::startPartChecks(int64_t start, int64_t end) {
  if (!partial_) return;
  for (const PartialFile::PartCheck& check : partial_->takePartChecks(start, end)) {
    auto result = std::make_unique<PartCheckResult>();
    // Taken here, on the task thread, and handed back with the verdict: the worker never takes
    // a use of its own.
    result->download = Ref<Download>(this);
    result->check = check;
    result->round = checkRound_;
    dlPool_.diskWorker().post(
        makeDiskJob([result = std::move(result), path = partial_->getDataPath(),
                     queue = &dlPool_.queue()]() mutable {
          result->verdict = PartialFile::checkPart(path, result->check);
          queue->postMessage<MessageCode::PartChecked>(std::move(result));
        }));
  }
}

void Download::partChecked(PartCheckResult& result) {
  assertTaskThread();
  Hold hold(*this);
  if (!partial_) return;
  if (result.round != checkRound_ || ended_.load()) {
    partial_->partCheckDropped(result.check);
    if (!ended_.load() && state_->getSources() != nullptr) startPartChecks();
    return;
  }
  if (!partial_->partChecked(result.check, result.verdict))
    state_->partFailed(result.check.start, result.check.end);
  saveProgressLater();
  state_->filesChecked();
}

void Download::shutdown() {
  Hold hold(*this);
  state_->shutdown();
  // The completion thread has the file until it ends (DLPool::stopAll waits for it).
  if (!partial_ || state_->getStatus() == DownloadStatus::Completing) return;
  bool save = !ended_.load() && !isFinal(state_->getStatus());
  partial_->closeFiles();
  if (save) partial_->savePartialInfo();
  // A stopped download holds no connection: a use that outlives the stop (a queued message, a
  // view) must not reach a peer that the socket pool deletes afterwards.
  if (state_->getSources() != nullptr) setState(std::make_unique<DLS_Queued>(*this));
}

int Download::getStatus() {
  if (!lock_.wait(1)) return 0;
  int status = state_->getStatus();
  unlock();
  return status;
}

std::string Download::statusText() {
  if (!lock_.wait(1)) return uiText(TextId::DownloadStatuses);
  std::string text = state_->statusText();
  unlock();
  return text;
}

float Download::getAvailability() {
  if (!partial_ || partial_->getSize() <= 0) return 1.0f;
  return progress_.getAvailability();
}

int Download::sourceCount() {
  Hold hold(*this);
  Sources* sources = state_->getSources();
  return sources ? static_cast<int>(sources->size()) : 0;
}

std::vector<std::string> Download::sourceLines() {
  static const char* const kPriorityNames[] = {" Low", " Normal", " High"};
  std::vector<std::string> lines;
  Hold hold(*this);
  Sources* sources = state_->getSources();
  // Each line is cut to the buffer: names come from peers and may be long.
  char line[512];
  if (sources == nullptr || sources->empty()) {
    std::snprintf(line, sizeof line, "No sources for: %s:", getFileName());
    lines.emplace_back(line);
    std::snprintf(line, sizeof line, " status: %s\t\tpriority: %s", state_->statusText().c_str(),
                  kPriorityNames[getPriority()]);
    lines.emplace_back(line);
    return lines;
  }
  std::snprintf(line, sizeof line, "Showing user, filename, and status for %d sources",
                static_cast<int>(sources->size()));
  lines.emplace_back(line);
  int n = 1;
  for (const auto& s : *sources) {
    const char* user = s->user().getName();
    if (user == nullptr) user = "???";
    int status = s->getStatus();
    if (status == SourceStatus::OnQueue)
      std::snprintf(line, sizeof line, "%d) user: %s\t\tstatus: %s%d\n   file name: %s", n, user,
                    uiText(textAt(TextId::SourceStatuses, status)).c_str(), s->getRank(),
                    s->getRemoteName().c_str());
    else
      std::snprintf(line, sizeof line, "%d) user: %s\t\tstatus: %s\n   file name: %s", n, user,
                    uiText(textAt(TextId::SourceStatuses, status)).c_str(),
                    s->getRemoteName().c_str());
    lines.emplace_back(line);
    ++n;
  }
  return lines;
}

void Download::rememberSources(const std::vector<std::unique_ptr<FileSource>>& sources) {
  remembered_.clear();
  for (const auto& s : sources)
    if (s->getStatus() != SourceStatus::BadSource)
      remembered_.push_back(std::make_unique<UserMeta>(&s->user()));
  stopped_ = true;
}

bool Download::takeRememberedSources(std::vector<std::unique_ptr<UserMeta>>& out) {
  out = std::move(remembered_);
  remembered_.clear();
  bool stopped = stopped_;
  stopped_ = false;
  return stopped;
}

void Download::postEnd() {
  if (!ended_.exchange(true))
    dlPool_.queue().postMessage<MessageCode::DownloadEnded>(Ref<Download>(this));
}

void Download::postCompletionEnd(Ref<Download> use) {
  ended_.store(true);
  dlPool_.queue().postMessage<MessageCode::DownloadEnded>(std::move(use));
}

void Download::startCompletion() {
  if (!completionStarted_.exchange(true)) completion_.begin(Ref<Download>(this));
}

bool Download::restartCompletion() {
  // The last run has not quite ended: the next disk check tries again.
  if (completion_.state() != Thread::kStopped) return false;
  completion_.begin(Ref<Download>(this));
  return true;
}

void Download::waitForCompletion() {
  if (completionStarted_.load()) completion_.waitUntilRun();
}

void Download::refuseUser(const UserMeta& user) {
  if (refused_.size() >= kMaxRefusedUsers) refused_.erase(refused_.begin());
  refused_.push_back(std::make_unique<UserMeta>(&user));
}

bool Download::isRefused(const UserMeta& user) const {
  for (const auto& u : refused_)
    if (u->isSameUser(&user)) return true;
  return false;
}

// ---- CompleteFileThread

CompleteFileThread::CompleteFileThread() = default;

CompleteFileThread::~CompleteFileThread() = default;

void CompleteFileThread::begin(Ref<Download> use) {
  use_ = std::move(use);
  ran_.store(false);
  start();
  // No thread could be made, so none will carry the use back; the caller's own use remains.
  if (state() == kStopped && !ran_.load()) use_.reset();
}

void CompleteFileThread::waitUntilRun() {
  while (state() != kStopped) i4_milli_sleep(kStopPollMs);
}

void CompleteFileThread::run() {
  ran_.store(true);
  Ref<Download> use = std::move(use_);
  Download* d = download_;
  if (d != nullptr && d->partialFile() != nullptr) {
    // Runs without the download's lock: the state is "Completing", which touches neither the file
    // nor the sources.
    PartialFile* file = d->partialFile();
    PartialFile::CompleteResult result = file->isChecked() ? file->moveChecked() : file->complete();
    if (result == PartialFile::CompleteResult::Unmoved) {
      d->lock();
      d->setState(std::make_unique<DLS_MoveWaiting>(*d));
      d->unlock();
      setState(kStopAsked);
      // The download stays listed, so no end is posted; its use goes back here (a last one is
      // handed to the task thread, see lastReleased).
      return;
    }
    int status = result == PartialFile::CompleteResult::Done        ? DownloadStatus::Complete
                 : result == PartialFile::CompleteResult::Corrupted ? DownloadStatus::Corrupted
                                                                    : DownloadStatus::ErrorHashing;
    d->lock();
    d->setState(std::make_unique<DLS_Done>(*d, status));
    d->unlock();
  }
  setState(kStopAsked);
  if (d != nullptr) d->postCompletionEnd(std::move(use));
}

// ---- Base state

std::string DownloadState::statusText() const {
  return uiText(textAt(TextId::DownloadStatuses, status_));
}

int64_t DownloadState::getBytesRemaining() {
  PartialFile* file = download_.partialFile();
  if (file == nullptr) return 0;
  return std::max<int64_t>(0, file->missingBytesIn(0, file->getSize()));
}

void DownloadState::writeGathered() {
  PartialFile* file = download_.partialFile();
  if (file == nullptr) return;
  std::vector<Gap> written;
  file->writeGathered(written);
  for (const Gap& w : written) download_.progress().markReceived(w.start, w.end);
  // Nothing is asked of sources in these states: the bytes that failed just stay missing.
  if (int error = file->takeWriteError()) download_.sayWriteFailure(error);
}

void DownloadState::cancel() {
  Download& d = download_;
  if (d.hasEnded()) return;
  if (PartialFile* file = d.partialFile()) file->discard();
  d.postEnd();
}
