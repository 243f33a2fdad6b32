/*
 * A remote controller's connection, which works in two phases. Before login it reads only small
 * frames, and it is rationed by the UI's pending-login turns and its login guard. It is ended once
 * its counted waiting time reaches the login timeout. Once `onFirstPacket` accepts the stored name
 * and password, it attaches to the UI, raises its frame limit and sends every current download and
 * upload. `onPacket` then either acts at once through `access_`, or posts messages to the UI queue
 * for the core to carry out. `QuorvexController` handles the server requests and hands every other
 * opcode down to `GUIController`. A status thread sends upload and download status lists while
 * either list is switched on.
 */
#include "controller/GUIController.h"

#include <unistd.h>

#include <atomic>
#include <vector>

#include "controller/ControllerMessages.h"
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

// The build date text of this program, "Mmm dd yyyy".
constexpr const char* kBuildDate = __DATE__;

// The priorities a download takes from request 211: low, normal, high.
constexpr int kMaxDownloadPriority = 2;

// `onServerPriority` accepts only these three values and ignores any other.
bool isServerPriority(int priority) {
  return priority == 0 || priority == 2 || priority == -2;
}

// Decodes the request, then hands it to the owner's handler.
template <class Request, class Owner>
bool handle(Owner* owner, void (Owner::*act)(Request&), uint8_t opcode, i4_file* body) {
  // A default-made request is filled from the body. The function returns true however the decode
  // went, so the dispatcher counts the opcode as handled.
  Request request;
  decodeControllerRequest(opcode, body, &request);
  (owner->*act)(request);
  return true;
}

}  // namespace

GUIController::GUIController(i4_socket* socket, QuorvexTCPUI* ui)
    : TCPConnection(socket), ui_(ui), access_(ui->transferAccess()), search_(makeRef<Search>()) {
  // Each interval of the status thread calls `sendStatusLists`; `switchStatus` starts and stops
  // the thread.
  statusThread_.setSender([this] { sendStatusLists(); });
  statusThread_.setInterval(kStatusIntervalMs);
  // Until login, frames are held to `kMaxLoginFrame`; `onFirstPacket` raises the limit to
  // `kMaxFrameLength`.
  readPacket_.setMaxLength(kMaxLoginFrame);
  // Small frames only until it logs in, and a user's own link after: peers filling the frame
  // budget must not cut it.
  keepOutOfFrameBudget();
  setSendQueueCap(kMaxQueuedBytes);
  // Known by its remote address, which bounds its waiting logins and failed attempts.
  std::unique_ptr<i4_address> remote(socket != nullptr ? socket->peer_address() : nullptr);
  ip_ = addressToIP(remote.get());
  ipToString(ip_, ipText_);
  // Every connection starts as a pending login; `leavePending` takes it out once.
  ui_->addPendingLogin(&link_);
}

// The status thread is stopped here so its sender no longer calls `sendStatusLists` on this
// object.
GUIController::~GUIController() {
  ui_->detach(&link_);
  leavePending();
  statusThread_.stop();
}

// `pending_` makes the removal happen once, whether a login or the destructor comes first.
void GUIController::leavePending() {
  if (!pending_) return;
  pending_ = false;
  ui_->removePendingLogin(&link_);
}

// `waitedMs_` grows only while not logged in and while the door is not busy. Ten ticks of 100 ms,
// with the door busy for four of them, add 600.
void GUIController::tick(int elapsedMs) {
  TCPConnection::tick(elapsedMs);
  // While the door has no check to spare, the login waits for the door, not for its sender.
  if (!loggedIn_.load() && elapsedMs > 0 && !ui_->loginGuard().doorIsBusy()) waitedMs_ += elapsedMs;
}

int GUIController::wantedEvents() const {
  int events = TCPConnection::wantedEvents();
  // Taking away read interest leaves the login's bytes in the socket until the UI grants its turn.
  // A closing connection keeps the interest.
  if (!loggedIn_.load() && !isClosing() && !ui_->mayReadLogin(&link_)) events &= ~kReadyRead;
  return events;
}

