#pragma once
// The transfers' facade: it starts and stops the transfer side (handler, peer registry set-up,
// download pool, peer door), loads and saves its settings, keeps the shared-file list, and gives
// the partial files and the peer protocol the services they need. The sharing side grows from
// here (known files, share list, hashing).
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/FileList.h"
#include "foundation/Hash.h"
#include "transfers/TransferHandler.h"
#include "transfers/TransferOptions.h"
#include "transfers/downloads/DLPool.h"
#include "transfers/friends/FriendList.h"
#include "transfers/friends/MessagePool.h"
#include "transfers/partial/PartialFileHost.h"
#include "transfers/peers/PeerList.h"
#include "transfers/peers/PeerServices.h"
#include "transfers/sharing/Sharing.h"
#include "v4oru/threads/threads.h"

class Core;
class NetworkGateway;
class PeerDoor;
class TransferHooks;
class i4_proxy_settings;
class UploadFiles;
class UploadPool;

class TransferGateway : public PartialFileServices, public PeerShares {
 public:
  // The core whose task thread and sockets the transfers use, and the server side they reach the
  // index servers through; both outlive the gateway.
  TransferGateway(Core& core, NetworkGateway& network);
  ~TransferGateway() override;
  TransferGateway(const TransferGateway&) = delete;
  TransferGateway& operator=(const TransferGateway&) = delete;

  // Main thread, after the core started and the TransferUI was set: handler, peer listeners,
  // the download pool as a task.
  void start();
  // Main thread, after the server side stopped; runs on the task thread and returns when done: the
  // hash thread stops, every download saves its record and stops, the upload slots are released,
  // and the options go back into the option store.
  void stop();
  // Task thread (message 0): options, share list, friends, known files, resuming the unfinished
  // downloads (message 28), hashing the shared directories, then the peer door.
  void load();
  void save();
  // Posts message 15, so the rescan runs on the task thread whoever asks for it.
  void rescan();
  // Message 15: the shared records are deleted and every shared directory is hashed again.
  void rescanShared();
  // Replaces the shared directories by those of the list that exist (the incoming directory is
  // always kept), then requests a rescan.
  void setShareDirectories(const std::vector<std::string>& paths);
  // The Priority tag of the file with that hash in the known files, the shared files and the
  // record of its download, wherever it is listed.
  void setFilePriority(const uint8_t* fileHash, int priority);
  Sharing& sharing() { return sharing_; }
  // What the server side calls in the transfers; handed to it by whoever builds the client.
  TransferHooks& hooks() { return *hooks_; }
  NetworkGateway& network() { return network_; }
  Core& core() { return core_; }
  // Null before start.
  UploadPool* uploadPool() { return uploads_.get(); }
  // Every download; configured and made a task by start.
  DLPool& dlPool() { return downloads_; }
  // The registry of the connections to other clients; configured by start.
  PeerList& peerList() { return peers_; }
  // The friends, reached through the peer registry.
  FriendList& friendList() { return friends_; }
  // The chat sessions: the peer registry and the friend list, pmAllow from the transfer options.
  MessagePool& messagePool() { return messages_; }
  // The transfer settings: port, directories and switches; filled from the option store by load.
  TransferOptions& options() { return options_; }

  // A new temp directory: false for the current one, (with string 29) while downloads exist, and
  // (said) when it cannot be created; each changes nothing.
  bool setTemp(const std::string& path);
  // A new port: a new door listens on it (under the proxy settings in force) and replaces the
  // current one, the options and the identity take it, and the server side is told. The current
  // port changes nothing. False, changing nothing, for a port outside 1..kMaxPort, which a door
  // would not open as typed, and for one the door cannot listen on (reported by the door's event).
  bool setPort(int port);

  // Installs the proxy settings (null drops them; the store keeps its own copy). When that changed
  // them to a proxy, no door is opened; otherwise opens the peer door on the options' port unless
  // one exists. False when it cannot listen (reported; the failed door is not kept, so the next
  // call tries again).
  bool startListening(const i4_proxy_settings* settings, int timeoutMs);
  // A port change: a door on the new port (under the proxy settings in force) replaces the
  // current one once it listens. False when it cannot listen (reported); the current door, if
  // any, then stays as it was.
  bool moveDoor(int port, int timeoutMs);
  // The door on the peer port, or null.
  PeerDoor* currentDoor() const { return currentDoor_->load(); }

  // PartialFileServices
  std::string getTempDir() override;
  std::string getIncomingDir() override;
  bool getSaveCorrupted() override;
  void addSharedFile(std::unique_ptr<FileMeta> record) override;
  // Message 17, a record of the hash thread: dropped when its directory is no longer shared. The
  // thread may have posted it just before the directory was removed, and filing it would share
  // the directory again (and save it in share.dat).
  void addHashedFile(std::unique_ptr<FileMeta> record);
  void removeSharedFile(const uint8_t* fileHash) override;
  bool updateSharedFile(const uint8_t* fileHash, const char* path, uint32_t date) override;

  // PeerShares
  FileList* getSharedFiles() override { return &shared_; }
  bool sharedFileFacts(const uint8_t* hash, SharedFileFacts* out) override;
  std::vector<std::string> listShareDirectories() override;
  FileList* findShareDirectory(const char* name) override;
  int viewPermission() override;
  int listenPort() override;

 private:
  // friend.met in the configuration directory.
  std::string friendPath() const;
  // addSharedFile, or with onlyListed addHashedFile.
  void addShared(std::unique_ptr<FileMeta> record, bool onlyListed);
  Core& core_;
  NetworkGateway& network_;
  // Made first, gone last: every part below reads it.
  TransferOptions options_;
  // Serialises the find-then-change steps on the shared-file list (whose own lock covers one
  // call each). A record is changed with both held, so a walk under the list's lock alone reads
  // it whole.
  i4_mutex sharedMutex_;
  FileList shared_;
  // The records of shared_ by hash, changed with it under sharedMutex_: a look-up would otherwise
  // walk the whole list, for every record filed at a start with many files and every peer's ask.
  std::unordered_map<HashKey, FileMeta*, HashKeyHasher> sharedByHash_;
  FileMeta* findSharedLocked(const uint8_t* hash);
  // Known files, shared directories and the hash thread; its records are filed here.
  Sharing sharing_;
  // Made before, and gone after, the hooks, the friends, the chat sessions and the pools that hold
  // it.
  PeerList peers_;
  std::unique_ptr<TransferHooks> hooks_;
  // Registered on the message queue by start.
  TransferHandler handler_{*this};
  FriendList friends_;
  // Holds the friend list: made after it, gone before it.
  MessagePool messages_;
  std::unique_ptr<UploadFiles> uploadFiles_;
  // Lives as long as the gateway: the peers, which tell it when they go, are gone before that.
  std::unique_ptr<UploadPool> uploads_;
  // Declared last, so it goes first: its downloads use the members above (the services, the
  // hash thread) until they go.
  DLPool downloads_;
  bool started_ = false;
  // The door is opened on the task thread, and changed by a command that a program argument may
  // run on the main thread: one at a time.
  i4_mutex doorMutex_;
  // The door that listens, set and left by the doors themselves (see PeerDoor).
  std::shared_ptr<std::atomic<PeerDoor*>> currentDoor_ = std::make_shared<std::atomic<PeerDoor*>>();
};
