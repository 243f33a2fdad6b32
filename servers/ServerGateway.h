#pragma once
// The outer face of the server side: the network gateway the transfers reach the index servers
// through, the owner of the server pool, of the files already offered to the current server, of
// the current search and of the current server's figures; and the handler of the server side's
// messages, which turns them into pool operations on the task thread.
#include <atomic>
#include <memory>
#include <unordered_set>

#include "core/FileList.h"
#include "core/MessageQ.h"
#include "core/NetworkGateway.h"
#include "core/Search.h"
#include "core/TransferHooks.h"
#include "foundation/Hash.h"
#include "foundation/RefHandle.h"
#include "servers/ServerOptions.h"
#include "servers/ServerPoolHost.h"
#include "v4oru/threads/threads.h"

class ConnectRegistry;
class Core;
class Search;
class ServerPool;
class SocketPool;
class TaskThread;
class UserList;

class ServerGateway;

class ServerHandler : public MessageHandler {
 public:
  explicit ServerHandler(ServerGateway& gateway) : gateway_(gateway) {}
  // Codes 2, 3, 4, 5, 6, 7, 9, 8, 16 and 25.
  void registerWith(MessageQ* queue);
  void handleMessage(Message* msg) override;

 private:
  ServerGateway& gateway_;
};

class ServerGateway : public NetworkGateway, public ServerPoolHost {
 public:
  // Single results (UDP) passed on to the interface per search at most; the interface keeps them.
  static constexpr int kMaxResultsPerSearch = 1000;
  // The core whose sockets, filter and clock the server side uses; it outlives the gateway. The
  // pool is made here and lives as long as the gateway; it does nothing until start.
  explicit ServerGateway(Core& core);
  // Releases the current search, then deletes the pool.
  ~ServerGateway() override;

  // Registers the handler on the core queue, starts the pool over the core's sockets, connect
  // registry and queue, and adds it to the task thread as its last task.
  void start() override;
  // The same over given parts (tests); any may be null.
  void startWith(SocketPool* sockets, ConnectRegistry* registry, MessageQ* queue,
                 TaskThread* thread);
  // Saves the options and server.met.
  void stop() override;

  bool requestCallback(UserMeta* user) override;
  // Offers every shared file not yet offered on the current link, without its Priority tag (the
  // client's own ranking of its uploads).
  void publishFiles() override;
  DownloadSources* createDownloadSources() override;

  // Options and server.met (message 0, task thread), and back (shutdown on the main thread,
  // message 1). Nothing is saved before the state was loaded: a quit that comes first keeps
  // server.met and the stored settings as they were.
  void loadState();
  void saveState();
  // The current link ended: figures 0, nothing offered yet.
  void resetServerState() override;

  // The new current search (the gateway holds one use, the message another) goes to the current
  // server. A search without an expression is dropped. The search is handed over.
  void startSearch(Search* search);
  // Spreads the current search to the next server; false without one.
  bool extendSearch();

  // Results from the link and the annex, filtered, then to the server interface.
  void searchResults(FileList* list, bool more) override;
  void userResults(UserList* list) override;
  // Beyond kMaxResultsPerSearch since the search started, the record is deleted.
  void singleResult(FileMeta* record) override;
  // Task thread: a search went to the current server; single results count from 0 again.
  void searchStarted() override { singleResults_ = 0; }
  void serverStatus(int users, int files) override;
  // The link to that server has the client ID: it is the network gateway's server.
  void linkGotClientId(uint32_t serverIp, int serverPort) override;

  // The transfers' calls, handed in once before start by whoever builds the client; a server side
  // without transfers keeps the no-op default.
  void setTransferHooks(TransferHooks& hooks) { hooks_ = &hooks; }
  TransferHooks& transferHooks() override { return *hooks_; }
  CoreOptions& linkOptions() override;
  uint32_t millisSinceStart() override;

  ServerPool& serverPool() { return *serverPool_; }
  Core& core() { return core_; }
  ServerOptions& options() override { return options_; }
  int getUsers() const { return users_.load(); }
  int getFiles() const { return files_.load(); }
  Search* currentSearch() { return currentSearch_.get(); }

 private:
  // The hashes of the files offered on the current link: one look-up per shared file, so an
  // offer of every file is linear in their number. Guarded by publishedMutex_ (the link may be
  // reported lost from another thread).
  Core& core_;
  std::unordered_set<HashKey, HashKeyHasher> published_;
  i4_mutex publishedMutex_;
  Ref<Search> currentSearch_;
  std::atomic<int> files_{0};
  std::atomic<int> users_{0};
  ServerOptions options_;
  TransferHooks noHooks_;
  TransferHooks* hooks_ = &noHooks_;
  const std::unique_ptr<ServerPool> serverPool_;
  // Single results passed on since the last search started; task thread.
  int singleResults_ = 0;
  ServerHandler handler_{*this};
  // Serialises loadState and saveState, which run on different threads.
  i4_mutex stateMutex_;
  bool stateLoaded_ = false;
};