bool GUIController::doTask() {
  // A login that is still waiting at `kLoginTimeoutMs` ends the connection and does no work.
  if (!loggedIn_.load() && waitedMs_ >= kLoginTimeoutMs) {
    end();
    return false;
  }
  // A login from an address that failed recently stays unread until its delay has passed, and
  // while the door is short of checks the waiting logins are read in turn.
  const bool waiting = !loggedIn_.load() && !isClosing();
  if (waiting && !ui_->mayReadLogin(&link_)) return false;
  // The shared budgets are lifted to unlimited for this one pass and restored after it. This
  // connection therefore neither draws on them nor is cut by them.
  int savedReceive = receiveBudget;
  int savedSend = sendBudget;
  receiveBudget = kUnlimitedBudget;
  sendBudget = kUnlimitedBudget;
  bool worked = TCPConnection::doTask();
  // Any byte received in this pass marks the link as heard.
  if (bytesReceived_ > 0) link_.markHeard();
  // A pass that ends still not logged in uses up this login's turn, so the next waiting login gets
  // read.
  if (waiting && !loggedIn_.load()) ui_->loginTurnTaken(&link_);
  receiveBudget = savedReceive;
  sendBudget = savedSend;
  // The counters are zeroed after each pass, so the check of `bytesReceived_` sees only the bytes
  // of the following pass.
  bytesSent_ = 0;
  bytesReceived_ = 0;
  return worked;
}

// A body shorter than the request's fixed fields is logged and refused.
bool GUIController::packetFits(uint8_t opcode, i4_file* body) {
  if (controllerRequestFits(opcode, body)) return true;
  getUIGateway()->debug("Controller request %d shorter than its fixed fields\n", opcode);
  return false;
}

// The first packet must be a login; any other opcode returns false.
bool GUIController::onFirstPacket(uint8_t opcode, i4_file* body) {
  if (opcode != ControllerOp::Login) return false;
  LoginRequest login;
  decodeControllerRequest(opcode, body, &login);
  const i4_string& name = login.name;
  const i4_string& pass = login.password;
  std::string adminName;
  std::string adminPass;
  // Both texts come under one lock, so a `setCredentials` running at the same moment cannot pair
  // an old name with a new password.
  ui_->controllerOptions().getCredentials(&adminName, &adminPass);
  // Compared as zero-terminated texts, both of them every time.
  std::string givenName = name.c_str() != nullptr ? name.c_str() : "";
  std::string givenPass = pass.c_str() != nullptr ? pass.c_str() : "";
  bool nameMatches = sameSecret(givenName, adminName);
  bool passMatches = sameSecret(givenPass, adminPass);
  // Without a stored name nobody may control the client.
  if (adminName.empty() || !(nameMatches & passMatches)) {
    // Each wrong pair, or an empty stored name, is counted against this address by the login
    // guard.
    ui_->loginGuard().failed(ip_);
    return false;
  }
  // The address is recorded as succeeded before `attach`, so a login that `attach` refuses still
  // counts as succeeded for it.
  ui_->loginSucceeded(ip_);
  if (!ui_->attach(&link_)) {
    getUIGateway()->message("Another Control attempt");
    return false;
  }
  // `loggedIn_` is set before leaving the pending logins, and the frame limit is raised before the
  // initial lists are sent.
  loggedIn_.store(true);
  leavePending();
  readPacket_.setMaxLength(kMaxFrameLength);
  sendInitialLists();
  return true;
}

// The status thread is stopped before the client is, so no status list is built while the client
// stops.
void GUIController::stopClient() {
  statusThread_.stop();
  ui_->stopClient();
}

// Opcodes 212 and 214 are accepted and ignored. Opcode 216 is decoded and then ignored. Any opcode
// not listed goes to `TCPConnection`.
bool GUIController::onPacket(uint8_t opcode, i4_file* body) {
  switch (opcode) {
    case ControllerOp::Stop:
      stopClient();
      return true;
    case ControllerOp::Command:
      return handle(this, &GUIController::onCommand, opcode, body);
    case ControllerOp::Search:
    case ControllerOp::SearchUsers:
      onSearch(opcode, body);
      return true;
    case ControllerOp::SearchNextServer:
      // Posts the same shared `search_`, so the search uses the newest expression decoded into it.
      ui_->queue().postMessage<MessageCode::SearchNextServer>(search_);
      return true;
    case ControllerOp::SearchUsersNextServer:
      ui_->queue().postMessage<MessageCode::SearchUsersNextServer>(search_);
      return true;
    case ControllerOp::MoreResults:
      ui_->queue().postMessage<MessageCode::MoreResults>();
      return true;
    case ControllerOp::DownloadResult:
      return handle(this, &GUIController::onDownloadResult, opcode, body);
    case ControllerOp::PauseDownload:
    case ControllerOp::ResumeDownload:
    case ControllerOp::CancelDownload:
      return handle(this, &GUIController::onDownloadAction, opcode, body);
    case ControllerOp::DownloadPriority:
      return handle(this, &GUIController::onDownloadPriority, opcode, body);
    case ControllerOp::Nothing212:
    case ControllerOp::Nothing214:
      return true;
    case ControllerOp::ShareDirs:
      sendSharedDirs();
      return true;
    case ControllerOp::Nothing216:
      return handle(this, &GUIController::onNothing216, opcode, body);
    case ControllerOp::DownloadStatusOn:
    case ControllerOp::DownloadStatusOff:
    case ControllerOp::UploadStatusOn:
    case ControllerOp::UploadStatusOff:
      switchStatus(opcode);
      return true;
    case ControllerOp::SharedFiles:
      sendSharedFiles();
      return true;
    case ControllerOp::Info:
      sendInfo();
      return true;
    case ControllerOp::DownloadRecord:
      return handle(this, &GUIController::onDownloadRecord, opcode, body);
    case ControllerOp::Availability:
      return handle(this, &GUIController::onAvailability, opcode, body);
    case ControllerOp::Stats:
      sendStats();
      return true;
    default:
      return TCPConnection::onPacket(opcode, body);
  }
}

