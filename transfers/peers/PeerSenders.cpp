// What the connection sends another client after the greeting: one sender per message.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/CoreOptions.h"
#include "core/FileList.h"
#include "core/FileMeta.h"
#include "foundation/BitField.h"
#include "foundation/Hash.h"
#include "foundation/UIGateway.h"
#include "transfers/peers/Peer.h"
#include "transfers/peers/PeerList.h"
#include "v4oru/file/file.h"
#include "v4oru/string/string.h"

namespace {

// Size in bytes of one part hash in a HashSet payload; the file hash written before them is also
// 16 bytes.
constexpr int64_t kPartHashSize = 16;

}  // namespace

// Every packet starts with its opcode byte, so the size given to TCPPacket is 1 plus the payload
// size the caller names, and the payload is written after the opcode.
std::unique_ptr<TCPPacket> newPeerPacket(uint8_t opcode, int payloadSize) {
  auto packet = std::make_unique<TCPPacket>(1 + payloadSize);
  packet->file()->write_8(opcode);
  return packet;
}

// Shared by each message whose whole payload is one 16-byte file hash.
void Peer::sendHashOnly(uint8_t opcode, const uint8_t* hash) {
  auto packet = newPeerPacket(opcode, 16);
  hashWrite(hash, packet->file());
  sendPacket(std::move(packet));
}

void Peer::sendOpcodeOnly(uint8_t opcode) {
  sendPacket(newPeerPacket(opcode, 0));
}

// Payload of 40 bytes: the 16-byte hash, three 32-bit starts, then three 32-bit ends.
void Peer::sendPartRequest(const uint8_t* hash, const uint32_t starts[3], const uint32_t ends[3]) {
  auto packet = newPeerPacket(PeerOp::PartRequest, 40);
  i4_file* f = packet->file();
  hashWrite(hash, f);
  for (int i = 0; i < 3; ++i) f->write_32(starts[i]);
  for (int i = 0; i < 3; ++i) f->write_32(ends[i]);
  sendPacket(std::move(packet));
  // The asked hash and ranges are remembered only after the packet is handed to sendPacket.
  std::memcpy(askedHash_, hash, sizeof askedHash_);
  for (int i = 0; i < 3; ++i) {
    askedStarts_[i] = starts[i];
    // An end below its start is stored as the start, so the stored range is empty; for example
    // start 5000 and end 3000 is kept as [5000, 5000).
    askedEnds_[i] = std::max(starts[i], ends[i]);
  }
}

void Peer::sendDownloadDone(const uint8_t* hash) {
  // The remembered ranges are cleared before the peer is told the transfer finished.
  forgetAskedRanges();
  sendHashOnly(PeerOp::TransferFinished, hash);
}

void Peer::sendHashSetRequest(const uint8_t* hash) {
  sendHashOnly(PeerOp::HashSetRequest, hash);
}

bool Peer::sendFileStatusRequest(const uint8_t* hash, int64_t fileSize) {
  // Nothing is sent, and false is returned, for a null hash or a file no larger than kPartSize;
  // for example a file of exactly kPartSize bytes returns false.
  if (!hash || fileSize <= kPartSize) return false;
  sendHashOnly(PeerOp::PartMapRequest, hash);
  return true;
}

// Answers from a copy of the shared file's facts; when there is no share list or the hash is not
// shared, the peer gets NoSuchFile instead.
void Peer::sendHashSet(const uint8_t* hash) {
  PeerShares* shares = peerList_.services().shares;
  SharedFileFacts file;
  if (!shares || !shares->sharedFileFacts(hash, &file)) {
    sendNoSuchFile(hash);
    return;
  }
  const auto count = static_cast<int>(file.partHashes.size());
  // Payload is hash, 16-bit count, then count part hashes; three parts give 16 + 2 + 48 = 66
  // bytes, and a one-part file has no part hashes, so its count is 0.
  auto packet = newPeerPacket(PeerOp::HashSet, 16 + 2 + count * static_cast<int>(kPartHashSize));
  i4_file* f = packet->file();
  hashWrite(hash, f);
  f->write_16(static_cast<uint32_t>(count));
  for (const auto& part : file.partHashes) hashWrite(part.data(), f);
  packet->finish();
  sendPacket(std::move(packet));
}

void Peer::sendFileStatus(const uint8_t* hash) {
  const PeerServices& s = peerList_.services();
  SharedFileFacts file;
  if (!s.shares || !s.shares->sharedFileFacts(hash, &file)) {
    sendNoSuchFile(hash);
    return;
  }
  // A complete file (one with a path) sends the empty map, which means every part.
  BitField map;
  // Only an incomplete shared download asks the download pool for its map; when the pool has none
  // the map is resized to 0, which the peer reads as every part.
  if (!file.complete && s.downloads && !s.downloads->sharedPartMap(hash, &map)) map.resize(0);
  // The payload is sized from the map's saved size, so the map must be final before this line.
  auto packet = newPeerPacket(PeerOp::PartMap, 16 + map.saveSize());
  hashWrite(hash, packet->file());
  map.save(packet->file());
  packet->finish();
  sendPacket(std::move(packet));
}

