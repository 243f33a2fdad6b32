#pragma once
// Locked lists of server records. server.met and tempServer.met are the disk form of such a list
// (byte 0x0E, u32 count, the records); saving goes through a temporary file and a rename
// (MetaList::save). The pool's list, and every list read from a file, is an ExServerList, so every
// record the pool holds is an ExServer. Destroying a list does not delete its records.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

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

// A server list read from a file that holds at most `cap` records while it reads: the
// highest-ranked (ExServer::ranksBelow), and among equals those that come first. A saved or
// fetched list of any length costs at most cap records.
class CappedServerList : public ExServerList {
 public:
  explicit CappedServerList(size_t cap) : cap_(cap) {}
  // Deletes the records not taken.
  ~CappedServerList() override;
  CappedServerList(const CappedServerList&) = delete;
  CappedServerList& operator=(const CappedServerList&) = delete;

  void addRead(Meta* record) override;
  // The records kept, in the order read; they become the caller's.
  std::vector<std::unique_ptr<ExServer>> take();
  // Listable records read, and those of them the cap left out.
  uint64_t listableRead() const { return listable_; }
  uint64_t leftOut() const { return leftOut_; }

 private:
  struct Held {
    ExServer* record;
    uint64_t order;
  };
  // Heap order: the record to drop first on top.
  static bool keptBefore(const Held& a, const Held& b);

  size_t cap_;
  uint64_t read_ = 0;
  uint64_t listable_ = 0;
  uint64_t leftOut_ = 0;
  std::vector<Held> held_;
};
