#pragma once
// A TCP connection to another client. It greets with the hello (0x01) or answers one (0x4C),
// registers with its PeerList once the greeting is done, dispatches every later message to the
// part of the transfers that owns it, and closes when idle too long or when its last holder gives
// back its use.
//
// Every message is one frame: u8 0xE3, u32 length (opcode and payload), u8 opcode, payload; all
// integers little-endian.
#include <atomic>
#include <cstdint>
#include <memory>

#include "core/UserMeta.h"
#include "foundation/TCPConnection.h"
#include "transfers/peers/IncomingConnections.h"

class BitField;
class PeerDirectory;
class PeerList;
class i4_file;
struct CallbackAddressMessage;
struct ChatTextMessage;
struct ClientIdMessage;
struct DirectoryFilesRequestMessage;
struct FileNameMessage;
struct HashMessage;
struct PartMapMessage;
struct PartRequest;
struct QueueRankMessage;

namespace PeerOp {
constexpr uint8_t Hello = 0x01;
constexpr uint8_t OutOfDate = 0x05;
constexpr uint8_t DataBlock = 0x46;
constexpr uint8_t PartRequest = 0x47;
constexpr uint8_t NoSuchFile = 0x48;
constexpr uint8_t TransferFinished = 0x49;
constexpr uint8_t HelloAnswer = 0x4C;
constexpr uint8_t ClientId = 0x4D;
constexpr uint8_t ChatText = 0x4E;
constexpr uint8_t PartMapRequest = 0x4F;
constexpr uint8_t PartMap = 0x50;
constexpr uint8_t HashSetRequest = 0x51;
constexpr uint8_t HashSet = 0x52;
constexpr uint8_t ChatRefused = 0x53;
constexpr uint8_t UploadRequest = 0x54;
constexpr uint8_t UploadAccepted = 0x55;
constexpr uint8_t TransferCancelled = 0x56;
constexpr uint8_t UploadWithdrawn = 0x57;
constexpr uint8_t FileNameRequest = 0x58;
constexpr uint8_t FileName = 0x59;
constexpr uint8_t CallbackAddress = 0x5A;
constexpr uint8_t SourceOffer = 0x5B;
constexpr uint8_t QueueRank = 0x5C;
constexpr uint8_t DirectoryListRequest = 0x5D;
constexpr uint8_t DirectoryFilesRequest = 0x5E;
constexpr uint8_t DirectoryList = 0x5F;
constexpr uint8_t DirectoryFiles = 0x60;
constexpr uint8_t ViewingRefused = 0x61;
constexpr uint8_t Ping = 0x62;
constexpr uint8_t PingAnswer = 0x63;
}  // namespace PeerOp

class Peer : public TCPConnection {
 public:
  // The hello's byte after the opcode; any other value is refused.
  static constexpr uint8_t kHelloMarker = 16;
  // A connection whose greeting is not done within this time is closed: a client greets as soon
  // as it is connected, and a silent one would only hold a place at the door.
  static constexpr int kGreetingTimeoutMs = 10000;
  // A greeted connection silent for longer than this is closed.
  static constexpr int kMaxIdleMs = 120000;
  // Largest frame taken before the greeting is done: a hello with room for its tags. Anything
  // larger, sent before the other side is even known, is refused as its header arrives.
  static constexpr uint32_t kMaxGreetingFrame = 4096;
  // Longest texts kept from the wire; the rest of a longer one is skipped.
  static constexpr uint16_t kMaxTextLength = 200;
  static constexpr uint16_t kMaxFileNameLength = 300;
  static constexpr int64_t kPartSize = 9728000;
  // Bytes queued for sending to one peer (answers and upload blocks alike): above this its
  // requests are not read, and a peer that stays above it taking nothing is dropped
  // (TCPConnection::kSendQueueStallMs).
  static constexpr int64_t kMaxQueuedBytes = 256 * 1024;
  static constexpr const char* kIncompleteDirectory = "!Incomplete Files";

