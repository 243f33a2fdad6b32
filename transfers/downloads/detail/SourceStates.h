#pragma once
// The states of a source, one class each: only the download's sources and their tests see them;
// everyone else goes through FileSource and FileSourceState.
#include "transfers/downloads/FileSource.h"

class FSS_Unasked : public FileSourceState {
 public:
  // A source the dial guard holds back asks it again at most this long after (or when it said):
  // the guard's answer may change sooner, as when a user behind the address greets.
  static constexpr int64_t kAskAgainMs = 5000;
  // retry: the source dials again after its own attempt found no connection (the dial guard
  // decides when, and whether it gives the user up).
  explicit FSS_Unasked(FileSource& source, int status = SourceStatus::Unasked, bool retry = false)
      : FileSourceState(source, status), retry_(retry) {}
  bool tryStart() override;
  bool offerConnection(Peer* peer) override;
  // The user's own connection: taken at once, without waiting for a start or a retry's turn.
  void peerConnected(Peer* peer) override;
  bool tick(int ms) override {
    if (waitMs_ > 0) waitMs_ -= ms;
    return true;
  }

 private:
  bool retry_;
  // The start permission is not taken before this much time has passed.
  int64_t waitMs_ = 0;
};

class FSS_WaitForConnection : public FileSourceState {
 public:
  // A connect that never completes ends the source after this long.
  static constexpr int kTimeoutMs = 240000;
  explicit FSS_WaitForConnection(FileSource& source)
      : FileSourceState(source, SourceStatus::WaitForConnection) {}
  void peerConnected(Peer* peer) override;
  bool callbackFailed(uint32_t serverIp, uint32_t clientId) override;
  bool tick(int ms) override;

 private:
  int elapsed_ = 0;
};

// The connection a source needed closed: the source dials the user again like after a failed dial
// (after a short wait, the dial guard deciding when), or is given up at the attempt in a row that
// brought no connection or no data. Replaces the source's state.
void redialAfterClose(FileSource& s, bool broughtData);

// The states that hold one use of a connection.
class HoldingState : public FileSourceState {
 public:
  HoldingState(FileSource& source, int status, Peer* peer)
      : FileSourceState(source, status), peer_(PeerHandle::acquired(peer)) {}
  Peer* heldPeer() const override { return peer_.get(); }
  bool holds(Peer* peer) const { return peer_.refersTo(peer); }
  void peerReplaced(Peer* from, Peer* to) override {
    if (holds(from)) peer_ = PeerHandle::acquired(to);
  }
  // A held connection is registered before it is held, except the one that replaced the user's
  // other connection: what was asked over that one went with it, unanswered.
  void peerConnected(Peer* peer) override {
    if (holds(peer)) askAgain(peer);
  }

 protected:
  // Sends again what this state waits for an answer to.
  virtual void askAgain(Peer* peer) { (void)peer; }
  // The connection is gone (its handle resolves to nothing, so no use is given back).
  void forgetPeer() { peer_.reset(); }

  PeerHandle peer_;
};

// The two states that wait for the user's part map. A map that never comes (its answer lost on
// the way) would hold the source for good: after the wait a connection is given, the map is asked
// for once more, and after a second such wait the source is given up as if its connection had
// closed.
class MapWaitingState : public HoldingState {
 public:
  static constexpr int kMapWaitMs = FSS_WaitForConnection::kTimeoutMs;
  using HoldingState::HoldingState;
  bool tick(int ms) override;

 protected:
  // Asks for the part map again.
  void askAgain(Peer* peer) override;

 private:
  int waitedMs_ = 0;
  bool askedAgain_ = false;
};

class FSS_WaitForChunksBQ : public MapWaitingState {
 public:
  FSS_WaitForChunksBQ(FileSource& source, Peer* peer)
      : MapWaitingState(source, SourceStatus::WaitForChunksBQ, peer) {}
  bool partMapReceived(Peer* peer, const BitField& map) override;
  void connectionClosed(Peer* peer) override;
  void fileNotFound(Peer* peer) override;
  bool requestHashSet() override;
};

class FSS_OnQueue : public FSS_Unasked {
 public:
  // Waiting longer than this starts over.
  static constexpr int kTimeoutMs = 600000;
  // untilCalled: the connection is held past a rank told on it, until the user calls us over it
  // or it goes; for a user that took our slot back (0x57) and queues us again with that
  // connection, so its call cannot meet a connection we closed. Otherwise a rank lets it go.
  FSS_OnQueue(FileSource& source, Peer* peer, bool untilCalled = false)
      : FSS_Unasked(source, SourceStatus::OnQueue),
        peer_(PeerHandle::acquired(peer)),
        untilCalled_(untilCalled) {}
  Peer* heldPeer() const override { return peer_.get(); }
  bool tryStart() override { return false; }
  void queueRank(Peer* peer, int rank) override;
  void connectionClosed(Peer* peer) override;
  void peerReplaced(Peer* from, Peer* to) override {
    if (peer_.refersTo(from)) peer_ = PeerHandle::acquired(to);
  }
  // As HoldingState: the upload request may have gone with the connection that was replaced.
  void peerConnected(Peer* peer) override;
  void requeue() override;
  bool tick(int ms) override;

