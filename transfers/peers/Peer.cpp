#include "transfers/peers/Peer.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/CoreOptions.h"
#include "core/FileList.h"
#include "core/FileMeta.h"
#include "foundation/BitField.h"
#include "foundation/DecodeBudget.h"
#include "foundation/Hash.h"
#include "foundation/IpAddress.h"
#include "foundation/TaskThread.h"
#include "foundation/UIGateway.h"
#include "transfers/TransferUI.h"
#include "transfers/peers/PeerHandle.h"
#include "transfers/peers/PeerList.h"
#include "transfers/peers/PeerMessages.h"
#include "transfers/peers/PeerProtocol.h"
#include "v4oru/file/file.h"
#include "v4oru/network/socket.h"
#include "v4oru/string/string.h"

namespace {

// The ignored last four bytes of both greetings.
constexpr uint32_t kGreetingTrailer = 0;
// The payload byte of the close-after marker; no handler knows it.
constexpr int kCloseMarkerPayload = 1;

// Decodes the message, then hands it to the connection's handler; false (the connection ends)
// when the decoder refuses it.
template <class Message>
bool handle(Peer* peer, void (Peer::*act)(Message&), i4_file* body) {
  Message message;
  if (!decodePeerMessage(body, &message)) return false;
  (peer->*act)(message);
  return true;
}

}  // namespace

void copySharedFileFacts(const FileMeta& file, SharedFileFacts* out) {
  const char* name = file.getFileName();
  out->name = name != nullptr ? name : "";
  out->complete = file.path.c_str() != nullptr && file.path.c_str()[0] != '\0';
  out->partHashes.resize(static_cast<size_t>(file.partCount()));
  for (int i = 0; i < file.partCount(); ++i)
    hashCopy(out->partHashes[static_cast<size_t>(i)].data(), file.partHashAt(i));
}

Peer::Peer(PeerList& list, uint32_t ip, int port)
    : TCPConnection(ip, port),
      peerList_(list),
      directory_(list.directory()),
      id_(directory_->add(this)),
      outgoing_(true) {
  setSendQueueCap(kMaxQueuedBytes);
  user_.clientId = ip;
  user_.port = static_cast<uint16_t>(port);
  remoteIp_ = ip;
  readPacket_.setMaxLength(kMaxGreetingFrame);
}

Peer::Peer(PeerList& list, i4_socket* socket)
    : TCPConnection(socket),
      peerList_(list),
      directory_(list.directory()),
      id_(directory_->add(this)),
      outgoing_(false) {
  setSendQueueCap(kMaxQueuedBytes);
  // Until the hello names the user, the connection is known by its remote address.
  i4_address* remote = socket ? socket->peer_address() : nullptr;
  ip_ = addressToIP(remote);
  delete remote;
  ipToString(ip_, ipText_);
  remoteIp_ = ip_;
  place_ = peerList_.incoming().enter(ip_, this);
  readPacket_.setMaxLength(kMaxGreetingFrame);
}

Peer::~Peer() {
  // Handles resolve to nothing from here on: no holder gives back a use of a connection that is
  // going, not even from within the listeners of its removal.
  directory_->remove(id_);
  peerList_.removePeer(this);
  // Only a dial that ended on its own: one still connecting fails through onConnectFailed, and
  // one deleted with its socket pool (at exit) leaves no one waiting.
  if (outgoing_ && isConnected() && hasEnded() && !greeted_)
    peerList_.dialEnded(this, remoteIp_, getPort());
}

void Peer::tick(int elapsedMs) {
  assertTaskThread();
  // Held just past the limit, so a long run of slices cannot overflow it.
  idleMs_ = static_cast<int>(
      std::min<int64_t>(static_cast<int64_t>(idleMs_) + elapsedMs, kMaxIdleMs + 1));
  if (idleMs_ > (greeted_ ? kMaxIdleMs : kGreetingTimeoutMs)) disconnect();
  TCPConnection::tick(elapsedMs);
}

