#pragma once
// The manager of everything the client knows about index servers: the known servers with their
// ageing and removal, the queue of servers to try when connecting, the one current TCP link, the
// UDP annex that talks to every server, automatic connection, spreading a search over further
// servers, call-back requests and source requests. Runs on the task thread.
//
// Lock order: the pool's mutex, then the server list's lock, then the annex's send queue.
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <thread>
#include <vector>

#include "core/NetworkGateway.h"
#include "foundation/TimeSliceTask.h"
#include "foundation/TypedList.h"
#include "servers/ServerAgeingHost.h"
#include "servers/ServerLinkHost.h"
#include "servers/ServerList.h"
#include "v4oru/threads/threads.h"

class ConnectRegistry;
class ExServerAnnex;
class MainServer;
class MessageQ;
class Search;
class ServerPoolHost;
class SocketPool;

// Who made a server known: the user's own (console, controller, links) are kept first when the
// list is full.
enum class ServerOrigin { Learned, User };

class ServerPool : public TimeSliceTask, public ServerLinkHost, public ServerAgeingHost {
 public:
  // Known servers at most, whatever servers, files and the user add: a full list takes a new
  // server only in place of one that ranks below it (ExServer::ranksBelow).
  static constexpr int kMaxKnownServers = 3000;
  // Servers one slice ages at most, so a slice costs the same with a full list; each is aged by
  // the time since its previous step.
  static constexpr int kServersAgedPerPass = 32;
  // Status requests go out at this rate at most, after a burst of kStatusRequestBurst: a list of
  // new servers must not make the client flood the addresses it names. A full list, asked every
  // 90 minutes, needs well under one a second.
  static constexpr int kStatusRequestsPerSecond = 4;
  static constexpr int kStatusRequestBurst = 8;
  // Servers copied into the connect queue at most.
  static constexpr int kMaxConnectQueue = 6000;
  // Pause between automatic connects while there is no link.
  static constexpr int kAutoConnectPeriodMs = 60000;
  // A newly known server gets its first status request in the next slice.
  static constexpr int kStatusPeriodMs = 5400000;

  // Its owner outlives it. Nothing connects, is sent or is posted before start.
  explicit ServerPool(ServerPoolHost& owner);
  ~ServerPool() override;
  ServerPool(const ServerPool&) = delete;
  ServerPool& operator=(const ServerPool&) = delete;

  // Main thread, once, before the pool becomes a task: the links connect through the registry and
  // the messages go to the queue (any may be null: none then). The annex joins the socket pool,
  // which owns it from then on; the socket pool must outlive the server pool's links (destroy it
  // first).
  void start(SocketPool* sockets, ConnectRegistry* registry, MessageQ* queue);

  // Ageing of some servers, the auto-connect countdown; never counts as busy.
  bool run(int32_t elapsedMs) override;
  // The sum of the slices' elapsed times, ms.
  int64_t clockMs() const override { return clockMs_.load(); }
  // Task thread: true, and one request fewer to spare, when a status request may go out now.
  bool takeStatusRequest() override;
  // Ageing steps the last slice made (expired entries of the ageing order included).
  int agedLastPass() const { return agedLastPass_; }

  // Connecting (message 2 with an address, or null for any server).
  void connectTo(std::unique_ptr<ServerAddress> address);
  void connectToAny();
  // Message 4: the next queued server.
  void connectNextLocked();
  // Ends the attempt over the queue, the link still connecting or waiting for its client ID
  // included.
  void stopConnecting();
  // Message 3.
  void disconnect();
  // The current link (null: none).
  void setCurrentLink(MainServer* link);
  // The links' host. linkLoginSent: the login was sent on this link, now the current one.
  // linkEnded: its destructor, on the task thread, also for a failed connect, which the socket
  // pool reports in a slice.
  ServerPoolHost& owner() override { return owner_; }
  void linkLoginSent(MainServer* link) override { setCurrentLink(link); }
  void publishShared() override;
  void linkLoggedIn() override { stopConnecting(); }
  void linkEnded(MainServer* link, bool loggedIn) override;
  void serversLearned(const std::vector<ServerAddress>& addresses) override {
    addServers(addresses);
  }
  void serverIdentified(const ServerMeta* received) override { updateServer(received); }
  void serverStatusReply(uint32_t ip, int port, int ping, int users, int files) override {
    updateServerStatus(ip, port, ping, users, files);
  }

  // Searches: plain is the file search (TCP 0x16, UDP 152), else the user search (0x1A, 157).
  void search(Search* search, bool plain);
  void searchNextServer(Search* search, bool plain);
  void moreResults();

