#pragma once
// The connections other clients opened to this client's door, counted in all and per remote
// address: the door refuses an address that holds its share, a full door makes room for a
// newcomer by closing the connection that has done least (chooseToClose), and the registry
// measures its own dials against the incoming ones (PeerList::outgoingLoad). A connection counts
// from its making until it is destroyed, on whichever thread that happens.
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "v4oru/threads/threads.h"

class Peer;

class IncomingConnections {
 public:
  // Connections one address may hold open to the door at once. A user needs one; the rest leaves
  // room for a few users behind one shared address, and keeps one host from filling the door.
  static constexpr int kMaxPerAddress = 8;
  // A greeted connection silent this long (nothing received, no block sent) may give its place to
  // a newcomer: long enough that a transfer between blocks, or a peer about to ask after its
  // hello, keeps it. A user closed so keeps its place in the upload queue and is called back.
  static constexpr int kQuietMs = 5000;

  // One counted connection, given back when it goes. An empty place counts nothing.
  class Place {
   public:
    Place() = default;
    Place(Place&& other) noexcept : owner_(other.owner_), peer_(other.peer_) {
      other.owner_ = nullptr;
    }
    Place& operator=(Place&& other) noexcept;
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place() { leave(); }

   private:
    friend class IncomingConnections;
    Place(IncomingConnections* owner, Peer* peer) : owner_(owner), peer_(peer) {}
    void leave();
    IncomingConnections* owner_ = nullptr;
    Peer* peer_ = nullptr;
  };

  // What a full door weighs of a connection that holds a place.
  struct Occupant {
    Peer* peer = nullptr;
    // The address it came from.
    uint32_t ip = 0;
    bool greeted = false;
    // Since its last traffic; for one not greeted, since it was made.
    int idleMs = 0;
    // Something of ours holds it (a transfer, a conversation): it goes after those that nothing
    // holds.
    bool inUse = false;
  };

  IncomingConnections() = default;
  IncomingConnections(const IncomingConnections&) = delete;
  IncomingConnections& operator=(const IncomingConnections&) = delete;

  // Counts the peer, a connection from ip, until the place goes.
  Place enter(uint32_t ip, Peer* peer);
  // Whether one more connection from ip stays under kMaxPerAddress.
  bool hasRoomFor(uint32_t ip) const;
  int count() const;
  int countFrom(uint32_t ip) const;
  // The connections counted now, in the order they came, with their addresses (the rest of each
  // occupant is left for the caller to fill). A peer read from the list is good on the task
  // thread until its next socket-pool slice ends.
  std::vector<Occupant> occupants() const;

  // Of the occupants, the one to close so that a connection from newcomer can come in at a full
  // door (its index), or -1 when none may go. One never greeted goes first, the oldest. Then one
  // greeted and silent for kQuietMs; for a newcomer whose address holds none, also one still
  // talking from an address that holds at least two: a ping or a repeated request costs its
  // sender nothing, so talking earns no place over a host that holds none. Of those, one that
  // nothing holds first, then from the address that holds the most, silent before talking, the
  // longest silent. Either way it must come from an address that holds at least two more than the
  // newcomer's (or the newcomer's address holds none): a host that already holds as much as the
  // others only trades places with them, and could push out a newcomer before its hello is read.
  static int chooseToClose(const std::vector<Occupant>& occupants, uint32_t newcomer);

 private:
  struct Entry {
    Peer* peer;
    uint32_t ip;
  };
  void leave(Peer* peer);

  mutable i4_mutex mutex_;
  std::unordered_map<uint32_t, int> perAddress_;
  // In the order they came.
  std::vector<Entry> entries_;
};
