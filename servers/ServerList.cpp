#include "servers/ServerList.h"

#include "foundation/ListLock.h"
#include "foundation/TypedList.h"

ServerMeta* ServerList::findServer(ServerList* list, uint32_t ip, int port) {
  if (list == nullptr) return nullptr;
  for (ServerMeta* server : ListView<ServerMeta>(list->getList())) {
    if (server->ip == ip && server->port == port) return server;
  }
  return nullptr;
}

bool ServerList::addIfAbsent(ServerList* list, ServerMeta* record) {
  if (list == nullptr || record == nullptr) return false;
  ListLock hold(list->getList());
  if (findServer(list, record->ip, record->port) != nullptr) return true;
  list->getList()->LL::append(record);
  return false;
}

void ServerList::addOrUpdate(ServerList* list, const ServerMeta* record) {
  if (list == nullptr || record == nullptr || !ServerMeta::isListable(record->ip, record->port))
    return;
  ListLock hold(list->getList());
  for (ServerMeta* server : ListView<ServerMeta>(list->getList())) {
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
