#include "controller/GUIController.h"

#include <unistd.h>

#include <atomic>
#include <vector>

#include "controller/ControllerOptions.h"
#include "controller/ControllerPackets.h"
#include "controller/LoginGuard.h"
#include "controller/TcpipUI.h"
#include "controller/TransferAccess.h"
#include "core/CommandArgs.h"
#include "core/CoreOptions.h"
#include "core/FileMeta.h"
#include "core/MessageQ.h"
#include "core/Search.h"
#include "core/UserMeta.h"
#include "foundation/Connection.h"
#include "foundation/IpAddress.h"
#include "foundation/ListLock.h"
#include "foundation/TypedList.h"
#include "foundation/UIGateway.h"
#include "servers/ServerList.h"
#include "servers/ServerPool.h"
#include "v4oru/error/error.h"
#include "v4oru/network/address.h"
#include "v4oru/network/socket.h"

namespace {

std::atomic<ClientStopHandler> gStopHandler{nullptr};

// The build date text of this program, "Mmm dd yyyy".
constexpr const char* kBuildDate = __DATE__;

// The priorities a download takes from request 211: low, normal, high.
constexpr int kMaxDownloadPriority = 2;

bool isServerPriority(int priority) {
  return priority == 0 || priority == 2 || priority == -2;
}

void readHash(i4_file* body, uint8_t hash[16]) {
  body->readAll(hash, 16);
}

}  // namespace

void setClientStopHandler(ClientStopHandler handler) {
  gStopHandler.store(handler);
}

GUIController::GUIController(i4_socket* socket, QuorvexTCPUI* ui)
    : TCPConnection(socket), ui_(ui), access_(ui->transferAccess()), search_(makeRef<Search>()) {
  statusThread_.setSender([this] { sendStatusLists(); });
  statusThread_.setInterval(kStatusIntervalMs);
  readPacket_.setMaxLength(kMaxLoginFrame);
  setSendQueueCap(kMaxQueuedBytes);
  // Known by its remote address, which bounds its waiting logins and failed attempts.
  std::unique_ptr<i4_address> remote(socket != nullptr ? socket->peer_address() : nullptr);
  ip_ = addressToIP(remote.get());
  ipToString(ip_, ipText_);
  ui_->addPendingLogin(&link_);
}

GUIController::~GUIController() {
  ui_->detach(&link_);
  leavePending();
  statusThread_.stop();
}

void GUIController::leavePending() {
  if (!pending_) return;
  pending_ = false;
  ui_->removePendingLogin(&link_);
}

void GUIController::tick(int elapsedMs) {
  TCPConnection::tick(elapsedMs);
  // While the door has no check to spare, the login waits for the door, not for its sender.
  if (!loggedIn_.load() && elapsedMs > 0 && !ui_->loginGuard().doorIsBusy()) waitedMs_ += elapsedMs;
}

int GUIController::wantedEvents() const {
  int events = TCPConnection::wantedEvents();
  if (!loggedIn_.load() && !isClosing() && !ui_->mayReadLogin(&link_)) events &= ~kReadyRead;
  return events;
}

bool GUIController::doTask() {
  if (!loggedIn_.load() && waitedMs_ >= kLoginTimeoutMs) {
    end();
    return false;
  }
  // A login from an address that failed recently stays unread until its delay has passed, and
  // while the door is short of checks the waiting logins are read in turn.
  const bool waiting = !loggedIn_.load() && !isClosing();
  if (waiting && !ui_->mayReadLogin(&link_)) return false;
  int savedReceive = receiveBudget;
  int savedSend = sendBudget;
  receiveBudget = kUnlimitedBudget;
  sendBudget = kUnlimitedBudget;
  bool worked = TCPConnection::doTask();
  if (bytesReceived_ > 0) link_.markHeard();
  if (waiting && !loggedIn_.load()) ui_->loginTurnTaken(&link_);
  receiveBudget = savedReceive;
  sendBudget = savedSend;
  bytesSent_ = 0;
  bytesReceived_ = 0;
  return worked;
}

bool GUIController::onFirstPacket(uint8_t opcode, i4_file* body) {
  if (opcode != ControllerOp::Login) return false;
  i4_string name = i4_string::read(body);
  i4_string pass = i4_string::read(body);
  std::string adminName;
  std::string adminPass;
  ui_->controllerOptions().getCredentials(&adminName, &adminPass);
  // Compared as zero-terminated texts, both of them every time.
  std::string givenName = name.c_str() != nullptr ? name.c_str() : "";
  std::string givenPass = pass.c_str() != nullptr ? pass.c_str() : "";
  bool nameMatches = sameSecret(givenName, adminName);
  bool passMatches = sameSecret(givenPass, adminPass);
  // Without a stored name nobody may control the client.
  if (adminName.empty() || !(nameMatches & passMatches)) {
    ui_->loginGuard().failed(ip_);
    return false;
  }
  ui_->loginGuard().succeeded(ip_);
  if (!ui_->attach(&link_)) {
    getUIGateway()->message("Another Control attempt");
    return false;
  }
  loggedIn_.store(true);
  leavePending();
  readPacket_.setMaxLength(kMaxFrameLength);
  sendInitialLists();
  return true;
}

