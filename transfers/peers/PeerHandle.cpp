/*
 * Keeps the live peers by id under one mutex and resolves handles against them. add hands out ids
 * from a counter that starts at 1, so id 0 is left to mean an empty handle; remove counts a
 * departure before erasing, which is what tells getRemembered its cached pointer may be stale. A
 * handle holds only the shared directory and the id, and each acquire or giveBack looks the peer
 * up again.
 */
#include "transfers/peers/PeerHandle.h"

#include <utility>

#include "transfers/peers/Peer.h"

uint64_t PeerDirectory::add(Peer* peer) {
  std::lock_guard<std::mutex> lock(mutex_);
  uint64_t id = next_++;
  peers_[id] = peer;
  return id;
}

void PeerDirectory::remove(uint64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++departures_;
  peers_.erase(id);
}

Peer* PeerDirectory::find(uint64_t id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = peers_.find(id);
  return it == peers_.end() ? nullptr : it->second;
}

PeerHandle::PeerHandle(Peer* peer) {
  if (peer == nullptr) return;
  directory_ = peer->directory();
  id_ = peer->id();
}

PeerHandle PeerHandle::acquired(Peer* peer) {
  PeerHandle handle(peer);
  handle.acquire();
  return handle;
}

// The source ends empty and holding nothing, so only this handle gives back the use.
PeerHandle::PeerHandle(PeerHandle&& other) noexcept
    : directory_(std::move(other.directory_)),
      id_(std::exchange(other.id_, 0)),
      holding_(std::exchange(other.holding_, false)),
      remembered_(std::exchange(other.remembered_, nullptr)),
      rememberedAt_(other.rememberedAt_) {}

PeerHandle& PeerHandle::operator=(PeerHandle&& other) noexcept {
  if (this != &other) {
    // This handle's own use goes back before it takes over the other's.
    reset();
    directory_ = std::move(other.directory_);
    id_ = std::exchange(other.id_, 0);
    holding_ = std::exchange(other.holding_, false);
    remembered_ = std::exchange(other.remembered_, nullptr);
    rememberedAt_ = other.rememberedAt_;
  }
  return *this;
}

Peer* PeerHandle::get() const {
  return directory_ && id_ != 0 ? directory_->find(id_) : nullptr;
}

Peer* PeerHandle::getRemembered() {
  if (!directory_ || id_ == 0) return nullptr;
  // Read before the lookup: a departure during it makes the next call look again.
  const uint64_t departures = directory_->departures();
  // A cache made when departures stood at 5 serves until any peer leaves and the count reaches 6;
  // a null result is never served from the cache.
  if (remembered_ && departures == rememberedAt_) return remembered_;
  remembered_ = directory_->find(id_);
  rememberedAt_ = departures;
  return remembered_;
}

bool PeerHandle::refersTo(const Peer* peer) const {
  return peer != nullptr && id_ != 0 && peer->id() == id_;
}

void PeerHandle::acquire() {
  if (holding_) return;
  if (Peer* peer = get()) {
    peer->addRef();
    holding_ = true;
  }
}

void PeerHandle::giveBack() {
  if (!holding_) return;
  // Cleared first: a peer already gone has nothing to return, and the use is dropped.
  holding_ = false;
  if (Peer* peer = get()) peer->release();
}

void PeerHandle::reset() {
  giveBack();
  directory_.reset();
  id_ = 0;
  remembered_ = nullptr;
}
