#include "servers/ServerPool.h"

#include <algorithm>
#include <climits>
#include <unordered_set>
#include <vector>

#include "core/MessageQ.h"
#include "core/Search.h"
#include "core/StringTable.h"
#include "foundation/ConnectRegistry.h"
#include "foundation/IpAddress.h"
#include "foundation/ListLock.h"
#include "foundation/SafeSave.h"
#include "foundation/SocketPool.h"
#include "foundation/TaskThread.h"
#include "servers/ExServerAnnex.h"
#include "servers/MainServer.h"
#include "servers/ServerOptions.h"
#include "servers/ServerPoolHost.h"
#include "servers/ServerText.h"
#include "servers/ServerUI.h"

namespace {
// String-table entries of the pool's lines.

uint64_t addressKey(uint32_t ip, int port) {
  return (static_cast<uint64_t>(ip) << 32) | static_cast<uint32_t>(port);
}
}  // namespace

// New records entering the known list, under the list's lock for as long as it lives: one walk
// learns the count and the lowest-ranked record, so a batch of newcomers costs a walk, not one per
// newcomer, and a batch that a full list refuses whole allocates nothing.
class ServerPool::Intake {
 public:
  explicit Intake(ServerPool& pool) : serverPool_(pool), hold_(pool.servers_.getList()) {
    for (ExServer* server : serverPool_.serverView()) {
      (void)server;
      ++count_;
    }
    findLowest();
  }

  // The listed addresses are gathered at the first question.
  bool known(uint32_t ip, int port) {
    if (!indexed_) {
      for (ExServer* server : serverPool_.serverView())
        addresses_.insert(addressKey(server->ip, server->port));
      indexed_ = true;
    }
    return addresses_.count(addressKey(ip, port)) != 0;
  }

  // A record of that rank would be listed: the list has room, or its lowest-ranked record ranks
  // below it.
  bool hasRoomFor(const ExServer& record) const {
    return count_ < kMaxKnownServers ||
           (lowest_ != nullptr && ExServer::ranksBelow(*lowest_, record));
  }

  // Lists the record when there is room for it, dropping the lowest-ranked record of a full list;
  // a record with no room is deleted. True when listed.
  bool admit(std::unique_ptr<ExServer> record) {
    if (!hasRoomFor(*record)) return false;
    if (count_ >= kMaxKnownServers) {
      std::unique_ptr<ExServer> dropped(lowest_);
      serverPool_.servers_.getList()->LL::remove(dropped.get());
      if (indexed_) addresses_.erase(addressKey(dropped->ip, dropped->port));
      --count_;
      findLowest();
    }
    ExServer* server = record.release();
    serverPool_.servers_.getList()->LL::append(server);
    if (indexed_) addresses_.insert(addressKey(server->ip, server->port));
    ++count_;
    if (lowest_ == nullptr || ExServer::ranksBelow(*server, *lowest_)) lowest_ = server;
    serverPool_.scheduleLocked(server);
    return true;
  }

 private:
  void findLowest() {
    lowest_ = nullptr;
    for (ExServer* server : serverPool_.serverView()) {
      if (lowest_ == nullptr || ExServer::ranksBelow(*server, *lowest_)) lowest_ = server;
    }
  }

  ServerPool& serverPool_;
  ListLock hold_;
  bool indexed_ = false;
  std::unordered_set<uint64_t> addresses_;
  int count_ = 0;
  ExServer* lowest_ = nullptr;
};

ExServer* ServerPool::serverAt(int index) {
  int k = 0;
  for (ExServer* server : serverView()) {
    if (k++ == index) return server;
  }
  return nullptr;
}

ServerPool::ServerPool(ServerPoolHost& owner) : owner_(owner) {}

void ServerPool::start(SocketPool* sockets, ConnectRegistry* registry, MessageQ* queue) {
  sockets_ = sockets;
  registry_ = registry;
  messageQ_ = queue;
  if (sockets_ != nullptr) {
    auto annex = std::make_unique<ExServerAnnex>(*this);
    annex_ = annex.get();
    sockets_->add(std::move(annex));
  }
}

