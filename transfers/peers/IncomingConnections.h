#pragma once
// The connections other clients opened to this client's door, counted in all and per remote
// address: the door refuses an address that holds its share, and the registry measures its own
// dials against the incoming ones (PeerList::outgoingLoad). A connection counts from its making
// until it is destroyed, on whichever thread that happens.
#include <cstdint>
#include <unordered_map>

#include "v4oru/threads/threads.h"

class IncomingConnections {
 public:
  // Connections one address may hold open to the door at once. A user needs one; the rest leaves
  // room for a few users behind one shared address, and keeps one host from filling the door.
  static constexpr int kMaxPerAddress = 8;

  // One counted connection, given back when it goes. An empty place counts nothing.
  class Place {
   public:
    Place() = default;
    Place(Place&& other) noexcept : owner_(other.owner_), ip_(other.ip_) { other.owner_ = nullptr; }
    Place& operator=(Place&& other) noexcept;
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place() { leave(); }

   private:
    friend class IncomingConnections;
    Place(IncomingConnections* owner, uint32_t ip) : owner_(owner), ip_(ip) {}
    void leave();
    IncomingConnections* owner_ = nullptr;
    uint32_t ip_ = 0;
  };

  IncomingConnections() = default;
  IncomingConnections(const IncomingConnections&) = delete;
  IncomingConnections& operator=(const IncomingConnections&) = delete;

  // Counts a connection from ip until the place goes.
  Place enter(uint32_t ip);
  // Whether one more connection from ip stays under kMaxPerAddress.
  bool hasRoomFor(uint32_t ip) const;
  int count() const;
  int countFrom(uint32_t ip) const;

 private:
  void leave(uint32_t ip);

  mutable i4_mutex mutex_;
  std::unordered_map<uint32_t, int> perAddress_;
  int total_ = 0;
};
