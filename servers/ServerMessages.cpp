#include "servers/ServerMessages.h"

#include <array>

#include "core/UserMeta.h"
#include "foundation/DecodeBudget.h"
#include "v4oru/error/error.h"
#include "v4oru/file/file.h"

namespace {

constexpr int kHash = 16;

// The fixed fields each message starts with. The lists and the server record (0x33, 0x41, 0x43)
// have none: their readers refuse a short body themselves, and the link ends without the error.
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

// Raises the platform error, as the first short read would, for a body shorter than the fixed
// fields of its message.
void checkFixedFields(uint8_t opcode, i4_file* body) {
  if (remainingBytes(body) < kMinLength[opcode]) {
    i4_error_at(__FILE__, __LINE__)("server message %d shorter than its fixed fields", opcode);
  }
}

}  // namespace

i4_string readServerText(i4_file* body, int max) {
  return i4_string::read_max(static_cast<uint16_t>(max), body);
}

bool decodeServerMessage(i4_file* body, ServerListMessage* out) {
  checkFixedFields(ServerOp::ServerList, body);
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
  checkFixedFields(ServerOp::Status, body);
  out->users = body->read_32();
  out->files = body->read_32();
  return true;
}

bool decodeServerMessage(i4_file* body, CallbackRequestedMessage* out) {
  checkFixedFields(ServerOp::CallbackRequested, body);
  out->ip = body->read_32();
  out->port = body->read_16();
  return true;
}

bool decodeServerMessage(i4_file* body, CallbackFailedMessage* out) {
  checkFixedFields(ServerOp::CallbackFailed, body);
  out->clientId = body->read_32();
  return true;
}

bool decodeServerMessage(i4_file* body, ServerTextMessage* out) {
  checkFixedFields(ServerOp::Message, body);
  out->text = readServerText(body, kMaxServerText);
  return true;
}

bool decodeServerMessage(i4_file* body, Reserved3EMessage* out) {
  checkFixedFields(ServerOp::Reserved3E, body);
  out->value = body->read_32();
  out->text = readServerText(body, kMaxServerText);
  return true;
}

bool decodeServerMessage(i4_file* body, Reserved3FMessage* out) {
  checkFixedFields(ServerOp::Reserved3F, body);
  out->withUser = body->read_8() != 0;
  if (!out->withUser) return true;
  UserMeta user;
  return user.fromNetwork(body);
}

bool decodeServerMessage(i4_file* body, IdChangeMessage* out) {
  checkFixedFields(ServerOp::IdChange, body);
  out->clientId = body->read_32();
  return true;
}

bool decodeServerMessage(i4_file* body, ServerIdentMessage* out) {
  return out->record.fromNetwork(body);
}

bool decodeServerMessage(i4_file* body, FoundSourcesHead* out) {
  checkFixedFields(ServerOp::FoundSources, body);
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
