#include "transfers/downloads/detail/SourceStates.h"

#include <algorithm>
#include <utility>

#include "core/CoreOptions.h"
#include "core/MessageQ.h"
#include "foundation/FileHash.h"
#include "transfers/downloads/DLPool.h"
#include "transfers/downloads/Download.h"
#include "transfers/partial/PartialFile.h"
#include "transfers/peers/DialGuard.h"
#include "transfers/peers/PeerList.h"
#include "transfers/peers/SourceList.h"

namespace {

// Hands a connection with one use to the source's pool, which offers it to the other downloads.
void offerToOtherDownloads(FileSource& s, PeerHandle use) {
  s.download().owningPool().queue().postMessage<MessageCode::PeerAvailable>(std::move(use));
}

}  // namespace

void redialAfterClose(FileSource& s, bool broughtData) {
  DialGuard& guard = s.download().owningPool().peers().dialGuard();
  const uint32_t ip = s.user().clientId;
  const uint16_t port = s.user().port;
  guard.connectionLost(ip, port, broughtData);
  if (guard.givesUp(ip, port)) {
    s.setState(std::make_unique<FSS_BadSource>(s));
  } else {
    s.setState(std::make_unique<FSS_Unasked>(s, SourceStatus::Unasked, true));
  }
}

int64_t fileSizeOf(FileSource& s) {
  PartialFile* file = s.download().partialFile();
  return file ? file->getSize() : 0;
}

// ---- FSS_Unasked

bool FSS_Unasked::tryStart() {
  if (waitMs_ > 0) return false;
  FileSource& s = source_;
  DLPool& pool = s.download().owningPool();
  if (pool.connectionCount() + 1 >= pool.options().getMaxCon()) return true;
  // Already waiting in that user's queue: no new connection is needed. The source takes the
  // record that request was made with (a source listed by a server has no user hash), so its
  // wait is recognised as that request's.
  UserMeta asked;
  if (pool.sources().findRecent(&s.user(), &asked)) {
    s.takeUser(asked);
    s.setState(std::make_unique<FSS_OnQueue>(s, nullptr));
    return true;
  }
  Peer* existing = nullptr;
  int64_t waitMs = 0;
  switch (pool.peers().connectToSource(&s.user(), &existing, retry_, &waitMs, &s.download())) {
    case ConnectResult::Later:
      // Held back, never given up for it: the permission goes to another source meanwhile.
      waitMs_ = std::clamp<int64_t>(waitMs, 1, kAskAgainMs);
      return false;
    case ConnectResult::UnderWay:
      s.setState(std::make_unique<FSS_WaitForConnection>(s));
      break;
    case ConnectResult::BothLowIds:
    case ConnectResult::NotReachable:
      s.setState(std::make_unique<FSS_BadSource>(s));
      break;
    case ConnectResult::AlreadyConnected:
      if (existing != nullptr) s.connected(existing);
      break;
    default:
      break;
  }
  return true;
}

bool FSS_Unasked::offerConnection(Peer* peer) {
  FileSource& s = source_;
  if (peer == nullptr || !peer->matchesUser(&s.user())) return false;
  const uint8_t* hash = s.download().hash();
  if (!s.getPartMap() && !s.isMultiPart()) s.setWholeFileMap();
  if (s.getPartMap() && s.needsParts()) {
    s.setState(std::make_unique<FSS_Transfering>(s, peer));
  } else if (s.isMultiPart()) {
    peer->sendFileStatusRequest(hash, fileSizeOf(s));
    s.setState(std::make_unique<FSS_WaitForChunks>(s, peer));
  } else {
    PeerHandle use = PeerHandle::acquired(peer);
    s.setState(std::make_unique<FSS_BadSource>(s));
    offerToOtherDownloads(s, std::move(use));
  }
  return true;
}

void FSS_Unasked::peerConnected(Peer* peer) {
  if (peer != nullptr && peer->matchesUser(&source_.user())) source_.connected(peer);
}

// ---- FSS_WaitForConnection

void FSS_WaitForConnection::peerConnected(Peer* peer) {
  if (peer != nullptr && peer->matchesUser(&source_.user())) source_.connected(peer);
}

bool FSS_WaitForConnection::callbackFailed(uint32_t serverIp, uint32_t clientId) {
  FileSource& s = source_;
  if (clientId != s.user().clientId || serverIp != s.user().serverIp) return false;
  s.download().owningPool().sources().removeByServer(serverIp, clientId);
  s.setState(std::make_unique<FSS_BadSource>(s));
  return true;
}

bool FSS_WaitForConnection::tick(int ms) {
  elapsed_ += ms;
  return elapsed_ <= kTimeoutMs;
}

