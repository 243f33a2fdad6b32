#include "transfers/TransferGateway.h"

#include <functional>
#include <utility>

#include "core/Core.h"
#include "core/CoreOptions.h"
#include "core/FileMeta.h"
#include "core/MessageQ.h"
#include "core/NetworkGateway.h"
#include "core/STSocketPool.h"
#include "core/StateFiles.h"
#include "core/StringTable.h"
#include "core/TransferHooks.h"
#include "core/UserMeta.h"
#include "foundation/Hash.h"
#include "foundation/ListLock.h"
#include "foundation/MetaTag.h"
#include "foundation/SocketPool.h"
#include "foundation/TaskThread.h"
#include "foundation/TypedList.h"
#include "foundation/UIGateway.h"
#include "transfers/TransferHandler.h"
#include "transfers/TransferOptions.h"
#include "transfers/TransferUI.h"
#include "transfers/downloads/DLPool.h"
#include "transfers/friends/FriendList.h"
#include "transfers/friends/MessagePool.h"
#include "transfers/partial/PartialFile.h"
#include "transfers/peers/PeerDoor.h"
#include "transfers/peers/PeerHooks.h"
#include "transfers/peers/PeerList.h"
#include "transfers/uploads/UploadPool.h"
#include "v4oru/file/file_system.h"
#include "v4oru/network/proxy.h"

namespace {

// How long the door may take to listen when the transfers load.
constexpr int kLoadListenMs = 500;
// How long the door may take to listen on a new port.
constexpr int kPortListenMs = 500;

// A download found for the server side, held while the server hands it sources.
class DownloadTarget : public SourceTarget {
 public:
  explicit DownloadTarget(Ref<Download> download) : download_(std::move(download)) {}
  void addSource(const UserMeta& user) override { download_->addSource(user); }

 private:
  Ref<Download> download_;
};

class GatewayHooks : public PeerHooks {
 public:
  GatewayHooks(PeerList& list, TransferGateway& gateway) : PeerHooks(list), gateway_(gateway) {}
  void downloadCallbackFailed(uint32_t serverIp, uint32_t clientId) override {
    gateway_.dlPool().callbackFailed(serverIp, clientId);
  }
  void uploadCallbackFailed(uint32_t serverIp, uint32_t clientId) override {
    if (UploadPool* uploads = gateway_.uploadPool()) uploads->callbackFailed(serverIp, clientId);
  }
  void friendCallbackFailed(uint32_t serverIp, uint32_t clientId) override {
    gateway_.friendList().callbackFailed(serverIp, clientId);
    gateway_.messagePool().callbackFailed(serverIp, clientId);
  }
  std::unique_ptr<SourceTarget> findDownload(const uint8_t* hash) override {
    Ref<Download> d = gateway_.dlPool().findDownload(hash);
    if (!d) return nullptr;
    return std::make_unique<DownloadTarget>(std::move(d));
  }
  FileList* sharedFiles() override { return gateway_.getSharedFiles(); }
  bool sharingReady() override { return gateway_.sharing().ready(); }

 private:
  TransferGateway& gateway_;
};

// What the upload pool serves: the shared files, the downloads shared while incomplete, and the
// socket pool's upload rate.
class GatewayUploadFiles : public UploadFiles {
 public:
  using FindShared = std::function<bool(const uint8_t* hash, SharedFile* out)>;
  GatewayUploadFiles(Core& core, FindShared findShared, DLPool& downloads)
      : core_(core), findShared_(std::move(findShared)), downloads_(downloads) {}
  bool findShared(const uint8_t* hash, SharedFile* out) override { return findShared_(hash, out); }
  PartialFile* findPartial(const uint8_t* hash) override {
    Ref<Download> d = downloads_.findDownload(hash);
    PartialFile* partial = d ? d->partialFile() : nullptr;
    if (partial) partial->addRef();
    return partial;
  }
  float socketUploadRate() override {
    return core_.socketPool ? core_.socketPool->totalUploadRate() : 0.0f;
  }

