#pragma once
// Locked lists of server records. server.met and tempServer.met are the disk form of such a list
// (byte 0x0E, u32 count, the records); saving goes through a temporary file and a rename
// (MetaList::save). The pool's list, and every list read from a file, is an ExServerList, so every
// record the pool holds is an ExServer. Destroying a list does not delete its records.
#include <cstdint>

#include "foundation/MetaList.h"
#include "servers/ServerMeta.h"

class ServerList : public MetaList {
 public:
  ServerList() = default;

  Meta* createItem() override { return new ServerMeta(); }

  // The first record with that IP and port, or null. The caller holds the list's lock.
  static ServerMeta* findServer(ServerList* list, uint32_t ip, int port);
  // Under the lock: true when a record with the same IP and port is listed (the record then stays
  // the caller's); otherwise the list takes it and the result is false.
  static bool addIfAbsent(ServerList* list, ServerMeta* record);
  // Ignores null and a record that is not listable (ServerMeta::isListable). Under the lock: the
  // first listed record that is the same server takes a copy of the given one; otherwise a copy of
  // the list's own record kind is appended.
  static void addOrUpdate(ServerList* list, const ServerMeta* record);
};

class ExServerList : public ServerList {
 public:
  ExServerList() = default;

  Meta* createItem() override { return new ExServer(); }
};