ServerPool::~ServerPool() {
  {
    ScopedLock lock(&mutex_);
    connectQueue_.clear();
    currentLink_ = nullptr;
    attempt_ = nullptr;
  }
  servers_.clear();
}

bool ServerPool::run(int32_t elapsedMs) {
  assertTaskThread();
  clockMs_.fetch_add(elapsedMs);
  statusCredit_ =
      std::min<int64_t>(statusCredit_ + static_cast<int64_t>(elapsedMs) * kStatusRequestsPerSecond,
                        kStatusRequestBurst * 1000);
  std::vector<std::unique_ptr<ExServer>> dead;
  {
    ListLock hold(servers_.getList());
    ageSomeLocked(dead);
  }

  if (autoCountdown_ > 0) autoCountdown_ -= elapsedMs;
  if (owner_.options().autoConnect.load() != 0 && currentLink() == nullptr && autoCountdown_ <= 0) {
    getUIGateway()->message("automatically connecting");
    autoCountdown_ = kAutoConnectPeriodMs;
    if (messageQ_ != nullptr) messageQ_->postMessage<MessageCode::ConnectServer>(nullptr);
  }
  return false;
}

void ServerPool::ageSomeLocked(std::vector<std::unique_ptr<ExServer>>& dead) {
  agedLastPass_ = 0;
  int64_t now = clockMs_.load();
  // Each entry at most once a slice, however short the order.
  size_t entries = ageing_.size();
  while (entries-- > 0 && agedLastPass_ < kServersAgedPerPass) {
    Aged next = ageing_.front();
    ageing_.pop_front();
    ++agedLastPass_;
    if (next.alive.expired()) continue;
    ExServer* server = next.server;
    int64_t ms = now - server->agedAt;
    server->agedAt = now;
    if (!server->addTime(static_cast<int>(std::min<int64_t>(ms, INT_MAX)), owner_.options(),
                         *this)) {
      servers_.getList()->LL::remove(server);
      dead.emplace_back(server);
      continue;
    }
    ageing_.push_back(next);
  }
}

void ServerPool::scheduleLocked(ExServer* server) {
  server->agedAt = clockMs_.load();
  ageing_.push_front(Aged{server->lifetime(), server});
}

bool ServerPool::takeStatusRequest() {
  if (statusCredit_ < 1000) return false;
  statusCredit_ -= 1000;
  return true;
}

MainServer* ServerPool::currentLink() {
  ScopedLock lock(&mutex_);
  return currentLink_;
}

bool ServerPool::isConnecting() {
  ScopedLock lock(&mutex_);
  return connecting_;
}

void ServerPool::currentServer(uint32_t& ip, int& port) {
  ScopedLock lock(&mutex_);
  ip = currentLink_ != nullptr ? currentLink_->serverIp() : 0;
  port = currentLink_ != nullptr ? currentLink_->serverPort() : 0;
}

int ServerPool::connectQueueSize() {
  ScopedLock lock(&mutex_);
  return static_cast<int>(connectQueue_.size());
}

void ServerPool::connectTo(std::unique_ptr<ServerAddress> owned) {
  assertTaskThread();
  if (owned == nullptr) {
    connectToAny();
    return;
  }
  ScopedLock lock(&mutex_);
  if (currentLink_ != nullptr) {
    if (currentLink_->serverIp() == owned->ip && currentLink_->serverPort() == owned->port) {
      getUIGateway()->message("%s", uiText(TextId::AlreadyLinkedThere).c_str());
      return;
    }
    MainServer* old = currentLink_;
    old->disconnect();
    linkLostLocked(old);
  }
  connectQueue_.clear();
  auto entry = std::make_unique<ServerMeta>();
  entry->ip = owned->ip;
  entry->port = owned->port;
  connectQueue_.push_back(std::move(entry));
  if (!connecting_) connectNext();
}

