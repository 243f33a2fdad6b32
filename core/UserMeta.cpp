/*
 * Reads and writes a user record in its disk and network forms, copies one record into another,
 * and tells whether two records name the same client. Each serialiser handles the record's own
 * fields and leaves the tag list to Meta. isSameUser compares the keys that keys() derives.
 */
#include "core/UserMeta.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>

#include "foundation/Hash.h"
#include "foundation/IpAddress.h"
#include "foundation/MetaTag.h"
#include "foundation/UIGateway.h"
#include "v4oru/error/error.h"
#include "v4oru/file/file.h"
#include "v4oru/string/string.h"

UserMeta::UserMeta(const Meta* other) {
  assign(other);
}

bool UserMeta::toNetwork(i4_file* stream) {
  try {
    hashWrite(hash, stream);
    stream->write_32(clientId);
    stream->write_16(port);
  } catch (const i4_err&) {
    return false;
  }
  return Meta::toNetwork(stream);
}

bool UserMeta::fromNetwork(i4_file* stream) {
  try {
    stream->readAll(hash, 16);
    clientId = stream->read_32();
    port = stream->read_16();
  } catch (const i4_err&) {
    return false;
  }
  return Meta::fromNetwork(stream);
}

bool UserMeta::toBytes(i4_file* stream) {
  // A low ID is only meaningful with the server that gave it; it is not kept across runs.
  bool high = isHighId(clientId);
  stream->write_32(high ? clientId : 0);
  stream->write_16(high ? port : 0);
  hashWrite(hash, stream);
  return Meta::toBytes(stream);
}

bool UserMeta::fromDisk(i4_file* stream) {
  try {
    clientId = stream->read_32();
    port = stream->read_16();
    stream->readAll(hash, 16);
  } catch (const i4_err&) {
    return false;
  }
  return Meta::fromDisk(stream);
}

int UserMeta::getSize() {
  // The record's own fields add 22 bytes to Meta's size: 4 for the client ID, 2 for the port and
  // 16 for the hash.
  return Meta::getSize() + 22;
}

void UserMeta::assign(const Meta* other) {
  // Tags come from any Meta, but the user fields are copied only when other is a UserMeta, so a
  // plain Meta leaves them as they were.
  if (other == nullptr) return;
  Meta::copyFrom(other);
  const auto* user = dynamic_cast<const UserMeta*>(other);
  if (user == nullptr || user == this) return;
  clientId = user->clientId;
  serverIp = user->serverIp;
  port = user->port;
  serverPort = user->serverPort;
  hashCopy(hash, user->hash);
  friendState = user->friendState;
}

void UserMeta::assignIdentity(const UserMeta* other) {
  if (other == nullptr || other == this) return;
  clearTags();
  clientId = other->clientId;
  serverIp = other->serverIp;
  port = other->port;
  serverPort = other->serverPort;
  hashCopy(hash, other->hash);
  copyNameFrom(*other);
}

void UserMeta::copyNameFrom(const UserMeta& other) {
  const char* name = other.getName();
  if (name == nullptr) {
    removeTagById(TagId::Name);
    return;
  }
  // strnlen stops at the cap, so a 100-byte name keeps its first 64 bytes.
  setName(std::string(name, ::strnlen(name, kMaxIdentityNameLength)).c_str());
}

void UserMeta::setName(const char* text) {
  setTagById(TagId::Name, text);
}

UserKeys UserMeta::keys() const {
  UserKeys keys;
  // A high ID is itself the address, so the server is left out: ID 0x0A000001 with port 4662 gives
  // (0x0A000001, 4662, 0, 0).
  if (isHighId(clientId)) {
    if (port != 0) keys.address = UserKeys::Address{clientId, port, 0, 0};
  } else if (clientId != 0) {
    keys.address = UserKeys::Address{clientId, port, serverIp, serverPort};
  }
  if (!hashIsZero(hash)) {
    keys.hash.emplace();
    std::copy(std::begin(hash), std::end(hash), keys.hash->begin());
  }
  return keys;
}

bool UserMeta::isSameUser(const UserMeta* other) const {
  if (other == nullptr) return false;
  const UserKeys mine = keys();
  const UserKeys theirs = other->keys();
  // Only a key present on this record can match, so a record with neither key is the same as
  // nobody, itself included.
  return (mine.address && mine.address == theirs.address) ||
         (mine.hash && mine.hash == theirs.hash);
}

void UserMeta::print() const {
  UIGateway* ui = getUIGateway();
  char address[kIpTextSize];
  ui->printFlush("IP: %s : %d\n", ipToBuffer(clientId, address), port);
  ui->printFlush("BIP: %s : %d\n", ipToBuffer(serverIp, address), serverPort);
  i4_string hex = hashToHex(hash);
  ui->printFlush("ID: %s\n", hex.c_str());
  Meta::print();
}
