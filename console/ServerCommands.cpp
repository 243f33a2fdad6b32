#include "console/ServerCommands.h"

#include <memory>
#include <string>
#include <vector>

#include "core/CommandArgs.h"
#include "core/Core.h"
#include "core/CoreOptions.h"
#include "core/MessageQ.h"
#include "core/Search.h"
#include "core/StateFiles.h"
#include "core/StringTable.h"
#include "foundation/IpAddress.h"
#include "foundation/ListLock.h"
#include "foundation/MetaTag.h"
#include "foundation/MetaView.h"
#include "foundation/NetProtocolHolder.h"
#include "foundation/SafeText.h"
#include "foundation/TaskThread.h"
#include "foundation/Thread.h"
#include "foundation/UIGateway.h"
#include "servers/MainServer.h"
#include "servers/ServerGateway.h"
#include "servers/ServerOptions.h"
#include "servers/ServerPool.h"
#include "v4oru/network/http.h"
#include "v4oru/threads/threads.h"

namespace {

// String-table entries of the commands' lines.
// The port of a server added without one.
constexpr int kDefaultServerPort = 4661;

// "-" as the first argument switches off; anything else, or nothing, on.
int switchValue(const std::vector<std::string>& words) {
  return words.size() >= 2 && words[1][0] == '-' ? 0 : 1;
}

// The server at a 1-based position of the list ("vm" numbers); copies its address.
bool serverAt(ServerGateway& gateway, int number, uint32_t& ip, int& port) {
  ServerPool& p = gateway.serverPool();
  if (number < 1) return false;
  ListLock hold(p.servers().getList());
  ExServer* server = p.serverAt(number - 1);
  if (server == nullptr) return false;
  ip = server->ip;
  port = server->port;
  return true;
}

// Fetches a server list on a thread of its own, so the task thread never waits for the network.
class ServerListFetch : public Thread {
 public:
  // The thread waits for the gate: it deletes itself when it ends, so its starter must be done
  // looking at it first. The gate is shared, so signalling it never touches a deleted fetch.
  ServerListFetch(MessageQ& queue, std::string url, std::string path,
                  std::shared_ptr<i4_semaphore> gate, std::shared_ptr<NetProtocolHolder> protocols)
      : queue_(queue),
        url_(std::move(url)),
        path_(std::move(path)),
        gate_(std::move(gate)),
        protocols_(std::move(protocols)) {}
  void run() override {
    gate_->wait(0);
    // The client's protocol goes through the proxy configured in its option store.
    i4_HttpConnection http(protocols_->get());
    if (http.get_file(url_.c_str(), path_.c_str()) == 0) {
      queue_.postMessage<MessageCode::MergeServerList>(path_);
      getUIGateway()->message("Got server list.");
    } else {
      getUIGateway()->message("Problem getting list.");
    }
    setState(kStopAsked);
  }
  void onFinished() override { delete this; }

 private:
  // Outlives the fetch: the task thread's queue lives until the process ends.
  MessageQ& queue_;
  std::string url_;
  std::string path_;
  std::shared_ptr<i4_semaphore> gate_;
  // Shared with the option store: the fetch may end after the client.
  std::shared_ptr<NetProtocolHolder> protocols_;
};

}  // namespace

void cmdAddServer(ServerGateway& gateway, char* line) {
  assertTaskThread();
  std::vector<std::string> words = splitCommandLine(line);
  UIGateway* ui = getUIGateway();
  if (words.size() < 2) {
    ui->message("%s", uiText(TextId::InvalidArguments).c_str());
    return;
  }
  int port = words.size() >= 3 ? numberArg(words[2]) : kDefaultServerPort;
  uint32_t ip = 0;
  if (!dottedQuad(words[1].c_str(), &ip) || ip == 0 || port <= 0 || port > 0xFFFF) {
    ui->message("%s", uiText(TextId::InvalidArguments).c_str());
    return;
  }
  gateway.serverPool().addServer(ip, port, ServerOrigin::User);
  ui->message("%s %s\n", words[1].c_str(), uiText(TextId::Added).c_str());
}

bool addServerFromLink(ServerGateway& gateway, const char* address, const char* portText) {
  uint32_t ip = 0;
  int port = portText != nullptr ? numberArg(portText) : 0;
  if (!dottedQuad(address, &ip) || ip == 0 || port <= 0 || port > 0xFFFF) return false;
  gateway.serverPool().addServer(ip, port, ServerOrigin::User);
  return true;
}

void cmdViewServers(ServerGateway& gateway, char* line) {
  assertTaskThread();
  (void)line;
  ServerPool& p = gateway.serverPool();
  UIGateway* ui = getUIGateway();
  if (p.servers().getList()->size() == 0) {
    ui->message("%s", uiText(TextId::None).c_str());
    return;
  }
  ListLock hold(p.servers().getList());
  std::vector<std::string> columns = printMetaHeader(p.serverAt(0));
  int k = 0;
  for (ExServer* server : p.serverView()) {
    printMetaRow(server, columns, k++);
    i4_string dotted;
    ui->message("\t%s : %d", ipToString(server->ip, dotted), server->port);
  }
}