const char* Peer::describe(i4_string& text) {
  char rates[64];
  std::snprintf(rates, sizeof rates, "(%.2f,%.2f)", static_cast<double>(avgReceiveRate_),
                static_cast<double>(avgSendRate_));
  text.format("%s [%s:%d] (%d) %d %s", getName(), getIPText(), user_.port, idleMs_,
              user_.getTagIntById(TagId::Version), rates);
  return text.c_str();
}

const char* Peer::getName() {
  const char* name = user_.getName();
  return name ? name : getIPText();
}

TCPConnection* Peer::createForSocket(i4_socket* socket) {
  return new Peer(peerList_, socket);
}

void Peer::onConnected() {
  // A dial that gave way to the user's own connection while it connected says nothing.
  if (isClosing()) return;
  sendHello();
}

void Peer::onConnectFailed() {
  assertTaskThread();
  // A connect that failed before anything went out (no socket, no route, no ephemeral port left)
  // tells nothing of the other end.
  bool reached = socket_ != nullptr && !socket_->connect_failed_at_once();
  peerList_.dialFailed(this, getIP(), getPort(), reached);
  delete this;
}

void Peer::release() {
  if (uses_.fetch_sub(1) - 1 > 0 || keptOpen_.load()) return;
  auto marker = std::make_unique<TCPPacket>(1, kPacketProtocol, true);
  marker->file()->write_8(kCloseMarkerPayload);
  sendPacket(std::move(marker));
}

void Peer::setClientId(uint32_t id) {
  if (id == 0 && socket_) {
    i4_address* remote = socket_->peer_address();
    id = addressToIP(remote);
    delete remote;
  }
  user_.clientId = id;
  ip_ = id;
  ipToString(id, ipText_);
}

void Peer::takeClaimedId(uint32_t id) {
  if (isHighId(id) && id != remoteIp_) {
    char claimed[kIpTextSize];
    char from[kIpTextSize];
    getUIGateway()->debug("Client ID %s claimed from %s is not taken\n", ipToBuffer(id, claimed),
                          ipToBuffer(remoteIp_, from));
    id = remoteIp_;
    user_.port = 0;
  }
  setClientId(id);
}

void Peer::markGreeted() {
  greeted_ = true;
  readPacket_.setMaxLength(kMaxFrameLength);
  readPacket_.setOpcodeLimit(&peerMessageMaxLength);
}

// Greetings.

bool Peer::onFirstPacket(uint8_t opcode, i4_file* body) {
  assertTaskThread();
  idleMs_ = 1;
  if (opcode == PeerOp::Hello) return onHello(body);
  if (opcode == PeerOp::HelloAnswer) return onHelloAnswer(body);
  return false;
}

bool Peer::onHello(i4_file* body) {
  if (body->read_8() != kHelloMarker) return false;
  if (!user_.fromNetwork(body)) return false;
  takeClaimedId(user_.clientId);
  // Whoever sends the hello dialled.
  outgoing_ = false;
  // One connection per user (PeerList::admit decides which).
  if (!peerList_.admit(this)) return false;
  readGreetingTail(body);
  sendHelloAnswer();
  // The other side opened it for its own reasons: it ends by the idle limit or the other side.
  keepOpenUntilIdle();
  markGreeted();
  peerList_.addPeer(this);
  return true;
}

bool Peer::onHelloAnswer(i4_file* body) {
  // A repeated answer replaces the record's tags instead of adding to them.
  user_.clearTags();
  if (!user_.fromNetwork(body)) return false;
  readGreetingTail(body);
  takeClaimedId(user_.clientId);
  if (!peerList_.admit(this)) return false;
  markGreeted();
  peerList_.addPeer(this);
  return true;
}

void Peer::readGreetingTail(i4_file* body) {
  user_.serverIp = body->read_32();
  user_.serverPort = body->read_16();
  body->read_32();
}