 private:
  Core& core_;
  FindShared findShared_;
  DLPool& downloads_;
};

}  // namespace

TransferGateway::TransferGateway(Core& core, NetworkGateway& network)
    : core_(core),
      network_(network),
      options_(core.options),
      sharing_(core.messages),
      peers_(core.options),
      hooks_(std::make_unique<GatewayHooks>(peers_, *this)),
      friends_(&peers_),
      messages_(&peers_, &friends_, [this] { return options_.pmAllow.load(); }),
      downloads_(peers_, core.messages, core.options) {}

TransferGateway::~TransferGateway() {
  // No thread may post a record while the lists go.
  sharing_.stop();
  sharing_.shareList().clearFiles();
  sharedByHash_.clear();
  shared_.clear();
}

void TransferGateway::start() {
  handler_.registerMessages(&core_.messages);
  PeerSetup setup;
  // Every part request and queued user asks: found through the index, not a walk of the list.
  auto findShared = [this](const uint8_t* hash, UploadFiles::SharedFile* out) {
    ScopedLock hold(&sharedMutex_);
    return describeSharedFile(findSharedLocked(hash), out);
  };
  uploadFiles_ = std::make_unique<GatewayUploadFiles>(core_, findShared, downloads_);
  uploads_ = std::make_unique<UploadPool>(peers_, *uploadFiles_, core_.options);
  setup.core = &core_;
  setup.gateway = &network_;
  setup.services.downloads = &downloads_;
  setup.services.uploads = uploads_.get();
  setup.services.shares = this;
  setup.services.friends = &friends_;
  setup.services.chat = &messages_;
  peers_.configure(setup);
  peers_.addListener(&downloads_);
  peers_.addListener(uploads_.get());
  peers_.addListener(&friends_);
  peers_.addListener(&messages_);
  DLPoolSetup poolSetup;
  poolSetup.services = this;
  poolSetup.gateway = &network_;
  poolSetup.isShared = [this](const uint8_t* hash) {
    ScopedLock hold(&sharedMutex_);
    FileMeta* file = findSharedLocked(hash);
    return file != nullptr && file->path.c_str() != nullptr && file->path.c_str()[0] != '\0';
  };
  poolSetup.verifyPartial = [this](std::function<void()> check) {
    sharing_.hashThread().verifyPartialFile(std::move(check));
  };
  downloads_.configure(poolSetup);
  core_.taskThread.addTask(&downloads_);
  core_.taskThread.addTask(uploads_.get());
  core_.taskThread.addTask(&peers_);
  started_ = true;
}

void TransferGateway::stop() {
  if (!started_) return;
  // On the task thread, which owns the peers: none can go while the downloads and the uploads
  // let go of theirs.
  runOnTaskThread(core_, [this] {
    peers_.shutdown();
    sharing_.stop();
    downloads_.stopAll();
    uploads_->releaseSlots();
    save();
  });
}

void TransferGateway::load() {
  options_.load();
  std::string config = core_.options.getConfigDir();
  sharing_.setPaths(config + "/" + kKnownFilesFileName, config + "/" + kShareDirsFileName);
  sharing_.loadShareList(options_.getIncomingDir());
  std::string friends = friendPath();
  // The friends read before any damage stay: the damaged file itself is kept aside.
  if (!friends_.load(friends.c_str())) getUIGateway()->print("Error loading: %s", friends.c_str());
  sharing_.loadKnown();
  // What moves across file systems left when the client was killed, before anything moves again.
  i4_remove_move_leftovers(options_.getIncomingDir().c_str());
  i4_remove_move_leftovers(options_.getTempDir().c_str());
  core_.messages.postMessage<MessageCode::TempDirChanged>(options_.getTempDir());
  sharing_.setTempDirectory(options_.getTempDir());
  sharing_.hashShared();
  startListening(core_.options.getProxy(), kLoadListenMs);
}

void TransferGateway::save() {
  friends_.save(friendPath().c_str());
  sharing_.save();
  options_.save();
}