// ---- Waiting for the part map

bool MapWaitingState::tick(int ms) {
  waitedMs_ += ms;
  if (waitedMs_ <= kMapWaitMs) return true;
  waitedMs_ = 0;
  if (!askedAgain_) {
    askedAgain_ = true;
    if (Peer* peer = peer_.get()) askAgain(peer);
    return true;
  }
  // The held use goes back with the state.
  source_.setState(std::make_unique<FSS_BadSource>(source_));
  return true;
}

void MapWaitingState::askAgain(Peer* peer) {
  peer->sendFileStatusRequest(source_.download().hash(), fileSizeOf(source_));
}

// ---- FSS_WaitForChunksBQ

bool FSS_WaitForChunksBQ::partMapReceived(Peer* peer, const BitField& map) {
  if (!holds(peer)) return false;
  FileSource& s = source_;
  s.setPartMap(&map);
  if (s.needsParts()) {
    s.download().owningPool().sources().requestUpload(peer, s.download().hash());
    s.setState(std::make_unique<FSS_OnQueue>(s, peer));
  } else {
    s.setState(std::make_unique<FSS_NoNeededParts>(s));
  }
  return true;
}

void FSS_WaitForChunksBQ::connectionClosed(Peer* peer) {
  if (!holds(peer)) return;
  forgetPeer();
  redialAfterClose(source_, false);
}

void FSS_WaitForChunksBQ::fileNotFound(Peer* peer) {
  if (holds(peer)) source_.setState(std::make_unique<FSS_BadSource>(source_));
}

bool FSS_WaitForChunksBQ::requestHashSet() {
  Peer* peer = peer_.get();
  if (peer) peer->sendHashSetRequest(source_.download().hash());
  return peer != nullptr;
}

// ---- FSS_OnQueue

void FSS_OnQueue::queueRank(Peer* peer, int rank) {
  if (!peer_.refersTo(peer)) return;
  source_.setRank(rank);
  if (!untilCalled_) peer_.reset();
}

void FSS_OnQueue::connectionClosed(Peer* peer) {
  // The connection is going: its handle resolves to nothing, so no use is given back.
  if (peer_.refersTo(peer)) peer_.reset();
}

void FSS_OnQueue::peerConnected(Peer* peer) {
  if (peer_.refersTo(peer))
    source_.download().owningPool().sources().requestUpload(peer, source_.download().hash());
}

void FSS_OnQueue::requeue() {
  source_.setState(std::make_unique<FSS_Unasked>(source_));
}

bool FSS_OnQueue::tick(int ms) {
  elapsed_ += ms;
  // Without a connection the wait rests on our request in the user's queue. Once the source list
  // forgot it (a transfer from that user ended or was dropped, which ends that queue place too),
  // no slot will come for it: ask again instead of idling out the whole wait.
  bool forgotten =
      !peer_ && !source_.download().owningPool().sources().findByHash(source_.user().hash);
  if (elapsed_ > kTimeoutMs) {
    // No call came in the whole wait: that request no longer counts as a place in the user's
    // queue (the user may have lost it), so the source asks again rather than waiting on it anew
    // until the request itself expires.
    source_.download().owningPool().sources().remove(&source_.user());
    source_.setState(std::make_unique<FSS_Unasked>(source_));
  } else if (forgotten) {
    source_.setState(std::make_unique<FSS_Unasked>(source_));
  }
  return true;
}

// ---- FSS_WaitForChunks

bool FSS_WaitForChunks::partMapReceived(Peer* peer, const BitField& map) {
  if (!holds(peer)) return false;
  FileSource& s = source_;
  s.setPartMap(&map);
  if (s.needsParts()) {
    s.setState(std::make_unique<FSS_Transfering>(s, peer));
  } else {
    PeerHandle use = PeerHandle::acquired(peer);
    s.setState(std::make_unique<FSS_NoNeededParts>(s));
    offerToOtherDownloads(s, std::move(use));
  }
  return true;
}

bool FSS_WaitForChunks::outOfParts(Peer* peer) {
  if (!holds(peer)) return false;
  // Held until the user calls us again over it (see FSS_Transfering).
  source_.setState(std::make_unique<FSS_OnQueue>(source_, peer, true));
  return true;
}

void FSS_WaitForChunks::connectionClosed(Peer* peer) {
  if (!holds(peer)) return;
  FileSource& s = source_;
  // The slot granted on that connection went with it: the source dials and asks again rather
  // than wait in a queue that no longer holds it.
  s.download().owningPool().sources().remove(&s.user());
  forgetPeer();
  redialAfterClose(s, false);
}

