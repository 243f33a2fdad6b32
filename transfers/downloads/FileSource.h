#pragma once
// One remote user that has, or may have, the file of a downloading download, and its state
// machine: reach the user, learn its part map, wait in its upload queue, then request and receive
// blocks three ranges at a time. Every operation runs under the owning download's lock.
#include <cstdint>
#include <memory>
#include <string>

#include "core/UserMeta.h"
#include "foundation/BitField.h"
#include "transfers/peers/Peer.h"
#include "transfers/peers/PeerHandle.h"

class Download;
class FileSource;

// Source statuses; the text of status s is string-table entry 78 + s.
namespace SourceStatus {
constexpr int Unasked = 0;
constexpr int WaitForConnection = 1;
constexpr int WaitForChunksBQ = 2;
constexpr int OnQueue = 3;
constexpr int WaitForChunks = 4;
constexpr int Transfering = 5;
constexpr int BadSource = 6;
constexpr int NoNeededParts = 7;
}  // namespace SourceStatus

// A byte range [start, end) of the file.
struct ByteRange {
  int64_t start = 0;
  int64_t end = 0;
};
// Most ranges a source asks for at a time.
constexpr int kMaxAskedRanges = 3;

class FileSourceState {
 public:
  FileSourceState(FileSource& source, int status) : source_(source), status_(status) {}
  virtual ~FileSourceState() = default;
  FileSourceState(const FileSourceState&) = delete;
  FileSourceState& operator=(const FileSourceState&) = delete;

  int getStatus() const { return status_; }
  // The peer this state holds a use of, or null.
  virtual Peer* heldPeer() const { return nullptr; }

  virtual void enter() {}
  virtual void downloadPaused() { drop(); }
  // The source list forgets the user; the source becomes bad.
  virtual void drop();
  virtual void diskFull() { drop(); }
  virtual void downloadComplete() { drop(); }
  virtual void shutdown() {}
  virtual void requeue() {}
  // True when the pool's start permission was used.
  virtual bool tryStart() { return false; }
  virtual void requestBlocks() {}
  // True when a hash-set request went out.
  virtual bool requestHashSet() { return false; }
  virtual void peerConnected(Peer* peer) { (void)peer; }
  virtual bool offerConnection(Peer* peer) {
    (void)peer;
    return false;
  }
  // True when the map was for this source.
  virtual bool partMapReceived(Peer* peer, const BitField& map) {
    (void)peer;
    (void)map;
    return false;
  }
  virtual bool outOfParts(Peer* peer) {
    (void)peer;
    return false;
  }
  virtual void connectionClosed(Peer* peer) { (void)peer; }
  // The user's other connection replaces that one: a state holding it holds the new one.
  virtual void peerReplaced(Peer* from, Peer* to) {
    (void)from;
    (void)to;
  }
  // The pieces of [start, end) that this state asked that peer for, in out (at most
  // kMaxAskedRanges); 0 when it asked that peer for none of it.
  virtual int askedWithin(Peer* peer, int64_t start, int64_t end, ByteRange* out) const {
    (void)peer;
    (void)start;
    (void)end;
    (void)out;
    return 0;
  }
  // A block from that peer was stored; [start, end) is what arrived.
  virtual void blockWritten(Peer* peer, int64_t start, int64_t end) {
    (void)peer;
    (void)start;
    (void)end;
  }
  // The bytes [start, end) failed their part check and are missing again.
  virtual void rangeFailed(int64_t start, int64_t end) {
    (void)start;
    (void)end;
  }
  virtual void fileNotFound(Peer* peer) { (void)peer; }
  virtual void queueRank(Peer* peer, int rank) {
    (void)peer;
    (void)rank;
  }
  virtual bool callbackFailed(uint32_t serverIp, uint32_t clientId) {
    (void)serverIp;
    (void)clientId;
    return false;
  }
  // An outgoing connection to the user's ID and port failed: the source becomes bad.
  virtual bool connectFailed(uint32_t ip, int port);
  // False to have the source deleted.
  virtual bool tick(int ms) {
    (void)ms;
    return true;
  }

 protected:
  FileSource& source_;

 private:
  int status_;
};