void ServerPool::connectToAny() {
  ScopedLock lock(&mutex_);
  if (currentLink_ != nullptr) {
    getUIGateway()->message("%s", uiText(TextId::AlreadyConnected).c_str());
    return;
  }
  if (connecting_) {
    getUIGateway()->message("%s", uiText(TextId::AlreadyTrying).c_str());
    return;
  }
  connectQueue_.clear();
  fillConnectQueue(kMaxConnectQueue);
  connectNext();
}

void ServerPool::fillConnectQueue(int n) {
  servers_.getList()->sortBy(ServerMeta::compareScore);
  ListLock hold(servers_.getList());
  for (ExServer* server : serverView()) {
    if (static_cast<int>(connectQueue_.size()) >= n) break;
    auto copy = std::make_unique<ServerMeta>();
    copy->copyFrom(server);
    connectQueue_.push_back(std::move(copy));
  }
}

void ServerPool::connectNext() {
  // A refused attempt moves on to the next queued server at once, as a failed one would. When the
  // queue runs out after a refusal, the attempt still pending to that server keeps the chain.
  bool refused = false;
  while (!connectQueue_.empty()) {
    std::unique_ptr<ServerMeta> entry = std::move(connectQueue_.front());
    connectQueue_.pop_front();
    i4_string name;
    serverNotice("%s %s ....", uiText(TextId::ConnectingTo).c_str(), entry->displayName(name));
    auto* link = new MainServer(*this, entry.get());
    handingOver_.store(std::this_thread::get_id());
    bool accepted = false;
    if (registry_ != nullptr) {
      accepted = registry_->connectAsync(link);
    } else {
      delete link;
    }
    handingOver_.store(std::thread::id());
    if (accepted) {
      connecting_ = true;
      attempt_ = link;
      return;
    }
    getUIGateway()->message("%s", uiText(TextId::AlreadyTryingThere).c_str());
    refused = true;
  }
  if (!refused) connecting_ = false;
}

void ServerPool::connectNextLocked() {
  assertTaskThread();
  ScopedLock lock(&mutex_);
  connectNext();
}

void ServerPool::clearQueue() {
  connectQueue_.clear();
}

void ServerPool::stopConnecting() {
  ScopedLock lock(&mutex_);
  connecting_ = false;
  clearQueue();
  // A link without its client ID is still an attempt: it closes (not connected yet: it closes as
  // soon as it is), and with connecting off its end reports no failure and tries nothing next.
  if (attempt_ != nullptr && !attempt_->isLoggedIn()) attempt_->disconnect();
  attempt_ = nullptr;
}

void ServerPool::disconnect() {
  assertTaskThread();
  {
    ScopedLock lock(&mutex_);
    if (currentLink_ != nullptr) currentLink_->disconnect();
  }
  stopConnecting();
}

void ServerPool::publishShared() {
  if (messageQ_ != nullptr) messageQ_->postMessage<MessageCode::PublishFiles>();
}

void ServerPool::setCurrentLink(MainServer* link) {
  ScopedLock lock(&mutex_);
  currentLink_ = link;
}

void ServerPool::linkLostLocked(MainServer* link) {
  if (link == nullptr || link != currentLink_) return;
  currentLink_ = nullptr;
  ServerUI* ui = getServerUI();
  if (ui != nullptr) ui->serverDisconnected();
  owner_.resetServerState();
}

void ServerPool::linkEnded(MainServer* link, bool loggedIn) {
  // A link the connect registry refused, destroyed inside connectNext, which holds the mutex and
  // moves on by itself.
  if (handingOver_.load() == std::this_thread::get_id()) return;
  ScopedLock lock(&mutex_);
  if (link == attempt_) attempt_ = nullptr;
  linkLostLocked(link);
  if (loggedIn || !connecting_) return;
  i4_string dotted;
  getUIGateway()->message("%s: %s", uiText(TextId::CantConnect).c_str(),
                          ipToString(link->getIP(), dotted));
  if (messageQ_ != nullptr) messageQ_->postMessage<MessageCode::TryNextServer>();
}

