#include "transfers/peers/IncomingConnections.h"

#include <utility>

IncomingConnections::Place& IncomingConnections::Place::operator=(Place&& other) noexcept {
  if (this != &other) {
    leave();
    owner_ = std::exchange(other.owner_, nullptr);
    ip_ = other.ip_;
  }
  return *this;
}

void IncomingConnections::Place::leave() {
  if (owner_) owner_->leave(ip_);
  owner_ = nullptr;
}

IncomingConnections::Place IncomingConnections::enter(uint32_t ip) {
  ScopedLock lock(&mutex_);
  ++perAddress_[ip];
  ++total_;
  return Place(this, ip);
}

void IncomingConnections::leave(uint32_t ip) {
  ScopedLock lock(&mutex_);
  auto it = perAddress_.find(ip);
  if (it == perAddress_.end()) return;
  --total_;
  // An address without connections takes no room.
  if (--it->second <= 0) perAddress_.erase(it);
}

bool IncomingConnections::hasRoomFor(uint32_t ip) const {
  return countFrom(ip) < kMaxPerAddress;
}

int IncomingConnections::count() const {
  ScopedLock lock(&mutex_);
  return total_;
}

int IncomingConnections::countFrom(uint32_t ip) const {
  ScopedLock lock(&mutex_);
  auto it = perAddress_.find(ip);
  return it == perAddress_.end() ? 0 : it->second;
}
