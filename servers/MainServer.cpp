#include "servers/MainServer.h"

#include <algorithm>
#include <memory>

#include "core/CoreOptions.h"
#include "core/FileList.h"
#include "core/Search.h"
#include "core/StringTable.h"
#include "core/TransferHooks.h"
#include "core/UserList.h"
#include "core/UserMeta.h"
#include "foundation/MetaTag.h"
#include "foundation/Packet.h"
#include "foundation/TaskThread.h"
#include "servers/ServerLinkHost.h"
#include "servers/ServerPoolHost.h"
#include "servers/ServerText.h"
#include "servers/ServerUI.h"

namespace {

// The own user record as the login sends it: a copy whose Version tag is the wire version, so the
// stored record never changes.
std::unique_ptr<UserMeta> loginIdentity(CoreOptions& options) {
  Packet scratch(0);
  if (!options.writeIdentity(scratch.file())) return nullptr;
  uint32_t length = static_cast<uint32_t>(scratch.file()->tell());
  i4_ram_file_class in(scratch.file()->get_data(), length, 0);
  auto identity = std::make_unique<UserMeta>();
  if (!identity->fromNetwork(&in)) return nullptr;
  int version = kLoginVersion;
  identity->setTagById(TagId::Version, &version);
  return identity;
}

}  // namespace

MainServer::MainServer(ServerLinkHost& host, const ServerMeta* record)
    : TCPConnection(record->ip, record->port, kPacketProtocol),
      host_(host),
      owner_(host.owner()),
      options_(owner_.linkOptions()) {
  server_.copyFrom(record);
  // The one server link, which peers filling the frame budget must not cut.
  keepOutOfFrameBudget();
}

MainServer::~MainServer() {
  host_.linkEnded(this, loggedIn_.load());
}

const char* MainServer::describe(i4_string& text) {
  (void)text;
  return "MainServer";
}

void MainServer::onConnected() {
  assertTaskThread();
  // Given up while the connect ran: it closes in its next slice without a word to the server.
  if (isClosing()) return;
  getUIGateway()->message("%s", uiText(TextId::PlacedOnQueue).c_str());
  auto packet = std::make_unique<TCPPacket>(1, kPacketProtocol);
  packet->file()->write_8(ServerOp::Login);
  std::unique_ptr<UserMeta> identity = loginIdentity(options_);
  if (identity != nullptr) identity->toNetwork(packet->file());
  packet->finish();
  sendPacket(std::move(packet));
  loginSent_ = true;
  host_.linkLoginSent(this);
}

void MainServer::tick(int elapsedMs) {
  TCPConnection::tick(elapsedMs);
  if (isClosing() || hasEnded()) return;
  int ms = std::max(elapsedMs, 0);
  TCPReadPacket& frame = getReadPacket();
  bool frameBegun = frame.getHeaderBytesRead() > 0;
  int64_t frameBytes = frame.getHeaderBytesRead() + int64_t{frame.getBodyBytesRead()};
  // The frame under way began after the last tick when one was taken since.
  if (!frameBegun || framesTaken_ != framesAtTick_) {
    frameWaitMs_ = 0;
    frameBytesAtStart_ = 0;
  }
  framesAtTick_ = framesTaken_;
  // Time in which the client's own download limit held the reading back does not count.
  if (frameBegun && !readHeldBack()) {
    frameWaitMs_ += std::min(ms, kFrameTimeLimitMs - frameWaitMs_);
    if (frameBytes - frameBytesAtStart_ >= kFrameFloorBytes) {
      frameWaitMs_ = 0;
      frameBytesAtStart_ = frameBytes;
    } else if (frameWaitMs_ >= kFrameTimeLimitMs) {
      getUIGateway()->debug("Frame from the server gained %d bytes in %d ms\n",
                            static_cast<int>(frameBytes - frameBytesAtStart_), frameWaitMs_);
      disconnect();
      return;
    }
  }
  sinceCallbackMs_ += std::min(ms, kCallbackPaceMs - sinceCallbackMs_);
  callWaiting();
  if (!loginSent_ || loggedIn_.load()) return;
  loginWaitMs_ += std::clamp(elapsedMs, 0, kLoginTimeLimitMs - loginWaitMs_);
  // Its end before a client ID reports the failed attempt (linkEnded).
  if (loginWaitMs_ >= kLoginTimeLimitMs) disconnect();
}