  // Outgoing: the record identifies the user by ip and port until the hello answer arrives.
  Peer(PeerList& list, uint32_t ip, int port);
  // Accepted on a socket, which it takes over.
  Peer(PeerList& list, i4_socket* socket);
  // Unregisters first, so listeners see the peer go while it is intact.
  ~Peer() override;

  void tick(int elapsedMs) override;
  const char* describe(i4_string& text) override;
  bool onPacket(uint8_t opcode, i4_file* body) override;
  bool onFirstPacket(uint8_t opcode, i4_file* body) override;
  TCPConnection* createForSocket(i4_socket* socket) override;
  // Data blocks come many to a read; every answer to a request is queued by its handler, so the
  // send-queue cap holds a flood of requests back.
  bool readsInBulk() const override { return true; }
  // Sends the hello.
  void onConnected() override;
  // Task thread, from the socket pool: the registry tells the failure (PeerList::dialFailed), then
  // the peer is deleted.
  void onConnectFailed() override;
  // The user's name, or the connection's address when the user has none; never null.
  const char* getName() override;
  // The close queued by the last holder's release is dropped when a use was taken again before
  // it went out (an upload serving a request that came a moment late) or the connection is kept
  // open since.
  bool closeMarkerStands() override { return uses_.load() <= 0 && !keptOpen_.load(); }
  // A data block (0x46, the one opcode that answers a part request) no longer than the longest
  // range of the last part request still to come: the answer to what we asked, which strangers'
  // unfinished frames must not cost us. One such frame a connection we asked, at most
  // PeerProtocol::kMaxBlock and its header long; any other opcode of any length is counted.
  bool awaitsFrame(uint8_t opcode, uint32_t length) const override;

  // Use count: every holder takes a use and gives it back. When the count falls to 0 or below,
  // the connection closes once what was queued before has gone out, unless a use is taken again
  // before then.
  void addRef() { uses_.fetch_add(1); }
  void release();
  int getRefCount() const { return uses_.load(); }
  // From now on the last holder's release does not close the connection: it ends by the idle
  // limit or the other side. The one way to keep a connection open that no holder owns: an
  // accepted one, a call-back made for its requester, one whose transfer we ended (the user may
  // still answer or ask).
  void keepOpenUntilIdle() { keptOpen_.store(true); }
  bool isKeptOpen() const { return keptOpen_.load(); }
  bool matchesUser(UserMeta* user) const { return user_.isSameUser(user); }
  // The connection's id in its registry's directory, never reused (see PeerHandle).
  uint64_t id() const { return id_; }
  const std::shared_ptr<PeerDirectory>& directory() const { return directory_; }
  // Whether this client opened the connection (it sends the hello) or accepted it.
  bool isOutgoing() const { return outgoing_; }
  // The address of the other end (the one dialled, or the one the connection came from), whatever
  // ID the user claims or was given.
  uint32_t remoteIp() const { return remoteIp_; }

  // The client ID the connection is known by; 0 takes the socket's remote address.
  void setClientId(uint32_t id);
  // An ID the other side claims for itself (greetings, 0x4D). A high ID names the address a
  // client listens on, and we dial it later (an upload slot, a source). We know the address of
  // the connection: the one it came from, or the one we dialled. A claim of another address is
  // not taken, whichever side opened the connection: the user keeps the connection's address and
  // no port, which nothing dials (PeerList::connectTo), so the claim cannot aim our connections
  // at someone else.
  void takeClaimedId(uint32_t id);
  // The greeting is done: the connection may send each message up to its own size
  // (peerMessageMaxLength) and keeps the idle limit.
  bool isGreeted() const { return greeted_; }
  UserMeta& user() { return user_; }
  const UserMeta& user() const { return user_; }
  int getIdleMs() const { return idleMs_; }
  // Traffic of our own (an upload's block): the idle clock starts again.
  void markActive() { idleMs_ = 1; }