void GUIController::stopClient() {
  statusThread_.stop();
  if (ClientStopHandler handler = gStopHandler.load()) handler();
}

bool GUIController::onPacket(uint8_t opcode, i4_file* body) {
  switch (opcode) {
    case ControllerOp::Stop:
      stopClient();
      return true;
    case ControllerOp::Command: {
      i4_string line = i4_string::read(body);
      const char* text = line.c_str() != nullptr ? line.c_str() : "";
      // The console's quit asks on standard input, which the task thread must never wait for:
      // from the controller it is the stop request.
      std::vector<std::string> words = splitCommandLine(text);
      if (!words.empty() && words[0] == "q") {
        stopClient();
        return true;
      }
      ui_->queue().postMessage<MessageCode::RunCommand>(std::string(text));
      return true;
    }
    case ControllerOp::Search:
    case ControllerOp::SearchUsers:
      // An expression that cannot be read is not searched for.
      if (!search_->fromNetwork(body)) return true;
      if (opcode == ControllerOp::Search) {
        ui_->queue().postMessage<MessageCode::SearchServer>(search_);
      } else {
        ui_->queue().postMessage<MessageCode::SearchUsers>(search_);
      }
      return true;
    case ControllerOp::SearchNextServer:
      ui_->queue().postMessage<MessageCode::SearchNextServer>(search_);
      return true;
    case ControllerOp::SearchUsersNextServer:
      ui_->queue().postMessage<MessageCode::SearchUsersNextServer>(search_);
      return true;
    case ControllerOp::MoreResults:
      ui_->queue().postMessage<MessageCode::MoreResults>();
      return true;
    case ControllerOp::DownloadResult: {
      uint8_t hash[16];
      readHash(body, hash);
      if (std::unique_ptr<FileMeta> copy = ui_->copySearchResult(hash)) {
        ui_->queue().postMessage<MessageCode::StartDownload>(std::move(copy));
      }
      return true;
    }
    case ControllerOp::PauseDownload:
    case ControllerOp::ResumeDownload:
    case ControllerOp::CancelDownload: {
      uint8_t hash[16];
      readHash(body, hash);
      DownloadUse download(access_, hash);
      if (!download) return true;
      if (opcode == ControllerOp::PauseDownload) access_.pauseDownload(download.get());
      if (opcode == ControllerOp::ResumeDownload) access_.resumeDownload(download.get());
      if (opcode == ControllerOp::CancelDownload) access_.cancelDownload(download.get());
      return true;
    }
    case ControllerOp::DownloadPriority: {
      uint8_t hash[16];
      readHash(body, hash);
      int priority = body->read_8();
      DownloadUse download(access_, hash);
      if (download && priority <= kMaxDownloadPriority) {
        access_.setDownloadPriority(download.get(), priority);
      }
      return true;
    }
    case ControllerOp::Nothing212:
    case ControllerOp::Nothing214:
      return true;
    case ControllerOp::ShareDirs:
      sendSharedDirs();
      return true;
    case ControllerOp::Nothing216:
      body->read_16();
      return true;
    case ControllerOp::DownloadStatusOn:
      downloadStatus_.store(1);
      statusThread_.start();
      return true;
    case ControllerOp::DownloadStatusOff:
      downloadStatus_.store(0);
      if (uploadStatus_.load() == 0) statusThread_.stop();
      return true;
    case ControllerOp::UploadStatusOn:
      uploadStatus_.store(1);
      statusThread_.start();
      return true;
    case ControllerOp::UploadStatusOff:
      uploadStatus_.store(0);
      if (downloadStatus_.load() == 0) statusThread_.stop();
      return true;
    case ControllerOp::SharedFiles:
      sendSharedFiles();
      return true;
    case ControllerOp::Info:
      sendInfo();
      return true;
    case ControllerOp::DownloadRecord: {
      auto record = std::make_unique<FileMeta>();
      bool read = false;
      try {
        read = record->fromNetwork(body);
      } catch (const i4_err&) {
        read = false;
      }
      if (read) ui_->queue().postMessage<MessageCode::StartDownload>(std::move(record));
      return true;
    }
    case ControllerOp::Availability: {
      uint8_t hash[16];
      readHash(body, hash);
      DownloadUse download(access_, hash);
      if (download) sendAvailability(download.get());
      return true;
    }
    case ControllerOp::Stats:
      sendStats();
      return true;
    default:
      return TCPConnection::onPacket(opcode, body);
  }
}

