#pragma once
// What the server pool and its links need of the side that owns the pool (the server gateway):
// the option stores, the transfers' calls, the core's clock, and where the current server's
// client ID, figures and results go. The owner hands itself in when it makes the pool, so neither
// the pool nor the links see the gateway. Task thread.
#include <cstdint>

class CoreOptions;
class FileList;
class FileMeta;
class ServerOptions;
class TransferHooks;
class UserList;

class ServerPoolHost {
 public:
  // The store whose identity the login and call-back requests carry and that keeps the client ID.
  virtual CoreOptions& linkOptions() = 0;
  // The server settings: "auto" steers the pool's slices, "servRemove" the ageing of servers.
  virtual ServerOptions& options() = 0;
  // The transfers' calls: sources found, call-backs asked for or failed, the new client ID.
  virtual TransferHooks& transferHooks() = 0;
  // Milliseconds since the core started: the status requests' challenge.
  virtual uint32_t millisSinceStart() = 0;

  // The current server: it gave the client ID on the link to that address; its figures; a search
  // went to it (single results count from 0 again); its link ended (figures 0, nothing offered).
  virtual void linkGotClientId(uint32_t serverIp, int serverPort) = 0;
  virtual void serverStatus(int users, int files) = 0;
  virtual void searchStarted() = 0;
  virtual void resetServerState() = 0;
  // Results from the link and the annex; the lists and the record become the receiver's.
  virtual void searchResults(FileList* list, bool more) = 0;
  virtual void userResults(UserList* list) = 0;
  virtual void singleResult(FileMeta* record) = 0;

 protected:
  ~ServerPoolHost() = default;
};
