#pragma once
// The record of another client of the network: client ID, index server, ports and user hash, plus
// tags such as the name.
//
// Disk form:    u32 client ID (0 when low), u16 port (0 when low), 16-byte hash, tag list.
// Network form: 16-byte hash, u32 client ID, u16 port, tag list.
// The server IP and server port are in neither form.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <tuple>

#include "foundation/Meta.h"

class i4_file;

// Client IDs above this are high IDs: the client's IPv4 address, reachable directly. Lower ones
// are given by the index server to clients reached only through a server call-back.
constexpr uint32_t kMaxLowId = 0xFFFFFF;
inline bool isHighId(uint32_t clientId) {
  return clientId > kMaxLowId;
}

// States a friend's record keeps (not stored, not sent).
namespace FriendState {
constexpr int NotConnected = 0;
constexpr int ConnectingForView = 1;
constexpr int Connected = 2;
constexpr int Unreachable = 3;
}  // namespace FriendState

// What names a user. Two records are the same user when they share a key: the address, or the
// user hash.
struct UserKeys {
  // Client ID and port, and for a low ID the index server's IP and port (a low ID is given by that
  // server and means nothing without it).
  using Address = std::tuple<uint32_t, uint16_t, uint32_t, uint16_t>;
  using Hash = std::array<uint8_t, 16>;
  // None for a high ID without a port (several users may come from that address, and none listens
  // on it) and for client ID 0 (a low ID as stored on disk, or no ID at all): neither reaches one
  // user.
  std::optional<Address> address;
  // None when the hash is zero.
  std::optional<Hash> hash;
};

class UserMeta : public Meta {
 public:
  UserMeta() = default;
  // An empty record, then assign(other).
  explicit UserMeta(const Meta* other);
  UserMeta(const UserMeta&) = delete;
  UserMeta& operator=(const UserMeta&) = delete;

  bool toNetwork(i4_file* stream) override;
  // Appends the tags read to those present.
  bool fromNetwork(i4_file* stream) override;
  // Stream errors reach the caller.
  bool toBytes(i4_file* stream) override;
  // Replaces the tags.
  bool fromDisk(i4_file* stream) override;
  int getSize() override;

  // Longest name an identity keeps, in bytes.
  static constexpr size_t kMaxIdentityNameLength = 64;

  // Every field and the tags of another user record (tags only for another kind); null does
  // nothing.
  void assign(const Meta* other);
  // Only what reaches and names the other record's user: user hash, client ID, port, server IP
  // and port, and its name cut to kMaxIdentityNameLength; none of its other tags. What a record
  // kept for long copies from a peer, whose hello may carry any number of tags. Null does nothing.
  void assignIdentity(const UserMeta* other);
  // The other record's name, cut to kMaxIdentityNameLength; none when it has none.
  void copyNameFrom(const UserMeta& other);
  void setName(const char* text);
  UserKeys keys() const;
  // Whether two records denote the same client: they share a key. Null is nobody.
  bool isSameUser(const UserMeta* other) const;
  // "IP: ...", "BIP: ...", "ID: ..." and one line per tag.
  void print() const;

  uint32_t clientId = 0;
  // IPv4 address of the user's index server, octets in memory order.
  uint32_t serverIp = 0;
  uint16_t port = 0;
  uint16_t serverPort = 0;
  uint8_t hash[16] = {};
  int friendState = FriendState::NotConnected;
};