void cmdRemoveServer(ServerGateway& gateway, char* line) {
  assertTaskThread();
  std::vector<std::string> words = splitCommandLine(line);
  uint32_t ip = 0;
  int port = 0;
  if (words.size() < 2 || !serverAt(gateway, numberArg(words[1]), ip, port)) {
    getUIGateway()->message("Invalid server number\n");
    return;
  }
  gateway.serverPool().removeServer(ip, port);
  getUIGateway()->message("Server Removed.\n");
}

void cmdConnect(ServerGateway& gateway, MessageQ& queue, char* line) {
  assertTaskThread();
  std::vector<std::string> words = splitCommandLine(line);
  std::unique_ptr<ServerAddress> address;
  if (words.size() >= 2) {
    int number = numberArg(words[1]);
    if (number == 0) {
      getUIGateway()->message("Invalid server number\n");
      return;
    }
    uint32_t ip = 0;
    int port = 0;
    if (!serverAt(gateway, number, ip, port)) return;
    address = std::make_unique<ServerAddress>(ip, port);
  }
  queue.postMessage<MessageCode::ConnectServer>(std::move(address));
}

void cmdDisconnect(MessageQ& queue, char* line) {
  assertTaskThread();
  (void)line;
  queue.postMessage<MessageCode::DisconnectServer>();
}

void cmdStopConnecting(ServerGateway& gateway, char* line) {
  assertTaskThread();
  (void)line;
  gateway.serverPool().stopConnecting();
}

void cmdSearch(ServerGateway& gateway, char* line) {
  assertTaskThread();
  std::vector<std::string> words = splitCommandLine(line);
  std::string text;
  std::string type;
  bool typed = false;
  bool full = false;
  for (size_t i = 1; i < words.size() && i <= static_cast<size_t>(kMaxSearchTokens); ++i) {
    const std::string& word = words[i];
    if (word[0] == '-') {
      type = word.substr(1);
      typed = true;
      continue;
    }
    // Words are added only while they fit the text, each with its blank.
    std::string piece = word.substr(0, kMaxSearchWord) + " ";
    if (full || text.size() + piece.size() > static_cast<size_t>(kMaxSearchText)) {
      full = true;
      continue;
    }
    text += piece;
  }
  if (text.empty()) {
    getUIGateway()->message("No search string.\n");
    return;
  }
  text.pop_back();
  auto* search = new Search();
  if (typed) search->addNode(new SN_StrTagCompare(tagOneByteName(TagId::Type), type.c_str()), 0);
  search->addNode(new SN_FindStr(text.c_str()), SearchOp::And);
  gateway.startSearch(search);
}

void cmdExtendSearch(ServerGateway& gateway, char* line) {
  assertTaskThread();
  (void)line;
  if (!gateway.extendSearch()) {
    getUIGateway()->message("%s", uiText(TextId::NoSearchToExtend).c_str());
  }
}

void cmdAutoConnect(ServerGateway& gateway, char* line) {
  assertTaskThread();
  gateway.options().autoConnect.store(switchValue(splitCommandLine(line)));
}

void cmdAutoReconnect(ServerGateway& gateway, char* line) {
  assertTaskThread();
  gateway.options().recon.store(switchValue(splitCommandLine(line)));
}

void cmdAutoServerRemove(ServerGateway& gateway, char* line) {
  assertTaskThread();
  gateway.options().servRemove.store(switchValue(splitCommandLine(line)));
}

void cmdServerStats(ServerGateway& gateway, char* line) {
  assertTaskThread();
  (void)line;
  UIGateway* ui = getUIGateway();
  uint32_t id = gateway.core().options.getOwnID();
  ui->message(id > 0xFFFFFE ? "ClientID: %u (open)" : "ClientID: %u (firewalled)", id);
  MainServer* link = gateway.serverPool().currentLink();
  if (link == nullptr) {
    ui->message("Not connected to a server.");
    return;
  }
  ui->message("Connected to: %s", safeText(link->getName()).c_str());
  ui->message("   Users: %d    Files: %d", gateway.getUsers(), gateway.getFiles());
}

void cmdGetServerList(ServerGateway& gateway, MessageQ& queue, char* line) {
  assertTaskThread();
  std::vector<std::string> words = splitCommandLine(line);
  std::string path = gateway.core().options.configPath(kFetchedServerListFileName).c_str();
  if (words.size() < 2) {
    // A list already placed there is merged, and said as a fetched one is.
    queue.postMessage<MessageCode::MergeServerList>(path);
    getUIGateway()->message("Got server list.");
    return;
  }
  auto gate = std::make_shared<i4_semaphore>();
  auto* fetch =
      new ServerListFetch(queue, words[1], path, gate, gateway.core().options.sharedProtocols());
  fetch->start();
  // Still stopped: no thread was made, and the object is ours to delete.
  if (fetch->state() == Thread::kStopped) {
    delete fetch;
    getUIGateway()->message("Problem getting list.");
    return;
  }
  gate->signal();
}
