#pragma once
// How everything but the socket pool refers to a connection. The socket pool owns every Peer and
// deletes it when the connection ends; a holder keeps a PeerHandle, which resolves to the peer
// while it exists and to nothing once it is gone. Ids are never reused, so a new connection that
// happens to live at a freed one's address is never taken for it.
//
// Keeping a connection open is a separate, explicit pair: acquire takes one use of the peer
// (Peer::addRef), giveBack returns it (Peer::release), and only while the peer still exists; a
// handle that is destroyed or reset gives back what it holds.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

class Peer;

// The live peers by id. Shared by the registry, its peers and every handle, so a handle that
// outlives all of them still resolves (to nothing).
class PeerDirectory {
 public:
  // A new id for the peer, never given out before.
  uint64_t add(Peer* peer);
  void remove(uint64_t id);
  Peer* find(uint64_t id) const;
  // Counts the peers that left: a peer found while it stood at some value is still here while it
  // stands there.
  uint64_t departures() const { return departures_.load(); }

 private:
  mutable std::mutex mutex_;
  std::atomic<uint64_t> departures_{0};
  uint64_t next_ = 1;
  std::unordered_map<uint64_t, Peer*> peers_;
};

class PeerHandle {
 public:
  PeerHandle() = default;
  // Refers to the peer (null: to nothing) and holds no use.
  explicit PeerHandle(Peer* peer);
  // Refers to the peer and holds one use of it.
  static PeerHandle acquired(Peer* peer);
  PeerHandle(PeerHandle&& other) noexcept;
  PeerHandle& operator=(PeerHandle&& other) noexcept;
  PeerHandle(const PeerHandle&) = delete;
  PeerHandle& operator=(const PeerHandle&) = delete;
  ~PeerHandle() { reset(); }

  // The peer while it exists, else null. The result is good until the task thread's next
  // socket-pool slice, where peers are deleted.
  Peer* get() const;
  // get() for a handle that one thread alone uses: the peer is looked up again only once any peer
  // left the directory, so a connection used for every block costs no lookup each time.
  Peer* getRemembered();
  explicit operator bool() const { return get() != nullptr; }
  // Whether the handle refers to that very connection (it need not exist any more).
  bool refersTo(const Peer* peer) const;
  bool isEmpty() const { return id_ == 0; }
  bool isHolding() const { return holding_; }
  // Takes one use of the peer, if it exists and none is held yet.
  void acquire();
  // Returns the use held, if the peer still exists; the handle goes on referring to it.
  void giveBack();
  // Gives back what is held and refers to nothing.
  void reset();

 private:
  std::shared_ptr<PeerDirectory> directory_;
  uint64_t id_ = 0;
  bool holding_ = false;
  // What getRemembered found, and the directory's departures then.
  Peer* remembered_ = nullptr;
  uint64_t rememberedAt_ = 0;
};