void Peer::writeGreeting(uint8_t opcode) {
  CoreOptions& options = peerList_.options();
  int marker = opcode == PeerOp::Hello ? 1 : 0;
  auto packet = newPeerPacket(opcode, marker + options.identityNetworkSize() + 10);
  i4_file* f = packet->file();
  if (marker) f->write_8(kHelloMarker);
  options.writeIdentity(f);
  f->write_32(peerList_.serverIp());
  f->write_16(static_cast<uint32_t>(peerList_.serverPort()));
  f->write_32(kGreetingTrailer);
  packet->finish();
  sendPacket(std::move(packet));
}

void Peer::sendHello() {
  writeGreeting(PeerOp::Hello);
}

void Peer::sendHelloAnswer() {
  writeGreeting(PeerOp::HelloAnswer);
}

// Incoming messages.

bool Peer::onPacket(uint8_t opcode, i4_file* body) {
  assertTaskThread();
  idleMs_ = 1;
  if (!peerMessageFits(opcode, body)) {
    getUIGateway()->debug("Message 0x%02X shorter than its fixed fields from %s\n", opcode,
                          getIPText());
    return false;
  }
  const PeerServices& s = peerList_.services();
  switch (opcode) {
    case PeerOp::OutOfDate:
      getUIGateway()->message("Either your client or one you are connected to is out of date.");
      return true;
    case PeerOp::DataBlock:
      return onDataBlock(body);
    case PeerOp::PartRequest:
      return handle(this, &Peer::onPartRequest, body);
    case PeerOp::NoSuchFile:
      return handle(this, &Peer::onNoSuchFile, body);
    case PeerOp::TransferFinished:
      return handle(this, &Peer::onTransferFinished, body);
    case PeerOp::HelloAnswer:
      // Read straight into the connection's user record, as the greeting's answer is: the record
      // replaces the one the connection had, and a bad one ends the connection.
      return onHelloAnswer(body);
    case PeerOp::ClientId:
      return handle(this, &Peer::onClientId, body);
    case PeerOp::ChatText:
      return handle(this, &Peer::onChatText, body);
    case PeerOp::PartMapRequest:
      return handle(this, &Peer::onPartMapRequest, body);
    case PeerOp::PartMap:
      return handle(this, &Peer::onPartMap, body);
    case PeerOp::HashSetRequest:
      return handle(this, &Peer::onHashSetRequest, body);
    case PeerOp::HashSet:
      return onHashSet(body);
    case PeerOp::ChatRefused:
      if (s.chat) s.chat->chatRefused(&user_);
      return true;
    case PeerOp::UploadRequest:
      return handle(this, &Peer::onUploadRequest, body);
    case PeerOp::UploadAccepted:
      // The offer keeps the connection open until the pool is done with it.
      if (s.downloads) s.downloads->offerConnection(PeerHandle::acquired(this));
      return true;
    case PeerOp::TransferCancelled:
      if (s.uploads) s.uploads->connectionClosed(this);
      return true;
    case PeerOp::UploadWithdrawn:
      forgetAskedRanges();
      if (s.downloads) s.downloads->outOfParts(this);
      return true;
    case PeerOp::FileNameRequest:
      return handle(this, &Peer::onFileNameRequest, body);
    case PeerOp::FileName:
      return handle(this, &Peer::onFileName, body);
    case PeerOp::CallbackAddress:
      return handle(this, &Peer::onCallbackAddress, body);
    case PeerOp::SourceOffer:
      return handle(this, &Peer::onSourceOffer, body);
    case PeerOp::QueueRank:
      return handle(this, &Peer::onQueueRank, body);
    case PeerOp::DirectoryListRequest:
      onViewRequest(nullptr);
      return true;
    case PeerOp::DirectoryFilesRequest:
      return handle(this, &Peer::onDirectoryFilesRequest, body);
    case PeerOp::DirectoryList:
      return onDirectoryList(body);
    case PeerOp::DirectoryFiles:
      return onDirectoryFiles(body);
    case PeerOp::ViewingRefused:
      onViewingRefused();
      return true;
    case PeerOp::Ping:
      sendOpcodeOnly(PeerOp::PingAnswer);
      return true;
    case PeerOp::PingAnswer:
      return true;
    default:
      return TCPConnection::onPacket(opcode, body);
  }
}