void MainServer::sendOpcode(uint8_t opcode) {
  auto packet = std::make_unique<TCPPacket>(1, kPacketProtocol);
  packet->file()->write_8(opcode);
  sendPacket(std::move(packet));
}

void MainServer::sendOfferFiles(FileList* list) {
  getUIGateway()->debug("Publishing\n");
  auto packet = std::make_unique<TCPPacket>(1, kPacketProtocol);
  packet->file()->write_8(ServerOp::OfferFiles);
  if (list != nullptr) {
    list->toNetwork(packet->file());
  } else {
    packet->file()->write_32(0);
  }
  packet->finish();
  sendPacket(std::move(packet));
}

void MainServer::sendSearchAs(uint8_t opcode, Search* search) {
  // An empty expression is no request: the server would read an empty body.
  if (search == nullptr || search->networkSize() <= 0) return;
  auto packet = std::make_unique<TCPPacket>(1 + search->networkSize(), kPacketProtocol);
  packet->file()->write_8(opcode);
  if (!search->toNetwork(packet->file())) return;
  sendPacket(std::move(packet));
}

void MainServer::sendSearch(Search* search) {
  sendSearchAs(ServerOp::Search, search);
}

void MainServer::sendSearchAlt(Search* search) {
  sendSearchAs(ServerOp::SearchUsers, search);
}

void MainServer::sendGetSources(const uint8_t* hash) {
  auto packet = std::make_unique<TCPPacket>(1 + 16, kPacketProtocol);
  packet->file()->write_8(ServerOp::GetSources);
  packet->file()->write(hash, 16);
  sendPacket(std::move(packet));
}

void MainServer::sendCallbackRequest(uint32_t clientId) {
  auto packet = std::make_unique<TCPPacket>(1 + 4, kPacketProtocol);
  packet->file()->write_8(ServerOp::CallbackRequest);
  packet->file()->write_32(clientId);
  sendPacket(std::move(packet));
}

void MainServer::sendMoreResults() {
  sendOpcode(ServerOp::MoreResults);
}

bool MainServer::onPacket(uint8_t opcode, i4_file* body) {
  assertTaskThread();
  ++framesTaken_;
  if (!serverMessageFits(opcode, body)) {
    getUIGateway()->debug("Server message 0x%02X shorter than its fixed fields\n", opcode);
    return false;
  }
  switch (opcode) {
    case ServerOp::OutOfDate:
      getUIGateway()->message("Either your client or the server is out of date.");
      return true;
    case ServerOp::ServerList:
      return handle<ServerListMessage>(body);
    case ServerOp::SearchResults:
      return handle<SearchResultsMessage>(body);
    case ServerOp::Status:
      return handle<StatusMessage>(body);
    case ServerOp::CallbackRequested:
      return handle<CallbackRequestedMessage>(body);
    case ServerOp::CallbackFailed:
      return handle<CallbackFailedMessage>(body);
    case ServerOp::Message:
      return handle<ServerTextMessage>(body);
    case ServerOp::Reserved3E:
      return handle<Reserved3EMessage>(body);
    case ServerOp::Reserved3F:
      return handle<Reserved3FMessage>(body);
    case ServerOp::IdChange:
      return handle<IdChangeMessage>(body);
    case ServerOp::ServerIdent:
      return handle<ServerIdentMessage>(body);
    case ServerOp::FoundSources:
      return onFoundSources(body);
    case ServerOp::UserResults:
      return handle<UserResultsMessage>(body);
    default:
      return TCPConnection::onPacket(opcode, body);
  }
}

template <class Message>
bool MainServer::handle(i4_file* body) {
  Message message;
  if (!decodeServerMessage(body, &message)) return false;
  on(message);
  return true;
}

void MainServer::on(ServerListMessage& message) {
  host_.serversLearned(message.addresses);
}

void MainServer::on(SearchResultsMessage& message) {
  owner_.searchResults(message.list.release(), message.more);
}

void MainServer::on(StatusMessage& message) {
  owner_.serverStatus(static_cast<int>(message.users), static_cast<int>(message.files));
}