// A null directory asks for the directory list, as a bare opcode; a named one asks for that
// directory's files.
void Peer::sendViewRequest(const char* directory) {
  if (!directory) {
    sendOpcodeOnly(PeerOp::DirectoryListRequest);
    return;
  }
  auto packet =
      newPeerPacket(PeerOp::DirectoryFilesRequest, 2 + static_cast<int>(std::strlen(directory)));
  i4_string::write(directory, packet->file());
  packet->finish();
  sendPacket(std::move(packet));
}

// Logs first, then returns without sending when there is no share list or the directory is not
// shared; otherwise sends the name followed by the list's network form.
void Peer::sendSharedFiles(const char* directory) {
  getUIGateway()->log("Sending Shared File List (%s): %s", directory, getName());
  PeerShares* shares = peerList_.services().shares;
  FileList* files = shares ? shares->findShareDirectory(directory) : nullptr;
  if (!files) return;
  auto packet = newPeerPacket(PeerOp::DirectoryFiles,
                              2 + static_cast<int>(std::strlen(directory)) + files->getSize());
  i4_string::write(directory, packet->file());
  files->toNetwork(packet->file());
  packet->finish();
  sendPacket(std::move(packet));
}

void Peer::sendSharedDirectories() {
  getUIGateway()->log("Sending Shared Directory List: %s", getName());
  PeerShares* shares = peerList_.services().shares;
  std::vector<std::string> names;
  if (shares) names = shares->listShareDirectories();
  // The incomplete-files directory is always considered, after the shared ones, but it is kept
  // only like the rest, with a non-empty list.
  names.emplace_back(kIncompleteDirectory);
  std::vector<std::string> kept;
  for (const std::string& name : names) {
    FileList* files = shares ? shares->findShareDirectory(name.c_str()) : nullptr;
    if (files && files->getList()->size() > 0) kept.push_back(name);
  }
  auto packet = newPeerPacket(PeerOp::DirectoryList, 4);
  i4_file* f = packet->file();
  // The 32-bit count of kept names comes before the names themselves.
  f->write_32(static_cast<uint32_t>(kept.size()));
  for (const std::string& name : kept) i4_string::write(name.c_str(), f);
  packet->finish();
  sendPacket(std::move(packet));
}

void Peer::sendNoViewing() {
  sendOpcodeOnly(PeerOp::ViewingRefused);
}

void Peer::sendClientId() {
  CoreOptions& options = peerList_.options();
  auto packet = newPeerPacket(PeerOp::ClientId, 8);
  // Own ID, then the server's IP, each as 32 bits.
  packet->file()->write_32(options.getOwnID());
  packet->file()->write_32(options.getServerIP());
  sendPacket(std::move(packet));
}

void Peer::sendMessage(const char* text) {
  // idleMs_ is set to 1 here, as it is in sendPing.
  idleMs_ = 1;
  // A null text is sized as length 0 and is still passed to i4_string::write.
  int length = text ? static_cast<int>(std::strlen(text)) : 0;
  auto packet = newPeerPacket(PeerOp::ChatText, 2 + length);
  i4_string::write(text, packet->file());
  packet->finish();
  sendPacket(std::move(packet));
}

void Peer::sendCancelTransfer() {
  // As with sendDownloadDone, the remembered ranges are cleared before the message goes out.
  forgetAskedRanges();
  sendOpcodeOnly(PeerOp::TransferCancelled);
}

void Peer::sendUploadRequest(const uint8_t* hash) {
  sendHashOnly(PeerOp::UploadRequest, hash);
}

void Peer::sendAcceptUpload() {
  sendOpcodeOnly(PeerOp::UploadAccepted);
}

void Peer::sendOutOfParts() {
  sendOpcodeOnly(PeerOp::UploadWithdrawn);
}

void Peer::sendNoSuchFile(const uint8_t* hash) {
  sendHashOnly(PeerOp::NoSuchFile, hash);
}

void Peer::sendFileRequest(const uint8_t* hash) {
  sendHashOnly(PeerOp::FileNameRequest, hash);
}

void Peer::sendCallbackAddress(uint32_t ip, uint16_t port) {
  // Payload of 6 bytes: the 32-bit IP, then the 16-bit port.
  auto packet = newPeerPacket(PeerOp::CallbackAddress, 6);
  packet->file()->write_32(ip);
  packet->file()->write_16(port);
  sendPacket(std::move(packet));
}

void Peer::sendSourceOffer(const uint8_t* hash) {
  sendHashOnly(PeerOp::SourceOffer, hash);
}

void Peer::sendQueueRank(uint32_t rank) {
  auto packet = newPeerPacket(PeerOp::QueueRank, 4);
  packet->file()->write_32(rank);
  sendPacket(std::move(packet));
}

void Peer::sendPing() {
  idleMs_ = 1;
  sendOpcodeOnly(PeerOp::Ping);
}
