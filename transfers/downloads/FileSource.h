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

// A byte range [start, end) of the file, and the asked range [rangeStart, rangeEnd) it lies in.
struct ByteRange {
  int64_t start = 0;
  int64_t end = 0;
  int64_t rangeStart = 0;
  int64_t rangeEnd = 0;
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
  // An outgoing connection to the user's ID and port failed (or ended before its greeting): the
  // source dials again when the dial guard lets it, and becomes bad once the guard gives the user
  // up (DialGuard::kMaxFailedInRow attempts in a row without a connection or data).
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
  // The user's record is replaced by another (the peer's own, or the record an earlier upload
  // request was made with); the download finds the source under its new names from then on. Every
  // change of the record goes through here.
  void takeUser(const UserMeta& record);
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