void FSS_WaitForChunks::fileNotFound(Peer* peer) {
  if (!holds(peer)) return;
  FileSource& s = source_;
  PeerHandle use = PeerHandle::acquired(peer);
  s.setState(std::make_unique<FSS_BadSource>(s));
  offerToOtherDownloads(s, std::move(use));
}

void FSS_WaitForChunks::drop() {
  FileSource& s = source_;
  PeerHandle use = PeerHandle::acquired(peer_.get());
  FileSourceState::drop();
  offerToOtherDownloads(s, std::move(use));
}

bool FSS_WaitForChunks::requestHashSet() {
  Peer* peer = peer_.get();
  if (peer) peer->sendHashSetRequest(source_.download().hash());
  return peer != nullptr;
}

// ---- FSS_Transfering

FSS_Transfering::FSS_Transfering(FileSource& source, Peer* peer)
    : HoldingState(source, SourceStatus::Transfering, peer) {
  source.download().owningPool().transferringChanged(1);
}

FSS_Transfering::~FSS_Transfering() {
  // Whatever way the state ends, its requested ranges become free for others.
  releaseSlots();
  source_.download().owningPool().transferringChanged(-1);
}

void FSS_Transfering::requestBlocks() {
  FileSource& s = source_;
  bool busy = false;
  bool filled = false;
  for (int i = 0; i < kSlots; ++i) {
    if (end_[i] != 0) {
      busy = true;
      continue;
    }
    int64_t start = 0;
    int64_t end = 0;
    if (s.download().progress().pickBlock(s.getPartMap(), start, end)) {
      start_[i] = static_cast<uint32_t>(start);
      end_[i] = static_cast<uint32_t>(end);
      filled = true;
    }
  }
  if (filled) {
    if (Peer* peer = peer_.get()) peer->sendPartRequest(s.download().hash(), start_, end_);
  } else if (!busy) {
    // A part being checked is either the last thing the download needed or missing again soon
    // (rangeFailed): the source keeps its connection for either.
    PartialFile* file = s.download().partialFile();
    if (file != nullptr && file->hasPartUnderCheck()) return;
    PeerHandle use = PeerHandle::acquired(peer_.get());
    s.setState(std::make_unique<FSS_NoNeededParts>(s));
    offerToOtherDownloads(s, std::move(use));
  }
}

int FSS_Transfering::askedWithin(Peer* peer, int64_t start, int64_t end, ByteRange* out) const {
  if (!holds(peer)) return 0;
  int n = 0;
  for (int i = 0; i < kSlots; ++i) {
    if (end_[i] == 0) continue;
    int64_t from = std::max<int64_t>(start, start_[i]);
    int64_t to = std::min<int64_t>(end, end_[i]);
    if (from < to) out[n++] = {from, to, start_[i], end_[i]};
  }
  return n;
}

void FSS_Transfering::blockWritten(Peer* peer, int64_t start, int64_t end) {
  if (!holds(peer)) return;
  idleTimer_ = 0;
  if (!delivered_) {
    delivered_ = true;
    source_.download().owningPool().peers().dialGuard().delivered(source_.user().clientId,
                                                                  source_.user().port);
  }
  if (end_[0] == 0) return;
  PartialFile* file = source_.download().partialFile();
  // Slot 0 is done when nothing of it is missing, or when its last byte arrived: a part that
  // failed its check is missing again, yet waiting for it would stall the source.
  bool reachedEnd = start < end_[0] && end >= end_[0];
  bool complete = file && !file->overlaps(start_[0], end_[0]);
  if (!reachedEnd && !complete) return;
  if (complete) {
    skipped_ = 0;
    shiftSlots();
    requestBlocks();
    return;
  }
  // The source is not asked for the rest again: once its next ranges are picked, the rest goes
  // back to the free set for other sources (received bytes stay received). A source that keeps
  // skipping ahead is let go.
  if (++skipped_ >= kMaxSkippedRanges) {
    // Leaving the state gives every requested range back.
    drop();
    return;
  }
  const int64_t start0 = start_[0], end0 = end_[0];
  FileSource& s = source_;
  shiftSlots();
  requestBlocks();
  s.download().progress().unmarkRequested(start0, end0);
}