bool Peer::onDataBlock(i4_file* body) {
  DataBlockMessage block;
  if (!decodePeerMessage(body, &block)) {
    getUIGateway()->debug("Block range does not fit its packet from %s\n", getIPText());
    return false;
  }
  blockArrived(block.hash, block.start, block.end);
  const PeerServices& s = peerList_.services();
  // The block's bytes are read from the frame where they are.
  if (s.downloads) s.downloads->blockReceived(block.hash, block.start, block.end, body, this);
  return true;
}

bool Peer::awaitsFrame(uint8_t opcode, uint32_t length) const {
  if (opcode != PeerOp::DataBlock) return false;
  uint32_t longest = 0;
  for (int i = 0; i < 3; ++i) longest = std::max(longest, askedEnds_[i] - askedStarts_[i]);
  // No block is longer than the protocol's largest, whatever range was asked.
  const int64_t block = std::min<int64_t>(longest, PeerProtocol::kMaxBlock);
  return block > 0 && length <= PeerProtocol::kBlockHeader + block;
}

void Peer::blockArrived(const uint8_t* hash, uint32_t start, uint32_t end) {
  if (std::memcmp(hash, askedHash_, sizeof askedHash_) != 0) return;
  // An uploader sends each range from its start, in one block or in several.
  for (int i = 0; i < 3; ++i)
    if (start <= askedStarts_[i] && end > askedStarts_[i])
      askedStarts_[i] = std::min(end, askedEnds_[i]);
}

void Peer::forgetAskedRanges() {
  for (int i = 0; i < 3; ++i) askedStarts_[i] = askedEnds_[i];
}

void Peer::onPartRequest(PartRequest& request) {
  const PeerServices& s = peerList_.services();
  if (s.uploads) s.uploads->requestParts(this, request);
}

void Peer::onNoSuchFile(HashMessage& message) {
  const PeerServices& s = peerList_.services();
  if (s.downloads) s.downloads->fileNotFound(message.hash, this);
}

void Peer::onTransferFinished(HashMessage& message) {
  const PeerServices& s = peerList_.services();
  if (s.uploads) s.uploads->transferFinished(this, message.hash);
}

void Peer::onClientId(ClientIdMessage& message) {
  user_.serverIp = message.serverIp;
  takeClaimedId(message.clientId);
}

void Peer::onChatText(ChatTextMessage& message) {
  const PeerServices& s = peerList_.services();
  const char* t = message.text.c_str() ? message.text.c_str() : "";
  if (!(s.chat && s.chat->onMessage(&user_, t))) sendOpcodeOnly(PeerOp::ChatRefused);
}

void Peer::onPartMapRequest(HashMessage& message) {
  sendFileStatus(message.hash);
}

void Peer::onPartMap(PartMapMessage& message) {
  PeerDownloads* downloads = peerList_.services().downloads;
  if (!downloads) return;
  int64_t size = downloads->fileSize(message.hash);
  if (size < 0) return;
  BitField& map = message.map;
  if (map.getCount() == 0) {
    // An empty map means every part.
    map.resize(static_cast<int>(std::min<int64_t>(size / kPartSize + 1, BitField::kMaxCount)));
    map.setAll(true);
  }
  downloads->partMapReceived(message.hash, this, &map);
}

void Peer::onHashSetRequest(HashMessage& message) {
  sendHashSet(message.hash);
}

bool Peer::onHashSet(i4_file* body) {
  HashSetMessage set;
  if (!decodePeerMessage(body, &set)) return false;
  PeerDownloads* downloads = peerList_.services().downloads;
  // The part hashes are read from the frame, from the count on.
  if (downloads) downloads->hashSetReceived(set.hash, body, this);
  return true;
}

