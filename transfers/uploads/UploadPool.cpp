#include "transfers/uploads/UploadPool.h"

#include <algorithm>
#include <cstring>
#include <random>

#include "core/CoreOptions.h"
#include "core/FileList.h"
#include "core/FileMeta.h"
#include "foundation/Hash.h"
#include "foundation/MetaTag.h"
#include "foundation/SafeText.h"
#include "foundation/TaskThread.h"
#include "foundation/UIGateway.h"
#include "transfers/TransferUI.h"
#include "transfers/partial/PartialFile.h"
#include "transfers/peers/Peer.h"
#include "transfers/peers/PeerList.h"
#include "v4oru/file/file_system.h"

namespace {

void uploadChanged(UploadSlot* slot) {
  if (TransferUI* ui = getTransferUI()) ui->uploadChanged(slot);
}

// The slots as they are now, so a walk survives a slot list sorted or shrunk on the way.
std::vector<Ref<UploadSlot>> snapshotOf(const std::vector<Ref<UploadSlot>>& slots) {
  return slots;
}

}  // namespace

bool findSharedFile(FileList* shared, const uint8_t* hash, UploadFiles::SharedFile* out) {
  if (!shared) return false;
  FileMeta* file = shared->findByHash(hash);
  if (!file) return false;
  out->path = file->path.c_str();
  const char* name = file->getName();
  out->name = name ? name : "";
  out->priority = file->getTagIntById(TagId::Priority);
  return true;
}

// Slot.

UploadSlot::UploadSlot(UploadPool& pool) : uploadPool_(pool) {
  uploadChanged(this);
}

UploadSlot::~UploadSlot() {
  if (pending_) {
    uint8_t hash[16] = {};
    entryHashOf(*pending_, hash);
    uploadPool_.queue().requeueFront(*pending_, hash);
    pending_.reset();
  }
  if (upload_) {
    UserMeta user;
    if (Peer* connection = upload_->connection()) {
      uploadPool_.queue().requeueFront(connection->user(), upload_->fileHash());
    } else if (upload_->getUser(user)) {
      uploadPool_.queue().requeueFront(user, upload_->fileHash());
    }
    upload_->setPaused(true);
    upload_->detach();
    upload_->release();
  }
}

void UploadSlot::tick(int ms) {
  if (upload_) {
    upload_->sample(ms);
    upload_->watch(ms);
    if (upload_->movedLessThanABlock() && othersWait())
      endSlowUpload();
    else
      sendHeldBack();
  } else if (!finishedPeer_.isEmpty()) {
    Upload::sampleFinished(finishedMeasure_, ms);
  }
  if (pending_) {
    contactTime_ += ms;
    if (contactTime_ <= kContactLimitMs) return;
    if (!retry_) {
      const char* name = pending_->getName();
      getUIGateway()->debug("Slot time out: %s\n", safeText(name).c_str());
      resetPending();
    } else {
      contactTime_ = 0;
      contactPending();
    }
    return;
  }
  pending_ = uploadPool_.queue().takeNext(priority_);
  if (pending_) uploadChanged(this);
  contactPending();
}

bool UploadSlot::othersWait() {
  Peer* connection = upload_ ? upload_->connection() : nullptr;
  UploadQueue& queue = uploadPool_.queue();
  int own = 0;
  if (connection && queue.findUser(&connection->user(), &own)) return queue.userCount() > 1;
  return queue.userCount() > 0;
}

void UploadSlot::endSlowUpload() {
  Upload* upload = upload_;
  std::string name;
  upload->getUserName(name);
  getUIGateway()->debug("Slow upload ended: %s\n", safeText(name).c_str());
  // Told like a user whose slot went to another; it may ask again like anyone.
  if (Peer* connection = upload->connection()) connection->sendOutOfParts();
  endUpload(upload);
}

void UploadSlot::contactPending() {
  if (!pending_) return;
  contactTime_ = 0;
  retry_ = false;
  Peer* peer = nullptr;
  switch (uploadPool_.peers().connectTo(pending_.get(), &peer)) {
    case ConnectResult::AlreadyConnected:
      uploadPool_.dropRank(peer);
      acceptOn(peer);
      break;
    case ConnectResult::LimitReached:
      contactTime_ = kRetryStartMs;
      retry_ = true;
      break;
    case ConnectResult::UnderWay:
      break;
    default:
      resetPending();
      break;
  }
}

