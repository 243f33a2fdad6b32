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
#include "foundation/DecodeBudget.h"
#include "foundation/MetaTag.h"
#include "foundation/Packet.h"
#include "foundation/TaskThread.h"
#include "servers/ServerLinkHost.h"
#include "servers/ServerText.h"
#include "servers/ServerUI.h"
#include "v4oru/error/error.h"

namespace {

// Clears a received record list (deleting its records) when the handler leaves without handing
// the list on.
struct ClearListOnExit {
  MetaList* list;
  ~ClearListOnExit() {
    if (list != nullptr) list->clear();
  }
};

// String-table entry shown when the connection is up and the login goes out.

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

i4_string readServerText(i4_file* body, int max) {
  return i4_string::read_max(static_cast<uint16_t>(max), body);
}

MainServer::MainServer(ServerLinkHost& host, const ServerMeta* record)
    : TCPConnection(record->ip, record->port, kPacketProtocol),
      host_(host),
      options_(host.linkOptions()) {
  server_.copyFrom(record);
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
  sendPacket(packet.release());
  loginSent_ = true;
  host_.linkLoginSent(this);
}

void MainServer::tick(int elapsedMs) {
  TCPConnection::tick(elapsedMs);
  if (!loginSent_ || loggedIn_.load() || isClosing()) return;
  loginWaitMs_ += std::clamp(elapsedMs, 0, kLoginTimeLimitMs - loginWaitMs_);
  // Its end before a client ID reports the failed attempt (linkEnded).
  if (loginWaitMs_ >= kLoginTimeLimitMs) disconnect();
}

void MainServer::sendOpcode(uint8_t opcode) {
  auto* packet = new TCPPacket(1, kPacketProtocol);
  packet->file()->write_8(opcode);
  sendPacket(packet);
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
  sendPacket(packet.release());
}

void MainServer::sendSearchAs(uint8_t opcode, Search* search) {
  // An empty expression is no request: the server would read an empty body.
  if (search == nullptr || search->networkSize() <= 0) return;
  auto packet = std::make_unique<TCPPacket>(1 + search->networkSize(), kPacketProtocol);
  packet->file()->write_8(opcode);
  if (!search->toNetwork(packet->file())) return;
  sendPacket(packet.release());
}

void MainServer::sendSearch(Search* search) {
  sendSearchAs(ServerOp::Search, search);
}

void MainServer::sendSearchAlt(Search* search) {
  sendSearchAs(ServerOp::SearchUsers, search);
}

void MainServer::sendGetSources(const uint8_t* hash) {
  auto* packet = new TCPPacket(1 + 16, kPacketProtocol);
  packet->file()->write_8(ServerOp::GetSources);
  packet->file()->write(hash, 16);
  sendPacket(packet);
}

void MainServer::sendCallbackRequest(uint32_t clientId) {
  auto* packet = new TCPPacket(1 + 4, kPacketProtocol);
  packet->file()->write_8(ServerOp::CallbackRequest);
  packet->file()->write_32(clientId);
  sendPacket(packet);
}

void MainServer::sendMoreResults() {
  sendOpcode(ServerOp::MoreResults);
}

bool MainServer::onPacket(uint8_t opcode, i4_file* body) {
  assertTaskThread();
  switch (opcode) {
    case ServerOp::OutOfDate:
      getUIGateway()->message("Either your client or the server is out of date.");
      return true;
    case ServerOp::ServerList: {
      uint8_t n = body->read_8();
      // A list cut short adds no server: the server sent bad bytes and loses the link.
      if (!countFits(body, n, kAddressBytes)) return false;
      std::vector<ServerAddress> addresses;
      addresses.reserve(n);
      for (int i = 0; i < n; ++i) {
        uint32_t ip = body->read_32();
        int port = body->read_16();
        addresses.emplace_back(ip, port);
      }
      host_.serversLearned(addresses);
      return true;
    }
    case ServerOp::SearchResults: {
      auto list = std::make_unique<FileList>();
      // A list does not free its records on destruction: clear it on every way out that keeps
      // it, the short read of the trailing byte included.
      ClearListOnExit guard{list.get()};
      if (!list->fromNetwork(body)) return false;
      bool more = body->read_8() != 0;
      guard.list = nullptr;
      host_.searchResults(list.release(), more);
      return true;
    }
    case ServerOp::Status: {
      uint32_t users = body->read_32();
      uint32_t files = body->read_32();
      host_.serverStatus(static_cast<int>(users), static_cast<int>(files));
      return true;
    }
    case ServerOp::CallbackRequested:
      onCallbackRequested(body);
      return true;
    case ServerOp::CallbackFailed: {
      uint32_t clientId = body->read_32();
      host_.transferHooks().downloadCallbackFailed(getIP(), clientId);
      host_.transferHooks().uploadCallbackFailed(getIP(), clientId);
      return true;
    }
    case ServerOp::Message: {
      i4_string text = readServerText(body, kMaxServerText);
      serverNotice("%s", text.c_str() != nullptr ? text.c_str() : "");
      return true;
    }
    case ServerOp::Reserved3E:
      body->read_32();
      readServerText(body, kMaxServerText);
      return true;
    case ServerOp::Reserved3F:
      if (body->read_8() != 0) {
        UserMeta user;
        if (!user.fromNetwork(body)) return false;
      }
      return true;
    case ServerOp::IdChange:
      onIdChange(body);
      return true;
    case ServerOp::ServerIdent:
      return onServerIdent(body);
    case ServerOp::FoundSources:
      return onFoundSources(body);
    case ServerOp::UserResults: {
      auto list = std::make_unique<UserList>();
      ClearListOnExit guard{list.get()};
      if (!list->fromNetwork(body)) return false;
      guard.list = nullptr;
      host_.userResults(list.release());
      return true;
    }
    default:
      return TCPConnection::onPacket(opcode, body);
  }
}

void MainServer::onIdChange(i4_file* body) {
  uint32_t clientId = body->read_32();
  options_.setOwnID(clientId);
  host_.linkGotClientId(getIP(), getPort());
  i4_string name;
  ServerUI* ui = getServerUI();
  if (ui != nullptr) ui->serverConnected(server_.displayName(name));
  // Queued before the publish is asked for: the server gateway's thread may queue the offer at
  // once, and the server list request goes first.
  sendOpcode(ServerOp::GetServerList);
  host_.publishShared();
  host_.transferHooks().broadcastClientId(clientId, getIP());
  loggedIn_.store(true);
  host_.linkLoggedIn();
}

bool MainServer::onServerIdent(i4_file* body) {
  ServerMeta received;
  if (!received.fromNetwork(body)) return false;
  // Replacing same-named tags, so a renamed server shows its new name and the stored record does
  // not grow with every login.
  server_.takeServerTags(received);
  server_.ip = getIP();
  server_.port = getPort();
  host_.serverIdentified(&server_);
  i4_string name;
  ServerUI* ui = getServerUI();
  if (ui != nullptr) ui->serverConnected(server_.displayName(name));
  return true;
}

void MainServer::onCallbackRequested(i4_file* body) {
  uint32_t ip = body->read_32();
  int port = body->read_16();
  if (!isHighId(ip)) return;
  UserMeta user;
  user.clientId = ip;
  user.port = static_cast<uint16_t>(port);
  host_.transferHooks().connectToCaller(user);
}

bool MainServer::onFoundSources(i4_file* body) {
  uint8_t hash[16];
  body->readAll(hash, 16);
  std::unique_ptr<SourceTarget> download = host_.transferHooks().findDownload(hash);
  if (download == nullptr) return true;
  uint8_t n = body->read_8();
  // A list cut short hands on no source.
  if (!countFits(body, n, kAddressBytes)) return false;
  for (int i = 0; i < n; ++i) {
    auto user = std::make_unique<UserMeta>();
    user->clientId = body->read_32();
    user->port = body->read_16();
    user->serverIp = getIP();
    user->serverPort = static_cast<uint16_t>(getPort());
    download->addSource(std::move(user));
  }
  return true;
}