void Peer::onUploadRequest(HashMessage& message) {
  const PeerServices& s = peerList_.services();
  if (s.uploads) s.uploads->queueUser(this, message.hash);
}

void Peer::onFileNameRequest(HashMessage& message) {
  const PeerServices& s = peerList_.services();
  SharedFileFacts file;
  if (s.shares && s.shares->sharedFileFacts(message.hash, &file)) {
    auto packet = newPeerPacket(PeerOp::FileName, 16 + 2 + static_cast<int>(file.name.size()));
    hashWrite(message.hash, packet->file());
    i4_string::write(file.name.c_str(), packet->file());
    packet->finish();
    sendPacket(std::move(packet));
  }
}

void Peer::onFileName(FileNameMessage& message) {
  const PeerServices& s = peerList_.services();
  if (s.downloads)
    s.downloads->fileNameReceived(message.hash, message.name.c_str() ? message.name.c_str() : "",
                                  this);
}

void Peer::onCallbackAddress(CallbackAddressMessage&) {
  // This client never asks a peer for a call-back, so an address offered here would only let a
  // peer aim our connections anywhere, past the connection limit: read and ignored. The address
  // names the connection in the line; a user name is outside text.
  getUIGateway()->debug("Unasked call-back address from %s ignored\n", getIPText());
}

void Peer::onSourceOffer(HashMessage& message) {
  const PeerServices& s = peerList_.services();
  if (s.downloads) s.downloads->addSource(message.hash, &user_);
}

void Peer::onQueueRank(QueueRankMessage& message) {
  const PeerServices& s = peerList_.services();
  if (s.downloads) s.downloads->queueRank(this, message.rank);
}

void Peer::onDirectoryFilesRequest(DirectoryFilesRequestMessage& message) {
  onViewRequest(message.directory.c_str() ? message.directory.c_str() : "");
}

void Peer::onViewRequest(const char* directory) {
  const PeerServices& s = peerList_.services();
  int permission = s.shares ? s.shares->viewPermission() : ViewPermission::Nobody;
  bool answer = false;
  switch (permission) {
    case ViewPermission::Everyone:
      answer = true;
      break;
    case ViewPermission::FriendsOnly:
      answer = s.friends && s.friends->isFriend(&user_);
      if (!answer) sendNoViewing();
      break;
    case ViewPermission::Nobody:
      sendNoViewing();
      break;
    default:
      break;
  }
  if (!answer) return;
  if (directory != nullptr)
    sendSharedFiles(directory);
  else
    sendSharedDirectories();
}

bool Peer::onDirectoryList(i4_file* body) {
  PeerFriends* friends = peerList_.services().friends;
  // Before the list is read: a peer that answers with a list lets us view, whatever the list holds.
  if (friends) friends->setAllows(&user_, 1);
  DirectoryListMessage list;
  if (!decodePeerMessage(body, &list)) return false;
  if (friends) friends->storeDirectories(&user_, std::move(list.names));
  return true;
}

bool Peer::onDirectoryFiles(i4_file* body) {
  PeerFriends* friends = peerList_.services().friends;
  // Before the list is read: a peer that answers with a list lets us view, whatever the list holds.
  if (friends) friends->setAllows(&user_, 1);
  DirectoryFilesMessage files;
  if (!decodePeerMessage(body, &files)) return false;
  if (friends)
    friends->storeFiles(&user_, files.directory.c_str() ? files.directory.c_str() : "",
                        std::unique_ptr<FileList>(files.files.release()));
  return true;
}

void Peer::onViewingRefused() {
  getUIGateway()->message("Client does not give out files");
  if (TransferUI* ui = getTransferUI()) ui->filesDenied(&user_);
  if (PeerFriends* friends = peerList_.services().friends) friends->setAllows(&user_, 0);
}
