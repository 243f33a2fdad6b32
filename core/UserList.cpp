#include "core/UserList.h"

#include "foundation/Hash.h"

namespace {

class ListLock {
 public:
  explicit ListLock(MetaList* list) : list_(list) { list_->lock(); }
  ~ListLock() { list_->unlock(); }
  ListLock(const ListLock&) = delete;
  ListLock& operator=(const ListLock&) = delete;

 private:
  MetaList* list_;
};

}  // namespace

UserMeta* UserList::findByHash(const uint8_t* hash) {
  ListLock hold(this);
  LLNode* cursor = nullptr;
  while (void* item = LL::next(&list_, cursor)) {
    auto* user = static_cast<UserMeta*>(item);
    if (hashEqual(user->hash, hash)) return user;
  }
  return nullptr;
}

void UserList::removeUser(uint32_t serverIp, uint32_t clientId) {
  ListLock hold(this);
  LLIterator it(&list_);
  while (it.hasMore()) {
    auto* user = static_cast<UserMeta*>(it.next());
    if (user->serverIp != serverIp || user->clientId != clientId) continue;
    if (hashIsZero(user->hash)) {
      it.removeLast();
      delete user;
    } else {
      user->clientId = 0;
      user->serverIp = 0;
    }
  }
}