std::string TransferGateway::friendPath() const {
  return std::string(core_.options.getConfigDir()) + "/" + kFriendsFileName;
}

void TransferGateway::rescanShared() {
  assertTaskThread();
  {
    ScopedLock hold(&sharedMutex_);
    // The share directories must not keep the records about to be deleted.
    sharing_.shareList().clearFiles();
    sharedByHash_.clear();
    shared_.clear();
  }
  downloads_.sharePartialFiles();
  sharing_.hashShared();
}

void TransferGateway::rescan() {
  core_.messages.postMessage<MessageCode::RescanShared>();
}

void TransferGateway::setShareDirectories(const std::vector<std::string>& paths) {
  sharing_.shareList().setDirectories(paths, options_.getIncomingDir());
  rescan();
}

std::vector<std::string> TransferGateway::listShareDirectories() {
  return sharing_.shareList().listDirectories();
}

bool TransferGateway::startListening(const i4_proxy_settings* settings, int timeoutMs) {
  ScopedLock hold(&doorMutex_);
  bool changed = core_.options.setProxy(settings) != 0;
  if (changed && settings != nullptr && settings->type != I4_PROXY_NONE) return true;
  if (currentDoor_->load() != nullptr) return true;
  auto door = std::make_unique<PeerDoor>(peers_, options_.getPort(), currentDoor_);
  if (!door->listen(core_.options.protocols().get(), timeoutMs)) {
    // A door that does not listen is dropped (no longer the current one), so the next attempt
    // opens a new one instead of keeping a dead door.
    door.reset();
    if (TransferUI* ui = getTransferUI()) ui->listenFailed(options_.getPort());
    return false;
  }
  if (SocketPool* pool = peers_.socketPool()) pool->add(std::move(door));
  return true;
}

bool TransferGateway::setTemp(const std::string& path) {
  if (path == options_.getTempDir()) return false;
  if (downloads_.size() > 0) {
    getUIGateway()->message("%s", uiText(TextId::PendingDownloads).c_str());
    return false;
  }
  if (!options_.setTemp(path)) return false;
  sharing_.setTempDirectory(options_.getTempDir());
  return true;
}

bool TransferGateway::setPort(int port) {
  if (port < 1 || port > TransferOptions::kMaxPort) return false;
  if (port == options_.getPort()) return true;
  // The proxy in force stays: a port change is no reason to drop the user's proxy settings. A
  // port the door cannot listen on changes nothing, so the client keeps the door it has.
  if (!moveDoor(port, kPortListenMs)) return false;
  options_.setPort(port);
  network_.portChanged();
  return true;
}

bool TransferGateway::moveDoor(int port, int timeoutMs) {
  ScopedLock hold(&doorMutex_);
  PeerDoor* old = currentDoor_->load();
  auto door = std::make_unique<PeerDoor>(peers_, port, currentDoor_);
  if (!door->listen(core_.options.protocols().get(), timeoutMs)) {
    door.reset();
    // The door that listens stays the current one.
    currentDoor_->store(old);
    if (TransferUI* ui = getTransferUI()) ui->listenFailed(port);
    return false;
  }
  SocketPool* pool = peers_.socketPool();
  // The pool destroys the old door at the end of a slice; the new one is current already.
  if (old != nullptr && pool != nullptr) pool->remove(old);
  if (pool != nullptr) pool->add(std::move(door));
  return true;
}

namespace {

void setPriorityIn(FileList& list, const uint8_t* fileHash, int priority) {
  ListLock hold(list.getList());
  for (FileMeta* file : ListView<FileMeta>(list.getList())) {
    if (hashEqual(file->hash, fileHash)) {
      file->setTagById(TagId::Priority, &priority);
      return;
    }
  }
}

}  // namespace

void TransferGateway::setFilePriority(const uint8_t* fileHash, int priority) {
  setPriorityIn(sharing_.known(), fileHash, priority);
  {
    ScopedLock hold(&sharedMutex_);
    setPriorityIn(shared_, fileHash, priority);
  }
  if (Ref<Download> download = downloads_.findDownload(fileHash)) {
    if (download->lock()) {
      if (PartialFile* partial = download->partialFile())
        partial->getMeta().setTagById(TagId::Priority, &priority);
      download->unlock();
    }
  }
}