void ServerPool::search(Search* search, bool plain) {
  assertTaskThread();
  MainServer* link = currentLink();
  if (link == nullptr || search == nullptr) {
    getUIGateway()->message("%s", uiText(TextId::NotConnected).c_str());
    return;
  }
  owner_.searchStarted();
  if (plain) {
    link->sendSearch(search);
  } else {
    link->sendSearchAlt(search);
  }
  nextSearchIndex_ = 0;
}

void ServerPool::searchNextServer(Search* search, bool plain) {
  assertTaskThread();
  uint32_t linkIp = 0;
  int linkPort = 0;
  currentServer(linkIp, linkPort);
  if (search == nullptr || linkIp == 0) return;
  ExServer* target = nullptr;
  i4_string name;
  {
    ListLock hold(servers_.getList());
    for (;;) {
      ExServer* server = serverAt(nextSearchIndex_);
      if (server == nullptr) break;
      ++nextSearchIndex_;
      if (server->ip == linkIp && server->port == linkPort) continue;
      if (!ServerMeta::hasUdpPort(server->port)) continue;
      target = server;
      if (annex_ != nullptr) {
        if (plain) {
          annex_->sendSearch(search, server->ip, server->port);
        } else {
          annex_->sendSearchAlt(search, server->ip, server->port);
        }
      }
      target->displayName(name);
      break;
    }
  }
  if (target == nullptr) {
    getUIGateway()->message("%s", uiText(TextId::NoMoreServers).c_str());
    return;
  }
  ServerUI* ui = getServerUI();
  if (ui != nullptr) ui->searchingServer(name.c_str());
}

void ServerPool::moreResults() {
  assertTaskThread();
  MainServer* link = currentLink();
  if (link == nullptr) {
    getUIGateway()->message("%s", uiText(TextId::NotConnected).c_str());
    return;
  }
  link->sendMoreResults();
}

bool ServerPool::addServer(uint32_t ip, int port, ServerOrigin origin) {
  if (!ServerMeta::isListable(ip, port)) return false;
  Intake intake(*this);
  if (intake.known(ip, port)) return true;
  auto server = std::make_unique<ExServer>();
  server->ip = ip;
  server->port = port;
  server->timer = kStatusPeriodMs;
  server->byUser = origin == ServerOrigin::User;
  return intake.admit(std::move(server));
}

void ServerPool::addServers(const std::vector<ServerAddress>& addresses) {
  Intake intake(*this);
  // Every server of the list ranks as this one.
  const ExServer learned;
  for (const ServerAddress& a : addresses) {
    if (!ServerMeta::isListable(a.ip, a.port) || !intake.hasRoomFor(learned) ||
        intake.known(a.ip, a.port))
      continue;
    auto server = std::make_unique<ExServer>();
    server->ip = a.ip;
    server->port = a.port;
    server->timer = kStatusPeriodMs;
    intake.admit(std::move(server));
  }
}

bool ServerPool::isKnownServer(uint32_t ip, int port) {
  ListLock hold(servers_.getList());
  return ServerList::findServer(&servers_, ip, port) != nullptr;
}

void ServerPool::removeServer(uint32_t ip, int port) {
  std::unique_ptr<ServerMeta> gone;
  ListLock hold(servers_.getList());
  gone.reset(ServerList::findServer(&servers_, ip, port));
  if (gone != nullptr) servers_.getList()->LL::remove(gone.get());
}

void ServerPool::setServerPriority(uint32_t ip, int port, int priority) {
  ListLock hold(servers_.getList());
  ServerMeta* server = ServerList::findServer(&servers_, ip, port);
  if (server != nullptr) server->setPriority(priority);
}

