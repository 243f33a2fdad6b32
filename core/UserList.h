#pragma once
// The locked list of user records. Every look-up holds the list's lock for its whole walk.
#include <cstdint>

#include "core/UserMeta.h"
#include "foundation/MetaList.h"

class UserList : public MetaList {
 public:
  UserList() = default;

  Meta* createItem() override { return new UserMeta(); }

  // The first record with that user hash, or null.
  UserMeta* findByHash(const uint8_t* hash);
  // For every record with that server IP and client ID: one without a user hash is removed and
  // deleted; any other keeps its place with client ID and server IP 0.
  void removeUser(uint32_t serverIp, uint32_t clientId);
};