  // The known servers. Every way in (addresses, files, identification) takes only what
  // ServerMeta::isListable allows, and into a full list only in place of a server ranked below.
  // addServer: true when the server is listed (now or already).
  bool addServer(uint32_t ip, int port, ServerOrigin origin = ServerOrigin::Learned);
  // A server list from the server (0x32): learned servers.
  void addServers(const std::vector<ServerAddress>& addresses);
  // A server with that IP and TCP port is listed.
  bool isKnownServer(uint32_t ip, int port) override;
  void removeServer(uint32_t ip, int port);
  void setServerPriority(uint32_t ip, int port, int priority);
  // A server identified itself on the link (0x41): a known record takes the server's own tags
  // and keeps everything else; an unknown listable one is added.
  void updateServer(const ServerMeta* received);
  // A UDP status reply.
  void updateServerStatus(uint32_t ip, int port, int ping, int users, int files);
  bool loadServerList(const char* path);
  bool saveServerList(const char* path);
  // Adds the servers of the file that are not known yet; a file that cannot be read adds nothing.
  void mergeServerList(const char* path);

  // Sources and call-backs (need a current link). The first request of a new or resumed download
  // may ask the current server again (ExServer::requestSources).
  void requestSources(const uint8_t* hash, bool reaskLink = false);
  // Over the link to the current server, else by datagram to a known server; false for any other
  // address (the user's server may be only what the user claimed).
  bool requestCallback(uint32_t serverIp, int serverPort, uint32_t clientId);

  ExServerList& servers() { return servers_; }
  // The known servers, typed; walks hold the list's lock (ListLock on servers().getList()).
  ListView<ExServer> serverView() { return ListView<ExServer>(servers_.getList()); }
  // The server at a 0-based position, or null; the caller holds the list's lock.
  ExServer* serverAt(int index);
  ExServerAnnex* annex() override { return annex_; }
  MessageQ* queue() { return messageQ_; }
  // Task thread (or under the pool's own calls): the current link, or null.
  MainServer* currentLink();
  bool isConnecting();
  // The IP and port of the current link's server (both 0 without a link).
  void currentServer(uint32_t& ip, int& port);
  int connectQueueSize();
  int getAutoCountdown() const { return autoCountdown_; }

 private:
  class Intake;
  // One entry of the ageing order: the record, while it lives.
  struct Aged {
    std::weak_ptr<void> alive;
    ExServer* server;
  };

  // List lock held: ages the next servers of the ageing order; the ones to remove go to dead.
  void ageSomeLocked(std::vector<std::unique_ptr<ExServer>>& dead);
  // List lock held: the record, just listed, is aged first in the next slice.
  void scheduleLocked(ExServer* server);
  // The records of a server list file: those not known yet are offered to the list, and a line
  // counts the servers the bound left out.
  void takeFromFile(const char* path, CappedServerList& loaded);
  void connectNext();
  void clearQueue();
  void fillConnectQueue(int n);
  // Mutex held.
  void linkLostLocked(MainServer* link);

  ServerPoolHost& owner_;
  SocketPool* sockets_ = nullptr;
  ConnectRegistry* registry_ = nullptr;
  MessageQ* messageQ_ = nullptr;

  i4_mutex mutex_;
  bool connecting_ = false;
  std::deque<std::unique_ptr<ServerMeta>> connectQueue_;
  MainServer* currentLink_ = nullptr;
  // The link of the attempt under way, from its hand-over to the connect registry until it ends
  // or has its client ID; every link's end clears it under the mutex, so it never dangles there.
  MainServer* attempt_ = nullptr;
  // A link that the connect registry refuses is destroyed inside connectAsync, on the thread that
  // holds the mutex: its end report must not take the mutex again.
  std::atomic<std::thread::id> handingOver_{};

  int nextSearchIndex_ = 0;
  int autoCountdown_ = -1;
  std::atomic<int64_t> clockMs_{0};
  // Status requests to spare, in thousandths.
  int64_t statusCredit_ = kStatusRequestBurst * 1000;
  // The servers in the order they are aged (round robin); under the list's lock.
  std::deque<Aged> ageing_;
  int agedLastPass_ = 0;
  ExServerAnnex* annex_ = nullptr;
  ExServerList servers_;
};

// The per-download source requester: asks the servers when more than 7000 ms went by.
class ServerDownloadSources : public DownloadSources {
 public:
  static constexpr int kRequestPeriodMs = 7000;

  // The pool outlives its requesters.
  explicit ServerDownloadSources(ServerPool& pool) : serverPool_(pool) {}
  void requestIfDue(const uint8_t* hash) override;
  void addTime(int ms) override { elapsed_ += ms; }
  void resumed() override;

 private:
  ServerPool& serverPool_;
  int elapsed_ = 0;
  // The next request may ask the current server again within its twenty minutes: the first one
  // of a new download (the file may have been asked about by one since cancelled, whose sources
  // went with it) and the one at a resume.
  bool reaskLink_ = true;
};