void MainServer::on(CallbackFailedMessage& message) {
  owner_.transferHooks().downloadCallbackFailed(getIP(), message.clientId);
  owner_.transferHooks().uploadCallbackFailed(getIP(), message.clientId);
}

void MainServer::on(ServerTextMessage& message) {
  serverNotice("%s", message.text.c_str() != nullptr ? message.text.c_str() : "");
}

void MainServer::on(Reserved3EMessage&) {}

void MainServer::on(Reserved3FMessage&) {}

void MainServer::on(UserResultsMessage& message) {
  owner_.userResults(message.list.release());
}

void MainServer::on(IdChangeMessage& message) {
  uint32_t clientId = message.clientId;
  bool first = !loggedIn_.load();
  // The same ID again tells nothing new: no line, no answer.
  if (!first && clientId == clientId_) return;
  clientId_ = clientId;
  options_.setOwnID(clientId);
  owner_.linkGotClientId(getIP(), getPort());
  shownName_ = displayName();
  ServerUI* ui = getServerUI();
  if (ui != nullptr) ui->serverConnected(shownName_.c_str());
  // The server list and the files are asked for and offered once a link: a new ID changes
  // neither.
  if (first) {
    // Queued before the publish is asked for: the server gateway's thread may queue the offer at
    // once, and the server list request goes first.
    sendOpcode(ServerOp::GetServerList);
    host_.publishShared();
  }
  owner_.transferHooks().broadcastClientId(clientId, getIP());
  if (!first) return;
  loggedIn_.store(true);
  host_.linkLoggedIn();
}

void MainServer::on(ServerIdentMessage& message) {
  // Replacing same-named tags, so a renamed server shows its new name and the stored record does
  // not grow with every login.
  server_.takeServerTags(message.record);
  server_.ip = getIP();
  server_.port = getPort();
  host_.serverIdentified(&server_);
  // A name shown already is no news: a server repeating its identification adds no line.
  std::string shown = displayName();
  if (shown == shownName_) return;
  shownName_ = shown;
  ServerUI* ui = getServerUI();
  if (ui != nullptr) ui->serverConnected(shownName_.c_str());
}

void MainServer::on(CallbackRequestedMessage& message) {
  // Before its client ID the server has not taken the client, so it relays no one's request.
  if (!loggedIn_.load() || !isHighId(message.ip)) return;
  auto port = static_cast<uint16_t>(message.port);
  for (const Caller& waiting : waitingCallers_) {
    if (waiting.ip == message.ip && waiting.port == port) return;
  }
  if (waitingCallers_.size() >= kMaxWaitingCallbacks) return;
  waitingCallers_.push_back(Caller{message.ip, port});
  callWaiting();
}

void MainServer::callWaiting() {
  while (!waitingCallers_.empty() && sinceCallbackMs_ >= kCallbackPaceMs) {
    Caller caller = waitingCallers_.front();
    waitingCallers_.pop_front();
    UserMeta user;
    user.clientId = caller.ip;
    user.port = caller.port;
    // A request the transfers did nothing for (its user is being dialled already, or cannot be
    // reached now) costs no turn.
    if (owner_.transferHooks().connectToCaller(user)) sinceCallbackMs_ = 0;
  }
}

std::string MainServer::displayName() const {
  i4_string text;
  const char* name = server_.displayName(text);
  return name != nullptr ? name : "";
}

bool MainServer::onFoundSources(i4_file* body) {
  FoundSourcesHead head;
  decodeServerMessage(body, &head);
  // Looked up before the entries are read: for a hash no download has they stay unread, and a bad
  // tail there keeps the link.
  std::unique_ptr<SourceTarget> download = owner_.transferHooks().findDownload(head.hash);
  if (download == nullptr) return true;
  std::vector<SourceEntry> entries;
  if (!decodeSourceEntries(body, &entries)) return false;
  UserMeta user;
  user.serverIp = getIP();
  user.serverPort = static_cast<uint16_t>(getPort());
  for (const SourceEntry& entry : entries) {
    user.clientId = entry.clientId;
    user.port = entry.port;
    download->addSource(user);
  }
  return true;
}