void GUIController::onCommand(CommandRequest& request) {
  const char* text = request.line.c_str() != nullptr ? request.line.c_str() : "";
  // The console's quit asks on standard input, which the task thread must never wait for: from
  // the controller it is the stop request.
  std::vector<std::string> words = splitCommandLine(text);
  if (!words.empty() && words[0] == "q") {
    stopClient();
    return;
  }
  // Every other command line is posted as a copy of its text, for the queue to run.
  ui_->queue().postMessage<MessageCode::RunCommand>(std::string(text));
}

void GUIController::onSearch(uint8_t opcode, i4_file* body) {
  // Read straight into the connection's one search before it is known to be readable: queued
  // messages share it and carry the newest expression. An unreadable one is not searched for.
  if (!decodeSearchRequest(body, search_.get())) return;
  if (opcode == ControllerOp::Search) {
    ui_->queue().postMessage<MessageCode::SearchServer>(search_);
  } else {
    ui_->queue().postMessage<MessageCode::SearchUsers>(search_);
  }
}

void GUIController::onDownloadResult(HashRequest& request) {
  // Only a copy that was found is posted, and it is moved into the message.
  if (std::unique_ptr<FileMeta> copy = ui_->copySearchResult(request.hash)) {
    ui_->queue().postMessage<MessageCode::StartDownload>(std::move(copy));
  }
}

void GUIController::onDownloadAction(HashRequest& request) {
  // An empty `DownloadUse` ends the request; otherwise it holds the download for the rest of the
  // call.
  DownloadUse download(access_, request.hash);
  if (!download) return;
  if (request.opcode == ControllerOp::PauseDownload) access_.pauseDownload(download.get());
  if (request.opcode == ControllerOp::ResumeDownload) access_.resumeDownload(download.get());
  if (request.opcode == ControllerOp::CancelDownload) access_.cancelDownload(download.get());
}

void GUIController::onDownloadPriority(DownloadPriorityRequest& request) {
  DownloadUse download(access_, request.hash);
  // A priority above 2 is ignored.
  if (download && request.priority <= kMaxDownloadPriority) {
    access_.setDownloadPriority(download.get(), request.priority);
  }
}

void GUIController::onNothing216(CountRequest&) {}

// The thread runs while either flag is 1. With both lists on, switching downloads off leaves it
// running for uploads.
void GUIController::switchStatus(uint8_t opcode) {
  switch (opcode) {
    case ControllerOp::DownloadStatusOn:
      downloadStatus_.store(1);
      statusThread_.start();
      break;
    case ControllerOp::DownloadStatusOff:
      downloadStatus_.store(0);
      if (uploadStatus_.load() == 0) statusThread_.stop();
      break;
    case ControllerOp::UploadStatusOn:
      uploadStatus_.store(1);
      statusThread_.start();
      break;
    case ControllerOp::UploadStatusOff:
      uploadStatus_.store(0);
      if (downloadStatus_.load() == 0) statusThread_.stop();
      break;
    default:
      break;
  }
}

// An empty record posts nothing; a filled one is moved into the message.
void GUIController::onDownloadRecord(DownloadRecordRequest& request) {
  if (request.record)
    ui_->queue().postMessage<MessageCode::StartDownload>(std::move(request.record));
}

void GUIController::onAvailability(HashRequest& request) {
  DownloadUse download(access_, request.hash);
  if (download) sendAvailability(download.get());
}

bool QuorvexController::onPacket(uint8_t opcode, i4_file* body) {
  switch (opcode) {
    case ControllerOp::ConnectServer:
      return handle(this, &QuorvexController::onConnectServer, opcode, body);
    case ControllerOp::DisconnectServer:
      ui_->queue().postMessage<MessageCode::DisconnectServer>();
      return true;
    case ControllerOp::ServerList:
      sendServerList();
      return true;
    case ControllerOp::RemoveServer:
    case ControllerOp::AddServer:
      return handle(this, &QuorvexController::onServerEntry, opcode, body);
    case ControllerOp::ServerPriority:
      return handle(this, &QuorvexController::onServerPriority, opcode, body);
    default:
      return GUIController::onPacket(opcode, body);
  }
}