bool QuorvexController::onPacket(uint8_t opcode, i4_file* body) {
  switch (opcode) {
    case ControllerOp::ConnectServer: {
      uint32_t ip = body->read_32();
      int port = body->read_16();
      bool known = false;
      if (ServerPool* pool = ui_->serverPool()) {
        ListLock hold(pool->servers().getList());
        known = ServerList::findServer(&pool->servers(), ip, port) != nullptr;
      }
      std::unique_ptr<ServerAddress> address;
      if (known) address = std::make_unique<ServerAddress>(ip, port);
      // An unknown server: connect to any.
      ui_->queue().postMessage<MessageCode::ConnectServer>(std::move(address));
      return true;
    }
    case ControllerOp::DisconnectServer:
      ui_->queue().postMessage<MessageCode::DisconnectServer>();
      return true;
    case ControllerOp::ServerList: {
      ServerPool* pool = ui_->serverPool();
      ServerList none;
      sendPacket(makeRecordListPacket(ControllerOp::ServerListReply,
                                      pool != nullptr ? &pool->servers() : &none)
                     .release());
      return true;
    }
    case ControllerOp::RemoveServer:
    case ControllerOp::AddServer: {
      uint32_t ip = body->read_32();
      int port = body->read_16();
      ServerPool* pool = ui_->serverPool();
      if (pool == nullptr) return true;
      if (opcode == ControllerOp::RemoveServer) {
        pool->removeServer(ip, port);
      } else {
        pool->addServer(ip, port, ServerOrigin::User);
      }
      return true;
    }
    case ControllerOp::ServerPriority: {
      uint32_t ip = body->read_32();
      int port = body->read_16();
      int priority = static_cast<int8_t>(body->read_8());
      ServerPool* pool = ui_->serverPool();
      if (pool != nullptr && isServerPriority(priority)) {
        pool->setServerPriority(ip, port, priority);
      }
      return true;
    }
    default:
      return GUIController::onPacket(opcode, body);
  }
}

void GUIController::sendText(const char* text) {
  sendPacket(makeTextPacket(ControllerOp::Text, text).release());
}

void GUIController::sendSharedDirs() {
  sendPacket(makeShareDirsPacket(access_.shareDirectories()).release());
}

void GUIController::sendSharedFiles() {
  FileList files;
  access_.copySharedFiles(&files);
  sendPacket(makeRecordListPacket(ControllerOp::SharedFilesReply, &files).release());
  files.clear();
}

void GUIController::sendAvailability(Download* download) {
  uint8_t hash[16];
  access_.downloadHash(download, hash);
  sendPacket(makeAvailabilityPacket(hash, access_.progressRanges(download)).release());
}

void GUIController::sendStats() {
  sendPacket(makeStatsPacket(access_.diskFigures(), ui_->controllerOptions().store().getOwnID(),
                             ui_->connectionCount())
                 .release());
}

void GUIController::sendServerConnected(const char* name) {
  sendPacket(makeTextPacket(ControllerOp::ServerConnected, name).release());
}

void GUIController::sendDownloadAdded(Download* download) {
  uint8_t priority = 1;
  if (std::unique_ptr<FileMeta> record = access_.downloadRecord(download, &priority)) {
    sendPacket(makeDownloadAddedPacket(record.get(), priority).release());
  }
}

void GUIController::sendUploadAdded(Upload* upload) {
  std::string name;
  UserMeta user;
  if (access_.uploadEntry(upload, &name, &user)) {
    sendPacket(makeUploadAddedPacket(name, &user).release());
  }
}

void GUIController::sendStatusLists() {
  if (uploadStatus_.load() != 0) {
    std::vector<float> rates;
    if (LLsafe* uploads = ui_->getUploads()) {
      ListLock hold(uploads);
      for (Upload* upload : ListView<Upload>(uploads)) rates.push_back(access_.uploadRate(upload));
    }
    sendPacket(makeUploadStatusPacket(rates).release());
  }
  if (downloadStatus_.load() != 0) {
    std::vector<DownloadStatusRow> rows;
    if (LLsafe* downloads = ui_->getDownloads()) {
      ListLock hold(downloads);
      for (Download* download : ListView<Download>(downloads)) {
        rows.push_back(access_.downloadStatus(download));
      }
    }
    sendPacket(makeDownloadStatusPacket(rows).release());
  }
}

void GUIController::sendInfo() {
  CoreOptions& options = ui_->controllerOptions().store();
  ClientInfo info;
  info.maxDownload = options.getMaxDownload();
  info.maxUpload = options.getMaxUpload();
  info.transfers = access_.settings();
  info.maxCon = options.getMaxCon();
  i4_string user = options.getUserName();
  info.userName = user.c_str() != nullptr ? user.c_str() : "";
  info.adminDoorPort = ui_->controllerOptions().getAdminDoorPort();
  info.buildDate = encodeBuildDate(kBuildDate);
  info.lineDown = options.getLineDown();
  info.processId = static_cast<uint32_t>(getpid());
  sendPacket(makeInfoPacket(info).release());
}

void GUIController::sendInitialLists() {
  if (LLsafe* downloads = ui_->getDownloads()) {
    ListLock hold(downloads);
    for (Download* download : ListView<Download>(downloads)) sendDownloadAdded(download);
  }
  if (LLsafe* uploads = ui_->getUploads()) {
    ListLock hold(uploads);
    for (Upload* upload : ListView<Upload>(uploads)) sendUploadAdded(upload);
  }
}
