#pragma once
// The transfers' facade: it starts and stops the transfer side (handler, peer registry set-up,
// download pool, peer door), loads and saves its settings, keeps the shared-file list, and gives
// the partial files and the peer protocol the services they need. The sharing side grows from
// here (known files, share list, hashing).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/FileList.h"
#include "transfers/partial/PartialFileHost.h"
#include "transfers/peers/PeerServices.h"
#include "transfers/sharing/Sharing.h"
#include "v4oru/threads/threads.h"

class TransferHooks;
class UploadFiles;
class UploadPool;

class TransferGateway : public PartialFileServices, public PeerShares {
 public:
  TransferGateway();
  ~TransferGateway() override;
  TransferGateway(const TransferGateway&) = delete;
  TransferGateway& operator=(const TransferGateway&) = delete;

  // Main thread, after the core started and the TransferUI was set: handler, peer listeners,
  // the download pool as a task, the server side's hooks.
  void start();
  // Main thread, after the server side stopped: every download saves its record and stops; the
  // options go back into the option store.
  void stop();
  // Task thread (message 0): options, then resuming the unfinished downloads (message 28). The
  // peer door is not opened here yet: every client on a machine would contend for the one
  // default port until the port can be set before the first start.
  void load();
  void save();
  // Message 15: the shared records are deleted and every shared directory is hashed again.
  void rescan();
  Sharing& sharing() { return sharing_; }
  // Null before start.
  UploadPool* uploadPool() { return uploads_.get(); }

  // Opens the peer door once; false when it cannot listen (reported; the failed door is not
  // kept, so the next call tries again).
  bool startListening(int timeoutMs);

  // PartialFileServices
  std::string getTempDir() override;
  std::string getIncomingDir() override;
  bool getSaveCorrupted() override;
  void addSharedFile(std::unique_ptr<FileMeta> record) override;
  void removeSharedFile(const uint8_t* fileHash) override;
  bool updateSharedFile(const uint8_t* fileHash, const char* path, uint32_t date) override;

  // PeerShares
  FileList* getSharedFiles() override { return &shared_; }
  std::vector<std::string> listShareDirectories() override;
  FileList* findShareDirectory(const char* name) override;
  int viewPermission() override;
  int listenPort() override;

 private:
  // friend.met in the configuration directory.
  static std::string friendPath();
  // Serialises the find-then-change steps on the shared-file list (whose own lock covers one
  // call each).
  i4_mutex sharedMutex_;
  FileList shared_;
  // Known files, shared directories and the hash thread; its records are filed here.
  Sharing sharing_;
  std::unique_ptr<TransferHooks> hooks_;
  std::unique_ptr<UploadFiles> uploadFiles_;
  // Lives as long as the gateway: the peers, which tell it when they go, are gone before that.
  std::unique_ptr<UploadPool> uploads_;
  bool started_ = false;
};

TransferGateway& transferGateway();
