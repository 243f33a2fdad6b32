/*
 * Finds, adds and merges server records on a locked list, and reads a server file into a bounded
 * set. CappedServerList keeps its records in a heap whose top is the record to drop first. Once
 * the cap is met, a better record replaces that top. The kept records are handed back in file
 * order.
 */
#include "servers/ServerList.h"

#include <algorithm>

#include "foundation/ListLock.h"
#include "foundation/TypedList.h"

ServerMeta* ServerList::findServer(ServerList* list, uint32_t ip, int port) {
  if (list == nullptr) return nullptr;
  for (ServerMeta* server : ListView<ServerMeta>(list->getList())) {
    // The search is linear, and the first of any duplicates wins.
    if (server->ip == ip && server->port == port) return server;
  }
  return nullptr;
}

bool ServerList::addIfAbsent(ServerList* list, ServerMeta* record) {
  if (list == nullptr || record == nullptr) return false;
  ListLock hold(list->getList());
  // A duplicate reports true and is not taken, so the caller still owns the record.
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
      // The listed record is overwritten in place, so pointers to it stay valid.
      server->copyFrom(record);
      return;
    }
  }
  // The list's own kind, so that an ExServerList keeps holding only ExServer records.
  Meta* copy = list->createItem();
  copy->copyFrom(record);
  list->getList()->LL::append(copy);
}

CappedServerList::~CappedServerList() {
  for (const Held& h : held_) delete h.record;
}

bool CappedServerList::keptBefore(const Held& a, const Held& b) {
  // The heap puts the lowest-ranked record on top, and among equal ranks the one read later.
  if (ExServer::ranksBelow(*b.record, *a.record)) return true;
  if (ExServer::ranksBelow(*a.record, *b.record)) return false;
  return a.order < b.order;
}

void CappedServerList::addRead(Meta* record) {
  // createItem makes every record read an ExServer.
  Held next{static_cast<ExServer*>(record), read_++};
  // One that could not be listed takes no place from a server that can.
  if (!ServerMeta::isListable(next.record->ip, next.record->port)) {
    delete next.record;
    return;
  }
  ++listable_;
  if (held_.size() >= cap_) {
    // Either the new record or the one it displaces.
    ++leftOut_;
    // next has the highest order so far, so it displaces the top only when it outranks it.
    // Example: with cap 2 holding a high and a low record, a middle one replaces the low one,
    // while one ranked equal to the low one is deleted. A cap of 0 deletes every record.
    if (cap_ == 0 || !keptBefore(next, held_.front())) {
      delete next.record;
      return;
    }
    std::pop_heap(held_.begin(), held_.end(), keptBefore);
    delete held_.back().record;
    held_.pop_back();
  }
  held_.push_back(next);
  std::push_heap(held_.begin(), held_.end(), keptBefore);
}

std::vector<std::unique_ptr<ExServer>> CappedServerList::take() {
  // Sorting by order restores file order; held_ is cleared so the destructor does not delete the
  // records handed out.
  std::sort(held_.begin(), held_.end(),
            [](const Held& a, const Held& b) { return a.order < b.order; });
  std::vector<std::unique_ptr<ExServer>> records;
  records.reserve(held_.size());
  for (const Held& h : held_) records.emplace_back(h.record);
  held_.clear();
  return records;
}
