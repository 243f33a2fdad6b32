#include "transfers/peers/PeerMessages.h"

#include <array>

#include "core/FileMeta.h"
#include "foundation/DecodeBudget.h"
#include "foundation/Packet.h"
#include "transfers/peers/Peer.h"
#include "transfers/peers/PeerProtocol.h"
#include "v4oru/file/file.h"

namespace {

constexpr int kHash = 16;
// Smallest wire forms, for checking counts against the bytes that remain.
constexpr int64_t kMinStringSize = 2;
// Hash, u32 0, u16 0, u32 tag count.
constexpr int64_t kMinFileRecordSize = 16 + 4 + 2 + 4;
constexpr int64_t kPartHashSize = 16;

// The fixed fields each message starts with, checked before it is decoded: a shorter message
// ends the connection. Counted parts behind them are checked by the decoders against the bytes
// left; the hello answer and the directory lists read everything through such checks.
constexpr FixedFields kFixedFields[] = {
    {PeerOp::DataBlock, kHash + 4 + 4},    // hash, start, end
    {PeerOp::PartRequest, kHash + 3 * 8},  // hash, three starts, three ends
    {PeerOp::NoSuchFile, kHash},
    {PeerOp::TransferFinished, kHash},
    {PeerOp::ClientId, 4 + 4},  // id, server address
    {PeerOp::ChatText, 2},      // text length
    {PeerOp::PartMapRequest, kHash},
    {PeerOp::PartMap, kHash + 2},  // hash, bit count
    {PeerOp::HashSetRequest, kHash},
    {PeerOp::HashSet, kHash + 2},  // hash, hash count
    {PeerOp::UploadRequest, kHash},
    {PeerOp::FileNameRequest, kHash},
    {PeerOp::FileName, kHash + 2},     // hash, name length
    {PeerOp::CallbackAddress, 4 + 2},  // address, port
    {PeerOp::SourceOffer, kHash},
    {PeerOp::QueueRank, 4},
    {PeerOp::DirectoryFilesRequest, 2},  // directory length
};

// Indexed by opcode.
constexpr std::array<uint8_t, 256> kMinLength = minLengthTable(kFixedFields);

// Longest frames, opcode included.
constexpr uint32_t kLongestString = 2 + 0xFFFF;
// Parts of the largest file a size can describe.
constexpr uint32_t kMostParts = static_cast<uint32_t>(kMaxWireFileSize / Peer::kPartSize + 1);
constexpr uint32_t kDefaultMaxLength = 64 * 1024;

constexpr std::array<uint32_t, 256> maxLengthTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t& length : table) length = kDefaultMaxLength;
  table[PeerOp::DataBlock] =
      static_cast<uint32_t>(PeerProtocol::kBlockHeader + PeerProtocol::kMaxBlock);
  table[PeerOp::HashSet] = 1 + kHash + 2 + kMostParts * static_cast<uint32_t>(kPartHashSize);
  table[PeerOp::PartMap] = 1 + kHash + 2 + BitField::kMaxCount / 8 + 1;
  table[PeerOp::HelloAnswer] = Peer::kMaxGreetingFrame;
  table[PeerOp::ChatText] = 1 + kLongestString;
  table[PeerOp::FileName] = 1 + kHash + kLongestString;
  table[PeerOp::DirectoryFilesRequest] = 1 + kLongestString;
  table[PeerOp::DirectoryList] = kMaxFrameLength;
  table[PeerOp::DirectoryFiles] = kMaxFrameLength;
  return table;
}

constexpr std::array<uint32_t, 256> kMaxLength = maxLengthTable();

void readHash(uint8_t* hash, i4_file* body) {
  body->readAll(hash, kHash);
}

}  // namespace

bool peerMessageFits(uint8_t opcode, i4_file* body) {
  return remainingBytes(body) >= kMinLength[opcode];
}

uint32_t peerMessageMaxLength(uint8_t opcode) {
  return kMaxLength[opcode];
}

bool decodePeerMessage(i4_file* body, DataBlockMessage* out) {
  readHash(out->hash, body);
  out->start = body->read_32();
  out->end = body->read_32();
  // The range must be exactly the bytes that follow; anything else would write data that is not
  // there, or where it does not belong.
  return out->end >= out->start &&
         static_cast<int64_t>(out->end - out->start) == remainingBytes(body);
}

bool decodePeerMessage(i4_file* body, PartRequest* out) {
  readHash(out->hash, body);
  for (uint32_t& start : out->starts) start = body->read_32();
  for (uint32_t& end : out->ends) end = body->read_32();
  return true;
}

bool decodePeerMessage(i4_file* body, HashMessage* out) {
  readHash(out->hash, body);
  return true;
}

bool decodePeerMessage(i4_file* body, ClientIdMessage* out) {
  out->clientId = body->read_32();
  out->serverIp = body->read_32();
  return true;
}

bool decodePeerMessage(i4_file* body, ChatTextMessage* out) {
  out->text = i4_string::read_max(Peer::kMaxTextLength, body);
  return true;
}

bool decodePeerMessage(i4_file* body, PartMapMessage* out) {
  readHash(out->hash, body);
  return out->map.load(body);
}

bool decodePeerMessage(i4_file* body, HashSetMessage* out) {
  readHash(out->hash, body);
  int64_t at = body->tell();
  out->count = body->read_16();
  if (out->count * kPartHashSize > remainingBytes(body)) return false;
  body->seek(at);
  return true;
}

bool decodePeerMessage(i4_file* body, FileNameMessage* out) {
  readHash(out->hash, body);
  out->name = i4_string::read_max(Peer::kMaxFileNameLength, body);
  return true;
}

bool decodePeerMessage(i4_file* body, CallbackAddressMessage* out) {
  out->ip = body->read_32();
  out->port = body->read_16();
  return true;
}

bool decodePeerMessage(i4_file* body, QueueRankMessage* out) {
  out->rank = body->read_32();
  return true;
}

bool decodePeerMessage(i4_file* body, DirectoryFilesRequestMessage* out) {
  out->directory = i4_string::read_max(Peer::kMaxTextLength, body);
  return true;
}

bool decodePeerMessage(i4_file* body, DirectoryListMessage* out) {
  uint32_t n = body->read_32();
  if (n > remainingBytes(body) / kMinStringSize) return false;
  // Each name costs far more than its two bytes on the wire: the frame's decode budget bounds
  // what a list of empty names can take (no reserve for the count, which the peer chose).
  DecodeBudget budget(body);
  for (uint32_t i = 0; i < n; ++i) {
    i4_string name = i4_string::read_max(Peer::kMaxTextLength, body);
    const char* text = name.c_str() ? name.c_str() : "";
    // The vector's own slot, counted twice for its growth, and the text.
    if (!DecodeBudget::charge(2 * static_cast<int64_t>(sizeof(std::string)) + i4_strlen(text) + 1))
      return false;
    out->names.emplace_back(text);
  }
  return true;
}

bool decodePeerMessage(i4_file* body, DirectoryFilesMessage* out) {
  out->directory = i4_string::read_max(Peer::kMaxTextLength, body);
  int64_t at = body->tell();
  uint32_t count = body->read_32();
  if (count > remainingBytes(body) / kMinFileRecordSize) return false;
  body->seek(at);
  out->files.reset(new FileList);
  return out->files->fromNetwork(body);
}
