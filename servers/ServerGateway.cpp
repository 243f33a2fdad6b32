#include "servers/ServerGateway.h"

#include "core/Core.h"
#include "core/FileMeta.h"
#include "core/STSocketPool.h"
#include "core/Search.h"
#include "core/TransferHooks.h"
#include "core/UserList.h"
#include "core/UserMeta.h"
#include "foundation/TaskThread.h"
#include "servers/MainServer.h"
#include "servers/ServerOptions.h"
#include "servers/ServerPool.h"
#include "servers/ServerUI.h"

ServerGateway::ServerGateway() = default;

ServerGateway::~ServerGateway() {
  shutdown();
  published_.clear();
}

void ServerGateway::start() {
  Core& c = core();
  startWith(c.socketPool, c.connectRegistry, &coreMessageQ(), &c.taskThread);
}

void ServerGateway::startWith(SocketPool* sockets, ConnectRegistry* registry, MessageQ* queue,
                              TaskThread* thread) {
  if (queue != nullptr) handler_.registerWith(queue);
  pool_ = std::make_unique<ServerPool>(*this, sockets, registry, queue);
  if (thread != nullptr) thread->addTask(pool_.get());
}

void ServerGateway::stop() {
  saveState();
}

void ServerGateway::shutdown() {
  if (currentSearch_ != nullptr) {
    currentSearch_->release();
    currentSearch_ = nullptr;
  }
  pool_.reset();
}

bool ServerGateway::requestCallback(UserMeta* user) {
  if (user == nullptr || pool_ == nullptr) return false;
  return pool_->requestCallback(user->serverIp, user->serverPort, user->clientId);
}

void ServerGateway::publishFiles(FileMeta* file) {
  (void)file;
  if (pool_ == nullptr) return;
  MainServer* link = pool_->currentLink();
  if (link == nullptr || !transferHooks().sharingReady()) return;
  FileList offer;
  FileList* shared = transferHooks().sharedFiles();
  if (shared != nullptr) {
    shared->lock();
    LLNode* cursor = nullptr;
    while (void* item = LL::next(shared->getList(), cursor)) {
      auto* record = static_cast<FileMeta*>(item);
      if (published_.findByHash(record->hash) != nullptr) continue;
      offer.getList()->LL::append(record);
      published_.add(new FileMeta(record));
    }
  }
  link->sendOfferFiles(&offer);
  if (shared != nullptr) shared->unlock();
  // The records are the shared list's.
  offer.clearList();
}

DownloadSources* ServerGateway::createDownloadSources() {
  return new ServerDownloadSources(pool_.get());
}

void ServerGateway::loadState() {
  serverOptions().load();
  if (pool_ != nullptr) pool_->loadServerList(serverOptions().path.c_str());
}

void ServerGateway::saveState() {
  serverOptions().save();
  if (pool_ != nullptr) pool_->saveServerList(serverOptions().path.c_str());
}

void ServerGateway::resetServerState() {
  users_.store(0);
  files_.store(0);
  published_.clear();
}

void ServerGateway::startSearch(Search* search) {
  if (search == nullptr) return;
  // A search without an expression would reach the server as an empty body.
  if (search->getRoot() == nullptr) {
    search->addRef();
    search->release();
    return;
  }
  if (currentSearch_ != nullptr) currentSearch_->release();
  currentSearch_ = search;
  search->addRef();
  search->addRef();
  MessageQ* queue = pool_ != nullptr ? pool_->queue() : nullptr;
  if (queue == nullptr || !queue->post(MessageCode::SearchServer, search)) search->release();
}

bool ServerGateway::extendSearch() {
  if (currentSearch_ == nullptr || pool_ == nullptr) return false;
  currentSearch_->addRef();
  MessageQ* queue = pool_->queue();
  if (queue == nullptr || !queue->post(MessageCode::SearchNextServer, currentSearch_)) {
    currentSearch_->release();
  }
  return true;
}

void ServerGateway::onSearchResults(FileList* list, bool more) {
  if (list == nullptr) return;
  core().filter.filterList(list);
  ServerUI* ui = getServerUI();
  if (ui != nullptr) {
    ui->searchResults(list, more);
  } else {
    list->clear();
    delete list;
  }
}

void ServerGateway::onUserResults(UserList* list) {
  if (list == nullptr) return;
  ServerUI* ui = getServerUI();
  if (ui != nullptr) {
    ui->userResults(list);
  } else {
    list->clear();
    delete list;
  }
}

void ServerGateway::onSingleResult(FileMeta* record) {
  if (record == nullptr) return;
  ServerUI* ui = getServerUI();
  if (core().filter.isFiltered(record) || ui == nullptr) {
    delete record;
    return;
  }
  ui->searchResult(record);
}

void ServerGateway::onServerStatus(int users, int files) {
  users_.store(users);
  files_.store(files);
  ServerUI* ui = getServerUI();
  if (ui != nullptr) ui->serverStatus(files, users);
}

ServerGateway& serverGateway() {
  static ServerGateway gateway;
  return gateway;
}

void ServerHandler::registerWith(MessageQ* queue) {
  for (int32_t code :
       {MessageCode::ConnectServer, MessageCode::DisconnectServer, MessageCode::TryNextServer,
        MessageCode::SearchServer, MessageCode::SearchUsers, MessageCode::MoreResults,
        MessageCode::SearchUsersNextServer, MessageCode::SearchNextServer,
        MessageCode::PublishFiles, MessageCode::MergeServerList}) {
    queue->registerHandler(this, code);
  }
}

void ServerHandler::handleMessage(Message* msg) {
  if (msg == nullptr) return;
  ServerPool* pool = gateway_.pool();
  auto* search = static_cast<Search*>(msg->data);
  switch (msg->code) {
    case MessageCode::ConnectServer: {
      auto* address = static_cast<ServerAddress*>(msg->data);
      if (pool != nullptr) {
        pool->connectTo(address);
      } else {
        delete address;
      }
      break;
    }
    case MessageCode::DisconnectServer:
      if (pool != nullptr) pool->disconnect();
      break;
    case MessageCode::TryNextServer:
      if (pool != nullptr) pool->connectNextLocked();
      break;
    case MessageCode::SearchServer:
    case MessageCode::SearchUsers:
      if (pool != nullptr) pool->search(search, msg->code == MessageCode::SearchServer);
      if (search != nullptr) search->release();
      break;
    case MessageCode::MoreResults:
      if (pool != nullptr) pool->moreResults();
      break;
    case MessageCode::SearchNextServer:
    case MessageCode::SearchUsersNextServer:
      if (pool != nullptr)
        pool->searchNextServer(search, msg->code == MessageCode::SearchNextServer);
      if (search != nullptr) search->release();
      break;
    case MessageCode::PublishFiles:
      gateway_.publishFiles(nullptr);
      break;
    case MessageCode::MergeServerList: {
      auto* path = static_cast<i4_string*>(msg->data);
      if (pool != nullptr && path != nullptr) pool->mergeServerList(path->c_str());
      ServerUI* ui = getServerUI();
      if (ui != nullptr) ui->serverListChanged();
      delete path;
      break;
    }
    default:
      break;
  }
}