void UploadSlot::acceptOn(Peer* peer) {
  // The use on this connection is taken before one held on another is given back.
  pendingPeer_ = PeerHandle::acquired(peer);
  peer->sendAcceptUpload();
}

bool UploadSlot::offerPeer(Peer* peer) {
  if (!pending_ || std::memcmp(pending_->hash, peer->user().hash, 16) != 0) return false;
  acceptOn(peer);
  return true;
}

void UploadSlot::resetPending() {
  {
    ScopedLock lock(&mutex_);
    pending_.reset();
  }
  pendingPeer_.reset();
  uploadChanged(this);
}

bool UploadSlot::handleRequest(Peer* connection, const PartRequest& request) {
  bool onUpload = upload_ && upload_->isConnection(connection);
  bool fromPending = !onUpload && pending_ && pending_->isSameUser(&connection->user());
  // Asked a moment after its last ranges went out, while no one else has the slot.
  bool late =
      !onUpload && !fromPending && !pending_ && !upload_ && finishedPeer_.refersTo(connection);
  if (onUpload && !hashEqual(request.hash, upload_->fileHash())) {
    switchFile(connection, request);
    return true;
  }
  if (onUpload) {
    upload_->setRanges(request.starts, request.ends);
    return true;
  }
  if (!fromPending && !late) return false;
  startUpload(connection, request);
  return true;
}

void UploadSlot::startUpload(Peer* connection, const PartRequest& request) {
  // The use taken with 0x55 is held until the upload has its own, so the connection never sees
  // its count fall to nothing in between.
  PeerHandle held = std::move(pendingPeer_);
  const bool goesOn = finishedPeer_.refersTo(connection);
  finishedPeer_.reset();
  if (pending_) resetPending();
  Upload* upload = makeUpload(request.hash, connection);
  if (!upload) {
    connection->sendNoSuchFile(request.hash);
    return;
  }
  upload->addRef();
  if (goesOn) upload->continueMeasure(finishedMeasure_);
  if (goesOn && hashEqual(request.hash, finishedHash_)) upload->continueProgress(finishedProgress_);
  held.reset();
  if (Upload* displaced = upload_) {
    Peer* other = displaced->connection();
    if (other) {
      other->sendOutOfParts();
      uploadPool_.addRank(other, uploadPool_.queue().add(other->user(), displaced->fileHash()));
    }
    endUpload(displaced);
  }
  install(upload, request);
}

void UploadSlot::switchFile(Peer* connection, const PartRequest& request) {
  Upload* upload = makeUpload(request.hash, connection);
  if (!upload) {
    // The file asked for is not served; the upload running goes on.
    connection->sendNoSuchFile(request.hash);
    return;
  }
  upload->addRef();
  upload->continueMeasure(upload_->measure());
  endUpload(upload_);
  install(upload, request);
}

void UploadSlot::install(Upload* upload, const PartRequest& request) {
  {
    ScopedLock lock(&mutex_);
    upload_ = upload;
  }
  UploadFiles::SharedFile shared;
  priority_ = uploadPool_.files().findShared(request.hash, &shared) ? shared.priority : 0;
  uploadPool_.sortSlots();
  upload->setRanges(request.starts, request.ends);
  upload->sendNext();
  if (upload_ == upload) upload->sendNext();
  uploadChanged(this);
  if (upload_ == upload) uploadPool_.tester().uploadStarted();
}

Upload* UploadSlot::makeUpload(const uint8_t* hash, Peer* connection) {
  UploadFiles::SharedFile shared;
  if (!uploadPool_.files().findShared(hash, &shared)) return nullptr;
  Upload* upload = nullptr;
  if (!shared.path.empty()) {
    std::unique_ptr<i4_file> file(
        i4_open_file(shared.path.c_str(), I4_FILE_READ | I4_FILE_REGULAR));
    if (!file) {
      getUIGateway()->debug("File not found for upload: %s\n", shared.path.c_str());
      return nullptr;
    }
    upload = new Upload(std::move(file), connection, shared.name, this);
  } else {
    PartialFile* partial = uploadPool_.files().findPartial(hash);
    if (!partial) return nullptr;
    upload = new PartUpload(partial, connection, this);
  }
  upload->setFileHash(hash);
  return upload;
}

void UploadSlot::partCompleted(Upload* upload) {
  if (upload != upload_) return;
  --priority_;
  uploadPool_.sortSlots();
}

