#include "transfers/uploads/UploadPool.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <random>

#include "core/CoreOptions.h"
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

// The slots as they are now, so a walk survives a slot list sorted or shrunk on the way.
std::vector<Ref<UploadSlot>> snapshotOf(const std::vector<Ref<UploadSlot>>& slots) {
  return slots;
}

}  // namespace

void SentRate::add(int ms, uint64_t bytes) {
  sampleMs_ += std::max(ms, 0);
  sampleBytes_ += bytes;
  if (sampleMs_ <= Upload::kSampleMs) return;
  // A window in which nothing went out starts over: the time before sending began is not part of
  // the rate, so a few seconds of sending read what went out in them, not a fraction of it.
  if (std::all_of(std::begin(bytes_), std::end(bytes_), [](uint64_t b) { return b == 0; }))
    std::fill(std::begin(ms_), std::end(ms_), 0);
  ms_[index_] = sampleMs_;
  bytes_[index_] = sampleBytes_;
  index_ = (index_ + 1) % Upload::kRateSamples;
  sampleMs_ = 0;
  sampleBytes_ = 0;
  int64_t windowMs = 0;
  uint64_t windowBytes = 0;
  for (int i = 0; i < Upload::kRateSamples; ++i) {
    windowMs += ms_[i];
    windowBytes += bytes_[i];
  }
  rate_ = static_cast<float>(static_cast<double>(windowBytes) / static_cast<double>(windowMs));
}

bool describeSharedFile(const FileMeta* file, UploadFiles::SharedFile* out) {
  if (!file) return false;
  out->path = file->path.c_str();
  const char* name = file->getName();
  out->name = name ? name : "";
  out->priority = file->getTagIntById(TagId::Priority);
  return true;
}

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
  // Before the ticks, so a slot with nothing to do calls it at once.
  queueLateUsers();
  for (const Ref<UploadSlot>& slot : snapshotOf(slots_)) slot->tick(elapsedMs);
  const uint64_t sent = sent_->load();
  rate_.add(elapsedMs, sent - sentAtSlice_);
  sentAtSlice_ = sent;
  const float total = rate_.rate();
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
  addRank(peer, queue_.add(peer->user(), hash, peer->remoteIp()));
}

void UploadPool::queueLateUsers() {
  std::vector<LateUser> late;
  late.swap(lateUsers_);
  for (const LateUser& user : late) {
    Peer* peer = user.connection.get();
    if (!peer || peer->isClosing()) continue;
    addRank(peer, queue_.add(peer->user(), user.hash, peer->remoteIp()));
  }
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

std::vector<UploadPool::LateUser>::iterator UploadPool::findLate(std::vector<LateUser>& users,
                                                                 Peer* peer) {
  return std::find_if(users.begin(), users.end(),
                      [peer](const LateUser& u) { return u.connection.refersTo(peer); });
}

void UploadPool::slotLost(Peer* peer, const uint8_t* hash) {
  auto known = findLate(slotsLost_, peer);
  if (known == slotsLost_.end()) {
    slotsLost_.push_back({PeerHandle(peer), {}});
    known = std::prev(slotsLost_.end());
  }
  hashCopy(known->hash, hash);
}

void UploadPool::forgetSlotLost(Peer* peer) {
  std::erase_if(slotsLost_, [peer](const LateUser& u) { return u.connection.refersTo(peer); });
}

void UploadPool::dropLateUser(Peer* peer, const uint8_t* hash) {
  auto matches = [peer, hash](const LateUser& u) {
    return u.connection.refersTo(peer) && (!hash || hashEqual(hash, u.hash));
  };
  std::erase_if(lateUsers_, matches);
  std::erase_if(slotsLost_, matches);
}

void UploadPool::dropRanks(Peer* peer) {
  std::erase_if(ranks_, [peer](const RankNotice& n) { return n.connection.refersTo(peer); });
}

void UploadPool::requestParts(Peer* peer, const PartRequest& request) {
  assertTaskThread();
  ScopedLock lock(&mutex_);
  // A connection may carry uploads of two files: the one of the file asked for takes the ranges
  // before another is switched to it.
  for (const Ref<UploadSlot>& slot : slots_) {
    if (slot->takeRanges(peer, request)) return;
  }
  for (const Ref<UploadSlot>& slot : snapshotOf(slots_)) {
    if (slot->handleRequest(peer, request)) return;
  }
  // A request that came a moment after its slot went to someone else is told so, and the user
  // waits for its turn again: it asked for more, and its downloader waits to be called.
  bool late = false;
  for (const Ref<UploadSlot>& slot : slots_) {
    if (slot->answerLate(peer)) {
      late = true;
      break;
    }
  }
  auto lost = findLate(slotsLost_, peer);
  if (lost != slotsLost_.end()) {
    slotsLost_.erase(lost);
    // Told like a displaced user.
    if (!late) peer->sendOutOfParts();
    late = true;
  }
  if (!late) return;
  if (findLate(lateUsers_, peer) == lateUsers_.end()) {
    lateUsers_.push_back({PeerHandle(peer), {}});
    hashCopy(lateUsers_.back().hash, request.hash);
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
  dropLateUser(peer, nullptr);
  queue_.userLeft(peer->user());
}

void UploadPool::peerReplaced(Peer* from, Peer* to) {
  assertTaskThread();
  ScopedLock lock(&mutex_);
  for (const Ref<UploadSlot>& slot : snapshotOf(slots_)) slot->peerReplaced(from, to);
  for (RankNotice& notice : ranks_)
    if (notice.connection.refersTo(from)) notice.connection = PeerHandle(to);
  for (std::vector<LateUser>* users : {&lateUsers_, &slotsLost_})
    for (LateUser& user : *users)
      if (user.connection.refersTo(from)) user.connection = PeerHandle(to);
}

void UploadPool::connectionClosed(Peer* peer) {
  endTransfer(peer, nullptr);
}

void UploadPool::transferFinished(Peer* peer, const uint8_t* hash) {
  // Only that file's upload ends: the user may get another file over the same connection.
  endTransfer(peer, hash);
}

void UploadPool::endTransfer(Peer* peer, const uint8_t* hash) {
  assertTaskThread();
  ScopedLock lock(&mutex_);
  for (const Ref<UploadSlot>& slot : snapshotOf(slots_)) {
    if (slot->connectionClosed(peer, hash)) break;
  }
  dropRanks(peer);
  // It wants no more of that file (or of any, without a hash).
  dropLateUser(peer, hash);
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
