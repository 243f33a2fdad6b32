#include "servers/ServerMessages.h"

#include <array>

#include "core/UserMeta.h"
#include "foundation/DecodeBudget.h"
#include "v4oru/error/error.h"
#include "v4oru/file/file.h"

namespace {

constexpr int kHash = 16;

// The fixed fields each message starts with, checked before the message is decoded. The lists and
// the server record (0x33, 0x41, 0x43) have none: their readers refuse a short body themselves.
constexpr FixedFields kFixedFields[] = {
    {ServerOp::ServerList, 1},             // count
    {ServerOp::Status, 4 + 4},             // users, files
    {ServerOp::CallbackRequested, 4 + 2},  // IP, port
    {ServerOp::CallbackFailed, 4},         // client ID
    {ServerOp::Message, 2},                // text length
    {ServerOp::Reserved3E, 4 + 2},         // value, text length
    {ServerOp::Reserved3F, 1},             // flag
    {ServerOp::IdChange, 4},               // client ID
    // The hash alone: the entries behind it are read only for a hash a download has.
    {ServerOp::FoundSources, kHash},
};

// Indexed by opcode.
constexpr std::array<uint8_t, 256> kMinLength = minLengthTable(kFixedFields);

}  // namespace

bool serverMessageFits(uint8_t opcode, i4_file* body) {
  return remainingBytes(body) >= kMinLength[opcode];
}

i4_string readServerText(i4_file* body, int max) {
  return i4_string::read_max(static_cast<uint16_t>(max), body);
}

bool decodeServerMessage(i4_file* body, ServerListMessage* out) {
  uint8_t n = body->read_8();
  // A list cut short adds no server: the server sent bad bytes and loses the link.
  if (!countFits(body, n, kAddressBytes)) return false;
  out->addresses.reserve(n);
  for (int i = 0; i < n; ++i) {
    uint32_t ip = body->read_32();
    int port = body->read_16();
    out->addresses.emplace_back(ip, port);
  }
  return true;
}

bool decodeServerMessage(i4_file* body, SearchResultsMessage* out) {
  // Cleared with the message on every way out that keeps it, the short read of the trailing byte
  // included.
  out->list.reset(new FileList);
  if (!out->list->fromNetwork(body)) return false;
  out->more = body->read_8() != 0;
  return true;
}

bool decodeServerMessage(i4_file* body, StatusMessage* out) {
  out->users = body->read_32();
  out->files = body->read_32();
  return true;
}

bool decodeServerMessage(i4_file* body, CallbackRequestedMessage* out) {
  out->ip = body->read_32();
  out->port = body->read_16();
  return true;
}

bool decodeServerMessage(i4_file* body, CallbackFailedMessage* out) {
  out->clientId = body->read_32();
  return true;
}

bool decodeServerMessage(i4_file* body, ServerTextMessage* out) {
  out->text = readServerText(body, kMaxServerText);
  return true;
}

bool decodeServerMessage(i4_file* body, Reserved3EMessage* out) {
  out->value = body->read_32();
  out->text = readServerText(body, kMaxServerText);
  return true;
}

bool decodeServerMessage(i4_file* body, Reserved3FMessage* out) {
  out->withUser = body->read_8() != 0;
  if (!out->withUser) return true;
  UserMeta user;
  return user.fromNetwork(body);
}

bool decodeServerMessage(i4_file* body, IdChangeMessage* out) {
  out->clientId = body->read_32();
  return true;
}

bool decodeServerMessage(i4_file* body, ServerIdentMessage* out) {
  return out->record.fromNetwork(body);
}

bool decodeServerMessage(i4_file* body, FoundSourcesHead* out) {
  body->readAll(out->hash, kHash);
  return true;
}

bool decodeSourceEntries(i4_file* body, std::vector<SourceEntry>* out) {
  uint8_t n = body->read_8();
  // A list cut short hands on no source.
  if (!countFits(body, n, kAddressBytes)) return false;
  out->reserve(n);
  for (int i = 0; i < n; ++i) {
    SourceEntry entry;
    entry.clientId = body->read_32();
    entry.port = body->read_16();
    out->push_back(entry);
  }
  return true;
}

bool decodeServerMessage(i4_file* body, UserResultsMessage* out) {
  out->list.reset(new UserList);
  return out->list->fromNetwork(body);
}