 private:
  PeerHandle peer_;
  bool untilCalled_;
  int elapsed_ = 0;
};

class FSS_WaitForChunks : public MapWaitingState {
 public:
  FSS_WaitForChunks(FileSource& source, Peer* peer)
      : MapWaitingState(source, SourceStatus::WaitForChunks, peer) {}
  bool partMapReceived(Peer* peer, const BitField& map) override;
  bool outOfParts(Peer* peer) override;
  void connectionClosed(Peer* peer) override;
  void fileNotFound(Peer* peer) override;
  // Offers the granted slot's connection on (message 23).
  void drop() override;
  // At quit as any other drop: no download takes the offer then, so the user hears that the slot
  // is not wanted.
  void shutdown() override { drop(); }
  bool requestHashSet() override;
};

class FSS_Transfering : public HoldingState {
 public:
  static constexpr int kSlots = kMaxAskedRanges;
  // Silence on the connection longer than this gives the requested ranges back.
  static constexpr int kIdleLimitMs = 360000;
  // A source whose ranges end early this many times in a row is dropped.
  static constexpr int kMaxSkippedRanges = 3;
  // The user's part map is asked for again this often during a long transfer.
  static constexpr int kMapRefreshMs = 1800000;

  FSS_Transfering(FileSource& source, Peer* peer);
  ~FSS_Transfering() override;
  void enter() override { requestBlocks(); }
  void requestBlocks() override;
  int askedWithin(Peer* peer, int64_t start, int64_t end, ByteRange* out) const override;
  void blockWritten(Peer* peer, int64_t start, int64_t end) override;
  void rangeFailed(int64_t start, int64_t end) override;
  bool tick(int ms) override;
  bool outOfParts(Peer* peer) override;
  bool partMapReceived(Peer* peer, const BitField& map) override;
  void connectionClosed(Peer* peer) override;
  void fileNotFound(Peer* peer) override;
  void downloadPaused() override;
  void diskFull() override;
  // Sends 0x49, so the user ends our upload; its connection stays open (see drop).
  void drop() override;
  // At quit the user hears that the transfer is over, as for any other drop.
  void shutdown() override { drop(); }
  bool requestHashSet() override;
  bool connectFailed(uint32_t ip, int port) override {
    (void)ip;
    (void)port;
    return false;
  }

  // The request slots, [start, end) each; end 0 is a free slot.
  uint32_t slotStart(int i) const { return start_[i]; }
  uint32_t slotEnd(int i) const { return end_[i]; }

 protected:
  // The ranges asked for; a range the user had already taken is not sent twice.
  void askAgain(Peer* peer) override;

 private:
  void releaseSlots();
  void shiftSlots();

  int resendTimer_ = 0;
  int idleTimer_ = 0;
  // Ranges in a row whose last block came before the rest of them.
  int skipped_ = 0;
  // Whether a block came over the held connection.
  bool delivered_ = false;
  uint32_t start_[kSlots] = {};
  uint32_t end_[kSlots] = {};
};

class FSS_BadSource : public FileSourceState {
 public:
  explicit FSS_BadSource(FileSource& source) : FileSourceState(source, SourceStatus::BadSource) {}
  bool tick(int ms) override {
    (void)ms;
    return false;
  }
  // Already bad.
  void drop() override {}
  bool connectFailed(uint32_t ip, int port) override {
    (void)ip;
    (void)port;
    return false;
  }
};

class FSS_NoNeededParts : public FileSourceState {
 public:
  // How long a source that has nothing we need sleeps before it starts over.
  static constexpr int kSleepMs = 1800000;
  explicit FSS_NoNeededParts(FileSource& source)
      : FileSourceState(source, SourceStatus::NoNeededParts) {}
  bool tick(int ms) override;
  // A part it has failed its check (it had nothing left to ask for while the part was checked):
  // it starts over at once.
  void rangeFailed(int64_t start, int64_t end) override;

 private:
  int elapsed_ = 0;
};

// The size of the source's file as a status request names it: 0 before the download has a data
// file.
int64_t fileSizeOf(FileSource& s);
