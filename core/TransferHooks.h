#pragma once
// The calls the index-server side makes into the transfers, which it must not include: call-back
// failures, the client-ID notice to the peers, connecting to a client that asked to be called,
// and sources found for a download. The transfers' implementation is handed to the server side
// by whoever builds the client; the defaults are no-ops (a server link works without transfers).
#include <cstdint>
#include <memory>

class FileList;
class UserMeta;

// One download found by its file hash; holds a use of the download until destroyed.
class SourceTarget {
 public:
  virtual ~SourceTarget() = default;
  // A user that the index server says has the file; the download copies what it keeps, so a
  // server's list is handed on without a record allocated per user.
  virtual void addSource(const UserMeta& user) = 0;
};

class TransferHooks {
 public:
  virtual ~TransferHooks() = default;

  // The server (serverIp) reports that a call-back to the low-ID client clientId failed: the
  // download pool, the upload pool and the friends each hear it.
  virtual void downloadCallbackFailed(uint32_t serverIp, uint32_t clientId) {
    (void)serverIp;
    (void)clientId;
  }
  virtual void uploadCallbackFailed(uint32_t serverIp, uint32_t clientId) {
    (void)serverIp;
    (void)clientId;
  }
  virtual void friendCallbackFailed(uint32_t serverIp, uint32_t clientId) {
    (void)serverIp;
    (void)clientId;
  }
  // The client's ID changed: every registered peer gets the client-ID notice (u32 clientId, u32
  // serverIp).
  virtual void broadcastClientId(uint32_t clientId, uint32_t serverIp) {
    (void)clientId;
    (void)serverIp;
  }
  // A high-ID client (user: its client ID and port) asks through the server to be called:
  // connect to it, or, when a peer for it is registered already, send that peer the client-ID
  // notice. False when neither was done (the user is being dialled already, or cannot be reached
  // now).
  virtual bool connectToCaller(const UserMeta& user) {
    (void)user;
    return false;
  }
  // The download with that 16-byte file hash, holding a use, or null when none has it.
  virtual std::unique_ptr<SourceTarget> findDownload(const uint8_t* hash) {
    (void)hash;
    return nullptr;
  }
  // The shared-file list (the caller locks it while it walks), or null while there is none.
  virtual FileList* sharedFiles() { return nullptr; }
  // True once the hash thread has finished its pass over the shared directories.
  virtual bool sharingReady() { return true; }
};