void QuorvexController::onConnectServer(ServerAddressRequest& request) {
  bool known = false;
  if (ServerPool* pool = ui_->serverPool()) {
    // The lock is held only around the lookup in the pool's list.
    ListLock hold(pool->servers().getList());
    known = ServerList::findServer(&pool->servers(), request.ip, request.port) != nullptr;
  }
  std::unique_ptr<ServerAddress> address;
  if (known) address = std::make_unique<ServerAddress>(request.ip, request.port);
  // An unknown server: connect to any.
  ui_->queue().postMessage<MessageCode::ConnectServer>(std::move(address));
}

void QuorvexController::sendServerList() {
  ServerPool* pool = ui_->serverPool();
  // Without a pool an empty local list is sent, so the controller still gets a reply with no
  // entries.
  ServerList none;
  sendPacket(makeRecordListPacket(ControllerOp::ServerListReply,
                                  pool != nullptr ? &pool->servers() : &none));
}

void QuorvexController::onServerEntry(ServerAddressRequest& request) {
  ServerPool* pool = ui_->serverPool();
  if (pool == nullptr) return;
  if (request.opcode == ControllerOp::RemoveServer) {
    pool->removeServer(request.ip, request.port);
  } else {
    // A server added from the controller is marked with the origin `User`.
    pool->addServer(request.ip, request.port, ServerOrigin::User);
  }
}

void QuorvexController::onServerPriority(ServerPriorityRequest& request) {
  ServerPool* pool = ui_->serverPool();
  if (pool != nullptr && isServerPriority(request.priority)) {
    pool->setServerPriority(request.ip, request.port, request.priority);
  }
}

void GUIController::sendText(const char* text) {
  sendPacket(makeTextPacket(ControllerOp::Text, text));
}

void GUIController::sendSharedDirs() {
  sendPacket(makeShareDirsPacket(access_.shareDirectories()));
}

void GUIController::sendSharedFiles() {
  FileList files;
  access_.copySharedFiles(&files);
  sendPacket(makeRecordListPacket(ControllerOp::SharedFilesReply, &files));
  files.clear();
}

// The hash is copied into a local 16-byte buffer, the size `makeAvailabilityPacket` reads.
void GUIController::sendAvailability(Download* download) {
  uint8_t hash[16];
  access_.downloadHash(download, hash);
  sendPacket(makeAvailabilityPacket(hash, access_.progressRanges(download)));
}

void GUIController::sendStats() {
  sendPacket(makeStatsPacket(access_.diskFigures(), ui_->controllerOptions().store().getOwnID(),
                             ui_->connectionCount()));
}

void GUIController::sendServerConnected(const char* name) {
  sendPacket(makeTextPacket(ControllerOp::ServerConnected, name));
}

void GUIController::sendDownloadAdded(Download* download) {
  // The priority starts at 1; `downloadRecord` may set it through the pointer. No record, no
  // packet.
  uint8_t priority = 1;
  if (std::unique_ptr<FileMeta> record = access_.downloadRecord(download, &priority)) {
    sendPacket(makeDownloadAddedPacket(record.get(), priority));
  }
}

void GUIController::sendUploadAdded(Upload* upload) {
  std::string name;
  UserMeta user;
  if (access_.uploadEntry(upload, &name, &user)) {
    sendPacket(makeUploadAddedPacket(name, &user));
  }
}

// Runs on the status thread. Each list is copied under its lock and sent after the lock is
// released, uploads before downloads. A row's index is its place in the list at that moment.
void GUIController::sendStatusLists() {
  if (uploadStatus_.load() != 0) {
    std::vector<float> rates;
    if (LLsafe* uploads = ui_->getUploads()) {
      ListLock hold(uploads);
      for (Upload* upload : ListView<Upload>(uploads)) rates.push_back(access_.uploadRate(upload));
    }
    sendPacket(makeUploadStatusPacket(rates));
  }
  if (downloadStatus_.load() != 0) {
    std::vector<DownloadStatusRow> rows;
    if (LLsafe* downloads = ui_->getDownloads()) {
      ListLock hold(downloads);
      for (Download* download : ListView<Download>(downloads)) {
        rows.push_back(access_.downloadStatus(download));
      }
    }
    sendPacket(makeDownloadStatusPacket(rows));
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
  // `__DATE__` is encoded on each request into the packed form the reply carries.
  info.buildDate = encodeBuildDate(kBuildDate);
  info.lineDown = options.getLineDown();
  info.processId = static_cast<uint32_t>(getpid());
  sendPacket(makeInfoPacket(info));
}

// After login, one 188 packet goes out per download and one 190 per upload. Each is built while
// that list's lock is held.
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