void UploadSlot::endUpload(Upload* upload) {
  if (!upload || upload != upload_) return;
  {
    ScopedLock lock(&mutex_);
    upload->setPaused(true);
    upload_ = nullptr;
  }
  upload->detach();
  if (Peer* connection = upload->connection(); connection && upload->rangesDone()) {
    finishedPeer_ = PeerHandle(connection);
    finishedMeasure_ = upload->measure();
    finishedProgress_ = upload->progress();
    hashCopy(finishedHash_, upload->fileHash());
  }
  priority_ = UploadQueue::kNoPriority;
  uploadPool_.tester().uploadEnded();
  uploadChanged(this);
  uploadPool_.sortSlots();
  upload->release();
}

void UploadSlot::blockSent(Upload* upload) {
  ScopedLock lock(&uploadPool_.mutex());
  upload->sendNext();
}

bool UploadSlot::mayRead(int64_t bytes) {
  return uploadPool_.takeRead(bytes);
}

bool UploadSlot::peerRemoved(Peer* peer) {
  // The connection is being destroyed and has left the directory: the handles give nothing back.
  if (pendingPeer_.refersTo(peer)) pendingPeer_.reset();
  if (finishedPeer_.refersTo(peer)) finishedPeer_.reset();
  if (upload_ && upload_->connectionLost(peer)) {
    endUpload(upload_);
    return true;
  }
  return dropPendingOf(peer);
}

void UploadSlot::peerReplaced(Peer* from, Peer* to) {
  if (pendingPeer_.refersTo(from)) pendingPeer_ = PeerHandle::acquired(to);
  if (finishedPeer_.refersTo(from)) finishedPeer_ = PeerHandle(to);
  if (upload_) upload_->connectionReplaced(from, to);
}

bool UploadSlot::connectionClosed(Peer* peer) {
  if (finishedPeer_.refersTo(peer)) finishedPeer_.reset();
  if (upload_ && upload_->connectionClosed(peer)) {
    endUpload(upload_);
    return true;
  }
  return dropPendingOf(peer);
}

bool UploadSlot::dropPendingOf(Peer* peer) {
  if (!pending_ || !pending_->isSameUser(&peer->user())) return false;
  resetPending();
  return true;
}

bool UploadSlot::connectFailed(uint32_t ip, int port) {
  if (!pending_ || pending_->clientId != ip || pending_->port != port) return false;
  resetPending();
  return true;
}

bool UploadSlot::callbackFailed(uint32_t serverIp, uint32_t clientId) {
  if (!pending_ || pending_->clientId != clientId || pending_->serverIp != serverIp) return false;
  resetPending();
  return true;
}

bool UploadSlot::answerLate(Peer* peer) {
  if (!finishedPeer_.refersTo(peer)) return false;
  finishedPeer_.reset();
  peer->sendOutOfParts();
  return true;
}

void UploadSlot::pause() {
  if (upload_) upload_->setPaused(true);
}

void UploadSlot::sendHeldBack() {
  Upload* upload = upload_;
  if (!upload || upload->isPaused()) return;
  const int owed = upload->takeHeldBack();
  for (int i = 0; i < owed && upload_ == upload; ++i) upload->sendNext();
}

void UploadSlot::resume() {
  Upload* upload = upload_;
  if (!upload) return;
  // Two blocks start afresh: none is owed any more.
  upload->takeHeldBack();
  upload->setPaused(false);
  upload->sendNext();
  if (upload_ == upload) upload->sendNext();
}

float UploadSlot::getRate() {
  ScopedLock lock(&mutex_);
  return upload_ ? upload_->getRate() : 0.0f;
}

bool UploadSlot::getUser(UserMeta& out) {
  ScopedLock lock(&mutex_);
  if (upload_ && upload_->getUser(out)) return true;
  if (!pending_) return false;
  out.assign(pending_.get());
  return true;
}

std::string UploadSlot::getFileName() {
  ScopedLock lock(&mutex_);
  return upload_ ? upload_->getFileName() : std::string();
}

bool UploadSlot::getUserName(std::string& out) {
  ScopedLock lock(&mutex_);
  if (upload_ && upload_->getUserName(out)) return true;
  if (!pending_) return false;
  const char* name = pending_->getName();
  out = name ? name : "";
  return true;
}

// Pool.

