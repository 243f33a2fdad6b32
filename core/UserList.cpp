/*
 * Walks the locked user list to find a record by its user hash, or to drop a client's records.
 */
#include "core/UserList.h"

#include "foundation/Hash.h"
#include "foundation/ListLock.h"
#include "foundation/TypedList.h"

UserMeta* UserList::findByHash(const uint8_t* hash) {
  ListLock hold(&list_);
  for (UserMeta* user : ListView<UserMeta>(&list_)) {
    if (hashEqual(user->hash, hash)) return user;
  }
  return nullptr;
}

void UserList::removeUser(uint32_t serverIp, uint32_t clientId) {
  ListLock hold(&list_);
  LLIterator it(&list_);
  while (it.hasMore()) {
    auto* user = static_cast<UserMeta*>(it.next());
    if (user->serverIp != serverIp || user->clientId != clientId) continue;
    // A record without a hash has no key left to name it once its address is cleared, so it is
    // deleted.
    if (hashIsZero(user->hash)) {
      it.removeLast();
      delete user;
    } else {
      user->clientId = 0;
      user->serverIp = 0;
    }
  }
}
