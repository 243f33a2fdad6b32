/*
 * Connects the client's server side to the core. The gateway builds the server pool with itself as
 * the pool's host, starts the pool on the core's sockets, queue and task thread, and answers the
 * pool's reports by passing results, figures and the logged-in server's address on to the
 * interface and the network gateway. Server-side messages arrive through the handler, which turns
 * each code into a pool call on the task thread. Files offered to the current link are tracked by
 * hash until the link ends, so each one is offered only once per link.
 */
#include "servers/ServerGateway.h"

#include "core/Core.h"
#include "core/FileMeta.h"
#include "core/STSocketPool.h"
#include "core/Search.h"
#include "core/UserList.h"
#include "core/UserMeta.h"
#include "foundation/ListLock.h"
#include "foundation/MetaTag.h"
#include "foundation/TaskThread.h"
#include "foundation/TypedList.h"
#include "servers/MainServer.h"
#include "servers/ServerOptions.h"
#include "servers/ServerPool.h"
#include "servers/ServerUI.h"

ServerGateway::ServerGateway(Core& core)
    : NetworkGateway(core.options),
      core_(core),
      options_(core.options),
      serverPool_(std::make_unique<ServerPool>(*this)) {}

ServerGateway::~ServerGateway() {
  // Members are destroyed in reverse order, so without this the pool, declared after
  // currentSearch_, would be deleted while the search still held this use.
  currentSearch_.reset();
}

void ServerGateway::start() {
  startWith(core_.socketPool.get(), core_.connectRegistry.get(), &core_.messages,
            &core_.taskThread);
}

void ServerGateway::startWith(SocketPool* sockets, ConnectRegistry* registry, MessageQ* queue,
                              TaskThread* thread) {
  // A null queue leaves the handler unregistered, and a null thread leaves the pool out of the
  // task thread's ticks; the pool itself is started either way.
  if (queue != nullptr) handler_.registerWith(queue);
  serverPool_->start(sockets, registry, queue);
  if (thread != nullptr) thread->addTask(serverPool_.get());
}

void ServerGateway::stop() {
  saveState();
}

bool ServerGateway::requestCallback(UserMeta* user) {
  if (user == nullptr) return false;
  // The call-back goes through the server the user was found on, with the client ID that server
  // gave the user; a null user asks for nothing and reports false.
  return serverPool_->requestCallback(user->serverIp, user->serverPort, user->clientId);
}

void ServerGateway::publishFiles() {
  assertTaskThread();
  MainServer* link = serverPool_->currentLink();
  // Before its client ID the server has not taken the client: the link's own publish follows
  // the ID (after the server list request), so a hash pass that ends meanwhile offers nothing.
  if (link == nullptr || !link->isLoggedIn() || !hooks_->sharingReady()) return;
  FileList offer;
  FileList* shared = hooks_->sharedFiles();
  if (shared != nullptr) {
    // The published set's lock is taken before the shared list's lock, and both are held while the
    // whole list is walked.
    ScopedLock published(&publishedMutex_);
    ListLock hold(shared->getList());
    for (FileMeta* record : ListView<FileMeta>(shared->getList())) {
      // The insert fails for a hash already offered on this link, so a later pass offers only
      // files shared since; resetServerState empties the set when the link ends.
      if (!published_.insert(hashKey(record->hash)).second) continue;
      // A copy, so removing the tag below leaves the shared record unchanged.
      auto* copy = new FileMeta(record);
      // The priority ranks this client's own uploads; the server is offered the file alone.
      copy->removeTagById(TagId::Priority);
      offer.getList()->LL::append(copy);
    }
  }
  // With no shared list, an empty offer still goes out.
  link->sendOfferFiles(&offer);
  offer.clear();
}

DownloadSources* ServerGateway::createDownloadSources() {
  return new ServerDownloadSources(*serverPool_);
}

void ServerGateway::loadState() {
  ScopedLock lock(&stateMutex_);
  options_.load();
  serverPool_->loadServerList(options_.getPath().c_str());
  // Set only after both loads have run, so a saveState that comes first writes nothing.
  stateLoaded_ = true;
}

void ServerGateway::saveState() {
  ScopedLock lock(&stateMutex_);
  if (!stateLoaded_) return;
  options_.save();
  serverPool_->saveServerList(options_.getPath().c_str());
}

void ServerGateway::resetServerState() {
  users_.store(0);
  files_.store(0);
  ScopedLock published(&publishedMutex_);
  published_.clear();
}