void ServerPool::updateServer(const ServerMeta* received) {
  assertTaskThread();
  if (received == nullptr) return;
  Intake intake(*this);
  ServerMeta* known = ServerList::findServer(&servers_, received->ip, received->port);
  if (known != nullptr) {
    // Only what the server says about itself: the link's record is a copy made for the connect
    // ("c <n>" copies the address alone), so its priority, failures and timer are not the user's
    // or the ageing's.
    known->takeServerTags(*received);
  } else if (ServerMeta::isListable(received->ip, received->port)) {
    auto server = std::make_unique<ExServer>();
    server->copyFrom(received);
    intake.admit(std::move(server));
  }
}

void ServerPool::updateServerStatus(uint32_t ip, int port, int ping, int users, int files) {
  ListLock hold(servers_.getList());
  ServerMeta* server = ServerList::findServer(&servers_, ip, port);
  if (server != nullptr) {
    server->setPing(ping);
    server->setUsersFiles(users, files);
  }
}

bool ServerPool::loadServerList(const char* path) {
  removeStaleTemporaries(path);
  CappedServerList loaded(kMaxKnownServers);
  bool ok = loaded.load(path);
  takeFromFile(path, loaded);
  return ok;
}

bool ServerPool::saveServerList(const char* path) {
  if (servers_.save(path)) return true;
  reportFailedSave(path);
  return false;
}

void ServerPool::mergeServerList(const char* path) {
  assertTaskThread();
  CappedServerList loaded(kMaxKnownServers);
  loaded.load(path);
  takeFromFile(path, loaded);
}

void ServerPool::takeFromFile(const char* path, CappedServerList& loaded) {
  uint64_t leftOut = loaded.leftOut();
  {
    Intake intake(*this);
    for (auto& record : loaded.take()) {
      if (!ServerMeta::isListable(record->ip, record->port)) continue;
      // A known address keeps its record; the new one is dropped with the vector.
      if (intake.known(record->ip, record->port)) continue;
      record->timer = kStatusPeriodMs;
      if (!intake.admit(std::move(record))) ++leftOut;
    }
  }
  if (leftOut == 0) return;
  getUIGateway()->message("%s: %llu of %llu servers left out; at most %d are kept.", path,
                          static_cast<unsigned long long>(leftOut),
                          static_cast<unsigned long long>(loaded.listableRead()), kMaxKnownServers);
}

void ServerPool::requestSources(const uint8_t* hash, bool reaskLink) {
  assertTaskThread();
  // Task thread: the link is destroyed only there, so it stays valid through the walk.
  MainServer* link = currentLink();
  if (hash == nullptr || link == nullptr) return;
  ListLock hold(servers_.getList());
  // A new or resumed download asks the current server first: that is where its sources come from.
  if (reaskLink) {
    for (ExServer* server : serverView()) {
      if (server->ip == link->serverIp() && server->port == link->serverPort() &&
          server->requestSources(hash, link, annex_, clockMs_.load(), true))
        return;
    }
  }
  for (ExServer* server : serverView()) {
    if (server->requestSources(hash, link, annex_, clockMs_.load())) break;
  }
}

bool ServerPool::requestCallback(uint32_t serverIp, int serverPort, uint32_t clientId) {
  ScopedLock lock(&mutex_);
  if (currentLink_ == nullptr) return false;
  if (currentLink_->serverIp() == serverIp && currentLink_->serverPort() == serverPort) {
    currentLink_->sendCallbackRequest(clientId);
  } else if (!ServerMeta::hasUdpPort(serverPort) || !isKnownServer(serverIp, serverPort)) {
    // A user's server may be what the user itself claimed: only a server we know gets a datagram.
    return false;
  } else if (annex_ != nullptr) {
    annex_->sendCallbackRequest(clientId, serverIp, serverPort);
  }
  return true;
}

void ServerDownloadSources::requestIfDue(const uint8_t* hash) {
  if (elapsed_ <= kRequestPeriodMs) return;
  elapsed_ = 0;
  bool reask = reaskLink_;
  reaskLink_ = false;
  serverPool_.requestSources(hash, reask);
}

void ServerDownloadSources::resumed() {
  elapsed_ = kRequestPeriodMs + 1;
  reaskLink_ = true;
}