  // Senders; each queues one packet.
  void sendHello();
  void sendHelloAnswer();
  void sendPartRequest(const uint8_t* hash, const uint32_t starts[3], const uint32_t ends[3]);
  void sendDownloadDone(const uint8_t* hash);
  void sendHashSetRequest(const uint8_t* hash);
  // Nothing sent (false) for a null hash or a file of at most one part.
  bool sendFileStatusRequest(const uint8_t* hash, int64_t fileSize);
  void sendHashSet(const uint8_t* hash);
  void sendFileStatus(const uint8_t* hash);
  // Null: 0x5D, the directory list; else 0x5E, the files of that directory.
  void sendViewRequest(const char* directory);
  void sendSharedFiles(const char* directory);
  void sendSharedDirectories();
  void sendNoViewing();
  void sendClientId();
  void sendMessage(const char* text);
  void sendCancelTransfer();
  void sendUploadRequest(const uint8_t* hash);
  void sendAcceptUpload();
  void sendOutOfParts();
  void sendNoSuchFile(const uint8_t* hash);
  void sendFileRequest(const uint8_t* hash);
  void sendCallbackAddress(uint32_t ip, uint16_t port);
  void sendSourceOffer(const uint8_t* hash);
  void sendQueueRank(uint32_t rank);
  void sendPing();

 private:
  bool onHello(i4_file* body);
  bool onHelloAnswer(i4_file* body);
  // Server IP, server port and the ignored trailer after the user record of both greetings.
  void readGreetingTail(i4_file* body);
  void writeGreeting(uint8_t opcode);
  // Message handlers, each given its decoded message. Those that take the body decode it
  // themselves: they refuse bad bytes with false, which ends the connection.
  bool onDataBlock(i4_file* body);
  void onPartRequest(PartRequest& request);
  void onNoSuchFile(HashMessage& message);
  void onTransferFinished(HashMessage& message);
  void onClientId(ClientIdMessage& message);
  void onChatText(ChatTextMessage& message);
  void onPartMapRequest(HashMessage& message);
  void onPartMap(PartMapMessage& message);
  void onHashSetRequest(HashMessage& message);
  bool onHashSet(i4_file* body);
  void onUploadRequest(HashMessage& message);
  void onFileNameRequest(HashMessage& message);
  void onFileName(FileNameMessage& message);
  void onCallbackAddress(CallbackAddressMessage& message);
  void onSourceOffer(HashMessage& message);
  void onQueueRank(QueueRankMessage& message);
  void onDirectoryFilesRequest(DirectoryFilesRequestMessage& message);
  // Null: the directory list is asked for; else the files of that directory.
  void onViewRequest(const char* directory);
  bool onDirectoryList(i4_file* body);
  bool onDirectoryFiles(i4_file* body);
  void onViewingRefused();
  void sendHashOnly(uint8_t opcode, const uint8_t* hash);
  void sendOpcodeOnly(uint8_t opcode);
  void markGreeted();
  // The data block arrived: what it covers of the asked ranges is no longer awaited.
  void blockArrived(const uint8_t* hash, uint32_t start, uint32_t end);
  // Nothing more is awaited on this connection (we ended the transfer, or the uploader did).
  void forgetAskedRanges();

  PeerList& peerList_;
  std::shared_ptr<PeerDirectory> directory_;
  uint64_t id_;
  bool outgoing_;
  std::atomic<int> uses_{0};
  std::atomic<bool> keptOpen_{false};
  int idleMs_ = 0;
  bool greeted_ = false;
  // The address of the other end: the one the connection came from, or the one dialled.
  uint32_t remoteIp_ = 0;
  // An accepted connection's count at the door.
  IncomingConnections::Place place_;
  // The ranges of the last part request still to come, [start, end) of the file of that hash; an
  // empty one has start == end. A new request replaces them, as the uploader treats it.
  uint8_t askedHash_[16] = {};
  uint32_t askedStarts_[3] = {};
  uint32_t askedEnds_[3] = {};
  UserMeta user_;
};

// A packet of the opcode with room for the payload; finish() fixes the length to what was written.
std::unique_ptr<TCPPacket> newPeerPacket(uint8_t opcode, int payloadSize);