void ServerGateway::startSearch(Search* search) {
  assertTaskThread();
  Ref<Search> handle(search);
  // A search without an expression would reach the server as an empty body.
  if (handle == nullptr || handle->getRoot() == nullptr) return;
  // The gateway keeps one use for extendSearch, and the moved handle carries the other use to the
  // task thread. With no queue, the search is still current but is never sent.
  currentSearch_ = handle;
  MessageQ* queue = serverPool_->queue();
  if (queue != nullptr) queue->postMessage<MessageCode::SearchServer>(std::move(handle));
}

bool ServerGateway::extendSearch() {
  if (currentSearch_ == nullptr) return false;
  MessageQ* queue = serverPool_->queue();
  // The same search object is posted again and shared, not copied; the result is true even when
  // there is no queue to post it on.
  if (queue != nullptr) queue->postMessage<MessageCode::SearchNextServer>(currentSearch_);
  return true;
}

void ServerGateway::searchResults(FileList* list, bool more) {
  if (list == nullptr) return;
  // Filtering happens before the interface sees the list.
  core_.filter.filterList(list);
  ServerUI* ui = getServerUI();
  if (ui != nullptr) {
    // The interface takes the list; without an interface the list is emptied and deleted here, so
    // the caller never keeps it.
    ui->searchResults(list, more);
  } else {
    list->clear();
    delete list;
  }
}

void ServerGateway::userResults(UserList* list) {
  if (list == nullptr) return;
  ServerUI* ui = getServerUI();
  if (ui != nullptr) {
    ui->userResults(list);
  } else {
    list->clear();
    delete list;
  }
}

void ServerGateway::singleResult(FileMeta* record) {
  if (record == nullptr) return;
  ServerUI* ui = getServerUI();
  // Example: once 1000 results have been passed on since searchStarted, the 1001st is deleted, as
  // is any filtered record or any record that arrives with no interface; a deleted record is not
  // counted.
  if (core_.filter.isFiltered(record) || ui == nullptr || singleResults_ >= kMaxResultsPerSearch) {
    delete record;
    return;
  }
  ++singleResults_;
  ui->searchResult(record);
}

void ServerGateway::serverStatus(int users, int files) {
  users_.store(users);
  files_.store(files);
  ServerUI* ui = getServerUI();
  // The interface takes files first and users second, the reverse of this method's parameters.
  if (ui != nullptr) ui->serverStatus(files, users);
}

void ServerGateway::linkGotClientId(uint32_t serverIp, int serverPort) {
  setServerAddress(serverIp, serverPort);
}

CoreOptions& ServerGateway::linkOptions() {
  return core_.options;
}

uint32_t ServerGateway::millisSinceStart() {
  return core_.millisSinceStart();
}

void ServerHandler::registerWith(MessageQ* queue) {
  for (int32_t code :
       {MessageCode::ConnectServer, MessageCode::DisconnectServer, MessageCode::TryNextServer,
        MessageCode::SearchServer, MessageCode::SearchUsers, MessageCode::MoreResults,
        MessageCode::SearchUsersNextServer, MessageCode::SearchNextServer,
        MessageCode::PublishFiles, MessageCode::MergeServerList}) {
    // One registration per code, so the queue routes all ten codes to handleMessage.
    queue->registerHandler(this, code);
  }
}

void ServerHandler::handleMessage(Message* msg) {
  assertTaskThread();
  if (msg == nullptr) return;
  ServerPool& pool = gateway_.serverPool();
  switch (msg->code) {
    case MessageCode::ConnectServer:
      pool.connectTo(takePayload<MessageCode::ConnectServer>(msg));
      break;
    case MessageCode::DisconnectServer:
      pool.disconnect();
      break;
    case MessageCode::TryNextServer:
      pool.connectNextLocked();
      break;
    case MessageCode::SearchServer:
      // The flag true asks the pool for a file search; the user search below passes false.
      pool.search(takePayload<MessageCode::SearchServer>(msg).get(), true);
      break;
    case MessageCode::SearchUsers:
      pool.search(takePayload<MessageCode::SearchUsers>(msg).get(), false);
      break;
    case MessageCode::MoreResults:
      pool.moreResults();
      break;
    case MessageCode::SearchNextServer:
      pool.searchNextServer(takePayload<MessageCode::SearchNextServer>(msg).get(), true);
      break;
    case MessageCode::SearchUsersNextServer:
      pool.searchNextServer(takePayload<MessageCode::SearchUsersNextServer>(msg).get(), false);
      break;
    case MessageCode::PublishFiles:
      gateway_.publishFiles();
      break;
    case MessageCode::MergeServerList: {
      // An empty path merges nothing, yet the interface is still told that the list changed.
      std::string path = takePayload<MessageCode::MergeServerList>(msg);
      if (!path.empty()) pool.mergeServerList(path.c_str());
      ServerUI* ui = getServerUI();
      if (ui != nullptr) ui->serverListChanged();
      break;
    }
    default:
      break;
  }
}
