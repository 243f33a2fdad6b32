#include "servers/ServerList.h"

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

ServerMeta* ServerList::findServer(ServerList* list, uint32_t ip, int port) {
  if (list == nullptr) return nullptr;
  LLNode* cursor = nullptr;
  while (void* item = LL::next(list->getList(), cursor)) {
    auto* server = static_cast<ServerMeta*>(item);
    if (server->ip == ip && server->port == port) return server;
  }
  return nullptr;
}

bool ServerList::addIfAbsent(ServerList* list, ServerMeta* record) {
  if (list == nullptr || record == nullptr) return false;
  ListLock hold(list);
  if (findServer(list, record->ip, record->port) != nullptr) return true;
  list->getList()->LL::append(record);
  return false;
}

void ServerList::addOrUpdate(ServerList* list, const ServerMeta* record) {
  if (list == nullptr || record == nullptr || record->ip == 0) return;
  ListLock hold(list);
  LLNode* cursor = nullptr;
  while (void* item = LL::next(list->getList(), cursor)) {
    auto* server = static_cast<ServerMeta*>(item);
    if (server->isSameServer(record)) {
      server->copyFrom(record);
      return;
    }
  }
  // The list's own kind, so that an ExServerList keeps holding only ExServer records.
  Meta* copy = list->createItem();
  copy->copyFrom(record);
  list->getList()->LL::append(copy);
}