std::string TransferGateway::getTempDir() {
  return options_.getTempDir();
}

std::string TransferGateway::getIncomingDir() {
  return options_.getIncomingDir();
}

bool TransferGateway::getSaveCorrupted() {
  return options_.saveCor.load() != 0;
}

void TransferGateway::addSharedFile(std::unique_ptr<FileMeta> record) {
  addShared(std::move(record), false);
}

void TransferGateway::addHashedFile(std::unique_ptr<FileMeta> record) {
  addShared(std::move(record), true);
}

void TransferGateway::addShared(std::unique_ptr<FileMeta> record, bool onlyListed) {
  if (!record) return;
  FileMeta* added = nullptr;
  {
    ScopedLock hold(&sharedMutex_);
    const std::string directory = Sharing::directoryOf(record.get());
    ShareList& shares = sharing_.shareList();
    // Checked before the record may update a shared one of the same content elsewhere.
    if (onlyListed && shares.findDirectory(directory.c_str()) == nullptr) return;
    if (FileMeta* existing = findSharedLocked(record->hash)) {
      ListLock walkers(shared_.getList());
      existing->copyFrom(record.get());
      return;
    }
    if (record->findTagById(TagId::Priority) == nullptr) {
      int priority = 0;
      record->setTagById(TagId::Priority, &priority);
    }
    // Filed first: the directory may have gone since the check above (the hash thread drops a
    // directory it cannot list).
    if (!shares.addFile(directory.c_str(), record.get(), onlyListed)) return;
    added = record.release();
    shared_.add(added);
    sharedByHash_.emplace(hashKey(added->hash), added);
  }
  if (TransferUI* ui = getTransferUI()) ui->sharedFileAdded(added);
  // The server side publishes on the task thread; elsewhere (the completion thread) it is asked
  // to offer what is new.
  if (!onTaskThread())
    core_.messages.postMessage<MessageCode::PublishFiles>();
  else
    network_.publishFiles();
}

void TransferGateway::removeSharedFile(const uint8_t* fileHash) {
  std::unique_ptr<FileMeta> existing;
  {
    ScopedLock hold(&sharedMutex_);
    existing.reset(findSharedLocked(fileHash));
    if (existing) {
      sharedByHash_.erase(hashKey(fileHash));
      shared_.getList()->remove(existing.get());
      sharing_.shareList().removeFile(Sharing::directoryOf(existing.get()).c_str(), existing.get());
    }
  }
  if (existing)
    if (TransferUI* ui = getTransferUI()) ui->sharedFileRemoved(existing.get());
}

bool TransferGateway::updateSharedFile(const uint8_t* fileHash, const char* path, uint32_t date) {
  ScopedLock hold(&sharedMutex_);
  FileMeta* existing = findSharedLocked(fileHash);
  if (existing) {
    shared_.lock();
    existing->setPath(path);
    existing->date = date;
    shared_.unlock();
  }
  return existing != nullptr;
}

bool TransferGateway::sharedFileFacts(const uint8_t* hash, SharedFileFacts* out) {
  ScopedLock hold(&sharedMutex_);
  FileMeta* file = findSharedLocked(hash);
  if (file != nullptr && out != nullptr) copySharedFileFacts(*file, out);
  return file != nullptr;
}

FileMeta* TransferGateway::findSharedLocked(const uint8_t* hash) {
  auto it = sharedByHash_.find(hashKey(hash));
  return it != sharedByHash_.end() ? it->second : nullptr;
}

FileList* TransferGateway::findShareDirectory(const char* name) {
  return sharing_.shareList().findDirectory(name);
}

int TransferGateway::viewPermission() {
  return options_.frAllow.load();
}

int TransferGateway::listenPort() {
  return options_.getPort();
}