class FileSource {
 public:
  FileSource(const UserMeta& user, Download& download);
  virtual ~FileSource();
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  // Forwarders to the state.
  bool tryStart() { return state_->tryStart(); }
  bool requestHashSet() { return state_->requestHashSet(); }
  void downloadPaused() { state_->downloadPaused(); }
  void drop() { state_->drop(); }
  void downloadComplete() { state_->downloadComplete(); }
  void diskFull() { state_->diskFull(); }
  void shutdown() { state_->shutdown(); }
  void requeue() { state_->requeue(); }
  void peerConnected(Peer* peer) { state_->peerConnected(peer); }
  bool offerConnection(Peer* peer) { return state_->offerConnection(peer); }
  bool partMapReceived(Peer* peer, const BitField& map) {
    return state_->partMapReceived(peer, map);
  }
  bool outOfParts(Peer* peer) { return state_->outOfParts(peer); }
  void connectionClosed(Peer* peer) { state_->connectionClosed(peer); }
  void peerReplaced(Peer* from, Peer* to) { state_->peerReplaced(from, to); }
  int askedWithin(Peer* peer, int64_t start, int64_t end, ByteRange* out) const {
    return state_->askedWithin(peer, start, end, out);
  }
  void blockWritten(Peer* peer, int64_t start, int64_t end) {
    state_->blockWritten(peer, start, end);
  }
  void rangeFailed(int64_t start, int64_t end) { state_->rangeFailed(start, end); }
  void fileNotFound(Peer* peer) { state_->fileNotFound(peer); }
  bool callbackFailed(uint32_t serverIp, uint32_t clientId) {
    return state_->callbackFailed(serverIp, clientId);
  }
  bool connectFailed(uint32_t ip, int port) { return state_->connectFailed(ip, port); }
  bool tick(int ms) { return state_->tick(ms); }
  virtual void queueRank(Peer* peer, int rank) { state_->queueRank(peer, rank); }

  // Deletes the current state and installs the new one; a state that calls it must not touch its
  // own fields afterwards.
  void setState(std::unique_ptr<FileSourceState> state);
  FileSourceState& state() { return *state_; }
  bool isUser(const UserMeta* user) const { return user_.isSameUser(user); }
  int getStatus() const { return state_->getStatus(); }
  // Null does nothing; else the map replaces the current one in the part counters.
  void setPartMap(const BitField* map);
  void clearPartMap();
  const BitField* getPartMap() const { return partMap_.get(); }
  // The whole file: every part of the partial file's count, so a file that ends on a part
  // boundary (with its empty last part) is needed from such a source like any other.
  void setWholeFileMap();
  void setRemoteName(const char* name, Peer* peer);
  const std::string& getRemoteName() const { return remoteName_; }
  // A connection to the user exists: asks for the name, the map or a slot as needed.
  void connected(Peer* peer);
  // Whether the partial file needs a part the map offers.
  bool needsParts() const;
  bool isMultiPart() const;

  UserMeta& user() { return user_; }
  Download& download() { return download_; }
  int getRank() const { return rank_; }
  void setRank(int rank) { rank_ = rank; }

 private:
  std::unique_ptr<FileSourceState> state_;
  UserMeta user_;
  std::string remoteName_;
  Download& download_;
  std::unique_ptr<BitField> partMap_;
  int rank_ = 0;
};

// The states, exposed for the tests of their tables.
class FSS_Unasked : public FileSourceState {
 public:
  explicit FSS_Unasked(FileSource& source, int status = SourceStatus::Unasked)
      : FileSourceState(source, status) {}
  bool tryStart() override;
  bool offerConnection(Peer* peer) override;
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

 protected:
  // The connection is gone (its handle resolves to nothing, so no use is given back).
  void forgetPeer() { peer_.reset(); }

  PeerHandle peer_;
};

class FSS_WaitForChunksBQ : public HoldingState {
 public:
  FSS_WaitForChunksBQ(FileSource& source, Peer* peer)
      : HoldingState(source, SourceStatus::WaitForChunksBQ, peer) {}
  bool partMapReceived(Peer* peer, const BitField& map) override;
  void connectionClosed(Peer* peer) override;
  void fileNotFound(Peer* peer) override;
  bool requestHashSet() override;
};

class FSS_OnQueue : public FSS_Unasked {
 public:
  // Waiting longer than this starts over.
  static constexpr int kTimeoutMs = 600000;
  FSS_OnQueue(FileSource& source, Peer* peer)
      : FSS_Unasked(source, SourceStatus::OnQueue), peer_(PeerHandle::acquired(peer)) {}
  Peer* heldPeer() const override { return peer_.get(); }
  bool tryStart() override { return false; }
  void queueRank(Peer* peer, int rank) override;
  void connectionClosed(Peer* peer) override;
  void peerReplaced(Peer* from, Peer* to) override {
    if (peer_.refersTo(from)) peer_ = PeerHandle::acquired(to);
  }
  void requeue() override;
  bool tick(int ms) override;

 private:
  PeerHandle peer_;
  int elapsed_ = 0;
};

class FSS_WaitForChunks : public HoldingState {
 public:
  FSS_WaitForChunks(FileSource& source, Peer* peer)
      : HoldingState(source, SourceStatus::WaitForChunks, peer) {}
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

 private:
  void releaseSlots();
  void shiftSlots();

  int resendTimer_ = 0;
  int idleTimer_ = 0;
  // Ranges in a row whose last block came before the rest of them.
  int skipped_ = 0;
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

 private:
  int elapsed_ = 0;
};
