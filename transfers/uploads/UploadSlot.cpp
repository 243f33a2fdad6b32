// An upload slot: the user it contacts or serves, its upload, and what it does when the user's
// connection or request changes; the pool owns the slots.
#include <algorithm>
#include <cstring>

#include "core/CoreOptions.h"
#include "core/FileMeta.h"
#include "foundation/Hash.h"
#include "foundation/SafeText.h"
#include "foundation/TaskThread.h"
#include "foundation/UIGateway.h"
#include "transfers/TransferUI.h"
#include "transfers/partial/PartialFile.h"
#include "transfers/peers/Peer.h"
#include "transfers/peers/PeerList.h"
#include "transfers/uploads/UploadPool.h"
#include "v4oru/file/file_system.h"

namespace {

void uploadChanged(UploadSlot* slot) {
  if (TransferUI* ui = getTransferUI()) ui->uploadChanged(slot);
}

}  // namespace

UploadSlot::UploadSlot(UploadPool& pool) : uploadPool_(pool) {
  uploadChanged(this);
}

UploadSlot::~UploadSlot() {
  if (pending_) {
    requeuePending();
    pending_.reset();
  }
  if (upload_) {
    UserMeta user;
    if (Peer* connection = upload_->connection()) {
      uploadPool_.queue().requeueFront(connection->user(), upload_->fileHash(),
                                       upload_->userAddress());
    } else if (upload_->getUser(user)) {
      uploadPool_.queue().requeueFront(user, upload_->fileHash(), upload_->userAddress());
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
    updateFinishedView();
  }
  if (pending_) {
    contactTime_ += ms;
    if (!pendingPeer_.isEmpty()) {
      offer_.waitedMs = static_cast<int>(
          std::min<int64_t>(static_cast<int64_t>(offer_.waitedMs) + ms, kStartLimitMs + 1));
      if (offer_.waitedMs > kStartLimitMs) {
        const char* name = pending_->getName();
        getUIGateway()->debug("Slot start time out: %s\n", safeText(name).c_str());
        resetPending();
        return;
      }
    }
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
  std::unique_ptr<UserMeta> next =
      uploadPool_.queue().takeNext(priority_, &pendingAddress_, &offer_);
  if (!next) return;
  {
    // The views read it on other threads.
    ScopedLock lock(&mutex_);
    pending_ = std::move(next);
  }
  uploadChanged(this);
  contactPending();
}

bool UploadSlot::othersWait() {
  Peer* connection = upload_ ? upload_->connection() : nullptr;
  UploadQueue& queue = uploadPool_.queue();
  if (connection && queue.findUser(&connection->user(), nullptr)) return queue.userCount() > 1;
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
      offeredOnItsOwn_ = !offer_.lostOnce;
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
  offeredOnItsOwn_ = false;
  peer->sendAcceptUpload();
}

void UploadSlot::requeuePending() {
  uint8_t hash[16] = {};
  entryHashOf(*pending_, hash);
  uploadPool_.queue().requeueFront(*pending_, hash, pendingAddress_, offer_);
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
  offeredOnItsOwn_ = false;
  offer_ = {};
  uploadChanged(this);
}

bool UploadSlot::takeRanges(Peer* connection, const PartRequest& request) {
  if (!upload_ || !upload_->isConnection(connection) ||
      !hashEqual(request.hash, upload_->fileHash()))
    return false;
  upload_->setRanges(request.starts, request.ends);
  return true;
}

bool UploadSlot::handleRequest(Peer* connection, const PartRequest& request) {
  bool onUpload = upload_ && upload_->isConnection(connection);
  bool fromPending = !onUpload && pending_ && pending_->isSameUser(&connection->user());
  // Asked a moment after its last ranges went out, while no one else has the slot.
  bool late =
      !onUpload && !fromPending && !pending_ && !upload_ && finishedPeer_.refersTo(connection);
  // The pool offers a request here only when no upload of that file took it (takeRanges), so an
  // upload on this connection sends another file.
  if (onUpload) {
    switchFile(connection, request);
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
  // The user asks for its parts over this connection, again after each upload has sent all it
  // asked for: it stays open until it goes idle or the user closes it, also when we dialled it
  // and no upload holds it between two requests. Only once it asked: a dialled user that never
  // does leaves with its offer, so silent users called in turn cannot pile up open connections.
  connection->keepOpenUntilIdle();
  const bool goesOn = finishedPeer_.refersTo(connection);
  // The user whose upload finished here loses the slot to this one; its next request, whenever
  // it comes, is told so by the pool.
  if (!goesOn) {
    if (Peer* finished = finishedPeer_.get()) uploadPool_.slotLost(finished, finishedHash_);
  }
  uploadPool_.forgetSlotLost(connection);
  forgetFinished();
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
      uploadPool_.addRank(
          other, uploadPool_.queue().add(other->user(), displaced->fileHash(), other->remoteIp()));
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
  upload->countSentIn(uploadPool_.sentCount());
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
    ScopedLock lock(&mutex_);
    finishedView_.fileName = upload->getFileName();
    finishedView_.hasUser = upload->getUser(finishedView_.user);
    finishedView_.userName.clear();
    upload->getUserName(finishedView_.userName);
    finishedView_.rate = finishedMeasure_.rate;
    finishedView_.shown = true;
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
  const bool offerLost = pendingPeer_.refersTo(peer) && offeredOnItsOwn_;
  if (pendingPeer_.refersTo(peer)) pendingPeer_.reset();
  if (finishedPeer_.refersTo(peer)) forgetFinished();
  if (upload_ && upload_->connectionLost(peer)) {
    endUpload(upload_);
    return true;
  }
  // Called back once only: an offer over the connection the slot made is not given back.
  if (offerLost && pending_ && pending_->isSameUser(&peer->user())) {
    offer_.lostOnce = true;
    requeuePending();
  }
  return dropPendingOf(peer);
}

void UploadSlot::peerReplaced(Peer* from, Peer* to) {
  if (pendingPeer_.refersTo(from)) pendingPeer_ = PeerHandle::acquired(to);
  if (finishedPeer_.refersTo(from)) finishedPeer_ = PeerHandle(to);
  if (upload_) upload_->connectionReplaced(from, to);
}

bool UploadSlot::connectionClosed(Peer* peer, const uint8_t* hash) {
  if (finishedPeer_.refersTo(peer)) forgetFinished();
  if (upload_ && (!hash || hashEqual(hash, upload_->fileHash())) &&
      upload_->connectionClosed(peer)) {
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
  forgetFinished();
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

void UploadSlot::forgetFinished() {
  finishedPeer_.reset();
  ScopedLock lock(&mutex_);
  finishedView_.shown = false;
}

void UploadSlot::updateFinishedView() {
  const Upload::Measure& m = finishedMeasure_;
  // Its user took nothing over the whole sampling window: no longer downloading, though a
  // request of its may still be served.
  const bool moving = m.rate > 0 || m.unsampledBytes > 0;
  ScopedLock lock(&mutex_);
  finishedView_.rate = m.rate;
  if (!moving || finishedPeer_.get() == nullptr) finishedView_.shown = false;
}

float UploadSlot::getRate() {
  ScopedLock lock(&mutex_);
  if (upload_) return upload_->getRate();
  return showsFinished() ? finishedView_.rate : 0.0f;
}

bool UploadSlot::getUser(UserMeta& out) {
  ScopedLock lock(&mutex_);
  if (upload_ && upload_->getUser(out)) return true;
  if (showsFinished() && finishedView_.hasUser) {
    out.assign(&finishedView_.user);
    return true;
  }
  if (!pending_) return false;
  out.assign(pending_.get());
  return true;
}

std::string UploadSlot::getFileName() {
  ScopedLock lock(&mutex_);
  if (upload_) return upload_->getFileName();
  return showsFinished() ? finishedView_.fileName : std::string();
}

bool UploadSlot::getUserName(std::string& out) {
  ScopedLock lock(&mutex_);
  if (upload_ && upload_->getUserName(out)) return true;
  if (showsFinished() && finishedView_.hasUser) {
    out = finishedView_.userName;
    return true;
  }
  if (!pending_) return false;
  const char* name = pending_->getName();
  out = name ? name : "";
  return true;
}

// Pool.