void FSS_Transfering::rangeFailed(int64_t start, int64_t end) {
  bool freed = false;
  for (int i = 0; i < kSlots; ++i) {
    if (end_[i] == 0 || end_[i] <= start || start_[i] >= end) continue;
    source_.download().progress().unmarkRequested(start_[i], end_[i]);
    start_[i] = end_[i] = 0;
    freed = true;
  }
  bool idle = true;
  for (int i = 0; i < kSlots; ++i) idle = idle && end_[i] == 0;
  // An idle source (it waited for the check) asks at once for what is missing again.
  if (!freed && !idle) return;
  // Keep the busy slots first, in their order.
  for (int pass = 0; pass < kSlots; ++pass)
    for (int i = 0; i + 1 < kSlots; ++i)
      if (end_[i] == 0 && end_[i + 1] != 0) {
        std::swap(start_[i], start_[i + 1]);
        std::swap(end_[i], end_[i + 1]);
      }
  requestBlocks();
}

void FSS_Transfering::shiftSlots() {
  for (int i = 0; i + 1 < kSlots; ++i) {
    start_[i] = start_[i + 1];
    end_[i] = end_[i + 1];
  }
  start_[kSlots - 1] = end_[kSlots - 1] = 0;
}

void FSS_Transfering::releaseSlots() {
  for (int i = 0; i < kSlots; ++i) {
    if (end_[i] != 0) source_.download().progress().unmarkRequested(start_[i], end_[i]);
    start_[i] = end_[i] = 0;
  }
}

bool FSS_Transfering::tick(int ms) {
  idleTimer_ += ms;
  if (idleTimer_ > kIdleLimitMs) {
    releaseSlots();
    source_.setState(std::make_unique<FSS_Unasked>(source_));
    return true;
  }
  resendTimer_ += ms;
  if (resendTimer_ > kMapRefreshMs) {
    resendTimer_ = 0;
    if (Peer* peer = peer_.get())
      peer->sendFileStatusRequest(source_.download().hash(), fileSizeOf(source_));
  }
  return true;
}

bool FSS_Transfering::outOfParts(Peer* peer) {
  if (!holds(peer)) return false;
  releaseSlots();
  // The user queues us again with this connection and calls us over it when our turn comes
  // (0x55), at once when a slot is free. It is held until then: a close of ours would lose that
  // call, and a request of ours still on its way may already have been taken as the answer to it.
  source_.setState(std::make_unique<FSS_OnQueue>(source_, peer, true));
  return true;
}

bool FSS_Transfering::partMapReceived(Peer* peer, const BitField& map) {
  if (!holds(peer)) return false;
  source_.setPartMap(&map);
  return true;
}

void FSS_Transfering::connectionClosed(Peer* peer) {
  if (!holds(peer)) return;
  FileSource& s = source_;
  releaseSlots();
  // The connection is being destroyed: the user's entry is forgotten without a packet on it.
  s.download().owningPool().sources().remove(&s.user());
  forgetPeer();
  redialAfterClose(s, delivered_);
}

void FSS_Transfering::fileNotFound(Peer* peer) {
  if (!holds(peer)) return;
  releaseSlots();
  FileSource& s = source_;
  PeerHandle use = PeerHandle::acquired(peer);
  s.setState(std::make_unique<FSS_BadSource>(s));
  offerToOtherDownloads(s, std::move(use));
}

void FSS_Transfering::downloadPaused() {
  releaseSlots();
  drop();
}

void FSS_Transfering::diskFull() {
  releaseSlots();
  drop();
}

void FSS_Transfering::drop() {
  if (Peer* peer = peer_.get()) {
    peer->sendDownloadDone(source_.download().hash());
    // The user may still ask us for parts on it: it stays until its idle time-out closes it.
    peer->keepOpenUntilIdle();
  }
  FileSourceState::drop();
}

void FSS_Transfering::askAgain(Peer* peer) {
  bool busy = false;
  for (int i = 0; i < kSlots; ++i) busy = busy || end_[i] != 0;
  if (busy) peer->sendPartRequest(source_.download().hash(), start_, end_);
}

bool FSS_Transfering::requestHashSet() {
  Peer* peer = peer_.get();
  if (peer) peer->sendHashSetRequest(source_.download().hash());
  return peer != nullptr;
}

// ---- FSS_NoNeededParts

void FSS_NoNeededParts::rangeFailed(int64_t start, int64_t end) {
  FileSource& s = source_;
  const BitField* map = s.getPartMap();
  bool has = false;
  for (int64_t part = start / kPartSize; map != nullptr && part * kPartSize < end; ++part)
    has = has || (part < map->getCount() && map->get(static_cast<int>(part)));
  if (!has) return;
  s.clearPartMap();
  s.setState(std::make_unique<FSS_Unasked>(s));
}

bool FSS_NoNeededParts::tick(int ms) {
  elapsed_ += ms;
  if (elapsed_ > kSleepMs) {
    FileSource& s = source_;
    s.clearPartMap();
    s.setState(std::make_unique<FSS_Unasked>(s));
  }
  return true;
}