UploadPool::UploadPool(PeerList& peers, UploadFiles& files, CoreOptions& options)
    : peerList_(peers),
      files_(files),
      options_(options),
      queue_([this](const uint8_t* hash, int* priority) {
        UploadFiles::SharedFile shared;
        if (!files_.findShared(hash, &shared)) return false;
        *priority = shared.priority;
        return true;
      }) {
  for (int i = 0; i < kStartSlots; ++i) slots_.push_back(makeRef<UploadSlot>(*this));
}

UploadPool::~UploadPool() {
  // Destroyed once no slice can reach the pool any more (at exit): the destroying thread does the
  // task thread's last work.
  TaskThreadScope standIn;
  releaseSlots();
}

bool UploadPool::sortsBefore(const UploadSlot* a, const UploadSlot* b) {
  return a && (!b || a->priority() < b->priority());
}

void UploadPool::sortSlots() {
  std::sort(slots_.begin(), slots_.end(), [](const Ref<UploadSlot>& a, const Ref<UploadSlot>& b) {
    return sortsBefore(a.get(), b.get());
  });
}

bool UploadPool::takeRead(int64_t bytes) {
  // The first block of a pass is always read, so every pass moves the uploads on.
  if (readThisPass_ > 0 && readThisPass_ + bytes > kReadPerPass) {
    readRefused_ = true;
    return false;
  }
  readThisPass_ += bytes;
  return true;
}

bool UploadPool::run(int32_t elapsedMs) {
  assertTaskThread();
  ScopedLock lock(&mutex_);
  // A new pass: blocks held back for the allowance go out from the slot ticks below.
  readThisPass_ = 0;
  readRefused_ = false;
  float total = 0;
  for (const Ref<UploadSlot>& slot : snapshotOf(slots_)) {
    slot->tick(elapsedMs);
    total += slot->getRate();
  }
  std::vector<RankNotice> ranks;
  ranks.swap(ranks_);
  for (const RankNotice& notice : ranks) {
    if (Peer* peer = notice.connection.get())
      peer->sendQueueRank(static_cast<uint32_t>(notice.rank));
  }
  options_.setUploadRate(total);
  if (total > options_.getMaxUpSpeed()) options_.setMaxUpSpeed(total);
  tester_.step(elapsedMs);
  queue_.age(elapsedMs);
  return readRefused_;
}

void UploadPool::queueUser(Peer* peer, const uint8_t* hash) {
  assertTaskThread();
  ScopedLock lock(&mutex_);
  addRank(peer, queue_.add(peer->user(), hash));
}

void UploadPool::addRank(Peer* peer, int rank) {
  // A user the full queue did not take is told nothing.
  if (rank <= 0) return;
  ranks_.push_back({PeerHandle(peer), rank});
}

void UploadPool::dropRank(Peer* peer) {
  auto it = std::find_if(ranks_.begin(), ranks_.end(),
                         [peer](const RankNotice& n) { return n.connection.refersTo(peer); });
  if (it != ranks_.end()) ranks_.erase(it);
}

void UploadPool::dropRanks(Peer* peer) {
  std::erase_if(ranks_, [peer](const RankNotice& n) { return n.connection.refersTo(peer); });
}

void UploadPool::requestParts(Peer* peer, const PartRequest& request) {
  assertTaskThread();
  ScopedLock lock(&mutex_);
  for (const Ref<UploadSlot>& slot : snapshotOf(slots_)) {
    if (slot->handleRequest(peer, request)) return;
  }
  // A request that came a moment after its slot went to someone else is told so.
  for (const Ref<UploadSlot>& slot : slots_) {
    if (slot->answerLate(peer)) return;
  }
}

void UploadPool::peerAdded(Peer* peer) {
  assertTaskThread();
  ScopedLock lock(&mutex_);
  queue_.userBack(peer->user());
  for (const Ref<UploadSlot>& slot : slots_) {
    if (slot->offerPeer(peer)) return;
  }
}

void UploadPool::peerRemoved(Peer* peer) {
  assertTaskThread();
  ScopedLock lock(&mutex_);
  // Every slot forgets the connection, not only the first that knew it: none may touch it again.
  for (const Ref<UploadSlot>& slot : snapshotOf(slots_)) slot->peerRemoved(peer);
  dropRanks(peer);
  queue_.userLeft(peer->user());
}

void UploadPool::peerReplaced(Peer* from, Peer* to) {
  assertTaskThread();
  ScopedLock lock(&mutex_);
  for (const Ref<UploadSlot>& slot : snapshotOf(slots_)) slot->peerReplaced(from, to);
  for (RankNotice& notice : ranks_)
    if (notice.connection.refersTo(from)) notice.connection = PeerHandle(to);
}

void UploadPool::connectionClosed(Peer* peer) {
  assertTaskThread();
  ScopedLock lock(&mutex_);
  for (const Ref<UploadSlot>& slot : snapshotOf(slots_)) {
    if (slot->connectionClosed(peer)) break;
  }
  dropRanks(peer);
}

void UploadPool::connectFailed(uint32_t ip, int port) {
  assertTaskThread();
  ScopedLock lock(&mutex_);
  for (const Ref<UploadSlot>& slot : slots_) {
    if (slot->connectFailed(ip, port)) return;
  }
}

void UploadPool::callbackFailed(uint32_t serverIp, uint32_t clientId) {
  ScopedLock lock(&mutex_);
  for (const Ref<UploadSlot>& slot : slots_) {
    if (slot->callbackFailed(serverIp, clientId)) return;
  }
}

std::vector<UploadSlotView> UploadPool::slotViews() {
  ScopedLock lock(&mutex_);
  std::vector<UploadSlotView> views;
  views.reserve(slots_.size());
  for (const Ref<UploadSlot>& slot : slots_) {
    UploadSlotView view;
    view.fileName = slot->getFileName();
    view.hasUser = slot->getUserName(view.user);
    view.rate = slot->getRate();
    views.push_back(std::move(view));
  }
  return views;
}

UploadQueueView UploadPool::queueView() {
  ScopedLock lock(&mutex_);
  UploadQueueView view;
  view.waiting = queue_.userCount();
  for (const auto& entry : queue_.entries()) {
    UploadQueueView::Entry out;
    UploadFiles::SharedFile file;
    out.shared = files_.findShared(entry->hash(), &file);
    if (out.shared) out.fileName = file.name;
    out.priority = entry->priority();
    for (const WaitingUser& waiting : entry->users()) {
      const char* name = waiting.user->getName();
      out.users.emplace_back(name ? name : "");
    }
    view.entries.push_back(std::move(out));
  }
  return view;
}

void UploadPool::releaseSlots() {
  assertTaskThread();
  ScopedLock lock(&mutex_);
  tester_.reset();
  std::vector<Ref<UploadSlot>> released;
  released.swap(slots_);
  for (const Ref<UploadSlot>& slot : released) {
    if (TransferUI* ui = getTransferUI()) ui->uploadRemoved(slot.get());
  }
  released.clear();
  ranks_.clear();
}

// Slot tester's view of the pool.

SlotTesterHost::Figures UploadPool::slotFigures() {
  Figures f;
  f.total = files_.socketUploadRate();
  for (const Ref<UploadSlot>& slot : slots_) {
    f.total += slot->idleBonus();
    ++f.slots;
    if (!slot->hasUpload() && !slot->hasPending()) f.anyFree = true;
  }
  return f;
}

float UploadPool::currentRate() {
  return options_.getUploadRate();
}

float UploadPool::uploadLimit() {
  float limit = options_.getMaxUpload();
  return limit != 0 ? limit : options_.getMaxUpSpeed();
}

UploadSlot* UploadPool::addTestSlot() {
  slots_.push_back(makeRef<UploadSlot>(*this));
  UploadSlot* added = slots_.back().get();
  sortSlots();
  return added;
}

UploadSlot* UploadPool::pauseTestSlot() {
  if (slots_.empty()) return nullptr;
  static thread_local std::mt19937 random{std::random_device{}()};
  std::shuffle(slots_.begin(), slots_.end(), random);
  sortSlots();
  UploadSlot* slot = slots_.front().get();
  slot->pause();
  std::string name;
  slot->getUserName(name);
  getUIGateway()->debug("Test Drop: %s\n", safeText(name).c_str());
  return slot;
}

void UploadPool::removeSlot(UploadSlot* slot) {
  auto it = std::find_if(slots_.begin(), slots_.end(),
                         [slot](const Ref<UploadSlot>& s) { return s.get() == slot; });
  if (it == slots_.end()) return;
  Ref<UploadSlot> removed = std::move(*it);
  slots_.erase(it);
  sortSlots();
  if (TransferUI* ui = getTransferUI()) ui->uploadRemoved(slot);
  // Its downloader is told at once instead of being left to time out.
  if (Upload* upload = slot->upload()) {
    if (Peer* peer = upload->connection()) peer->sendOutOfParts();
  }
}

void UploadPool::resumeSlot(UploadSlot* slot) {
  if (slot) slot->resume();
}
