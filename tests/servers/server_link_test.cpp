// The index-server link, the UDP exchange and the pool, driven in-process with raw bytes: every
// server-to-client opcode (hostile ones included), short datagrams, the dead-server rule, source
// requests spread over the servers, and a connect the registry refuses.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "core/Core.h"
#include "core/FileList.h"
#include "core/FileMeta.h"
#include "core/MessageQ.h"
#include "core/Search.h"
#include "core/StringTable.h"
#include "core/TransferHooks.h"
#include "core/UserList.h"
#include "core/UserMeta.h"
#include "foundation/ConnectRegistry.h"
#include "foundation/MetaTag.h"
#include "foundation/NetProtocolHolder.h"
#include "foundation/SocketPool.h"
#include "foundation/TaskThread.h"
#include "foundation/TypedList.h"
#include "foundation/UDPAnnex.h"
#include "servers/ExServerAnnex.h"
#include "servers/MainServer.h"
#include "servers/ServerGateway.h"
#include "servers/ServerOptions.h"
#include "servers/ServerPool.h"
#include "servers/ServerUI.h"
#include "support/capture_ui.h"
#include "support/fake_index_server.h"
#include "support/fake_wire.h"
#include "support/pool_helpers.h"
#include "support/temp_dir.h"
#include "v4oru/error/error.h"
#include "v4oru/network/address.h"
#include "v4oru/network/protocol.h"

namespace {

using testsupport::WireWriter;
namespace serverbody = testsupport::serverbody;

constexpr uint32_t kServerIp = 0x0100007F;  // 127.0.0.1
constexpr int kServerPort = 4661;

struct RecordingHooks : TransferHooks {
  struct Target : SourceTarget {
    explicit Target(RecordingHooks& h) : hooks(h) {}
    void addSource(const UserMeta& user) override {
      hooks.log.push_back("source " + std::to_string(user.clientId) + ":" +
                          std::to_string(user.port) + " via " + std::to_string(user.serverIp) +
                          ":" + std::to_string(user.serverPort));
    }
    ~Target() override { hooks.log.push_back("released"); }
    RecordingHooks& hooks;
  };
  void downloadCallbackFailed(uint32_t ip, uint32_t id) override {
    log.push_back("dl failed " + std::to_string(ip) + " " + std::to_string(id));
  }
  void uploadCallbackFailed(uint32_t ip, uint32_t id) override {
    log.push_back("ul failed " + std::to_string(ip) + " " + std::to_string(id));
  }
  void friendCallbackFailed(uint32_t ip, uint32_t id) override {
    log.push_back("friend failed " + std::to_string(ip) + " " + std::to_string(id));
  }
  void broadcastClientId(uint32_t id, uint32_t ip) override {
    log.push_back("broadcast " + std::to_string(id) + " " + std::to_string(ip));
  }
  // The user at busyPort is being dialled already: nothing is done for it.
  bool connectToCaller(const UserMeta& user) override {
    bool dials = user.port != busyPort;
    log.push_back((dials ? "call " : "busy ") + std::to_string(user.clientId) + ":" +
                  std::to_string(user.port));
    return dials;
  }
  std::unique_ptr<SourceTarget> findDownload(const uint8_t* hash) override {
    if (std::string(reinterpret_cast<const char*>(hash), 16) != known) return nullptr;
    return std::make_unique<Target>(*this);
  }
  FileList* sharedFiles() override { return &shared; }
  bool sharingReady() override { return ready; }
  std::string known = testsupport::testHash(7);
  std::vector<std::string> log;
  FileList shared;
  bool ready = true;
  int busyPort = -1;
};

struct RecordingServerUI : ServerUI {
  void serverMessage(const char* text) override { log.push_back(std::string("text ") + text); }
  void serverConnected(const char* name) override {
    log.push_back(std::string("connected ") + name);
  }
  void serverDisconnected() override { log.push_back("disconnected"); }
  void serverStatus(int files, int users) override {
    log.push_back("status " + std::to_string(files) + " " + std::to_string(users));
  }
  void searchResults(FileList* list, bool more) override {
    log.push_back("results " + std::to_string(list->getList()->size()) + (more ? " more" : ""));
    ServerUI::searchResults(list, more);
  }
  void searchResult(FileMeta* record) override {
    log.push_back("result");
    ServerUI::searchResult(record);
  }
  void userResults(UserList* list) override {
    log.push_back("users " + std::to_string(list->getList()->size()));
    ServerUI::userResults(list);
  }
  void searchingServer(const char* name) override { log.push_back(std::string("spread ") + name); }
  std::vector<std::string> log;
};

class ServerSide : public ::testing::Test {
 protected:
  // The test drives the tasks by hand, standing in for the task thread.
  TaskThreadScope taskThread_;

  void SetUp() override {
    testsupport::installPlainProtocol();
    gateway.setTransferHooks(hooks);
    setServerUI(&ui);
    gateway.startWith(nullptr, nullptr, &queue, nullptr);
  }
  void TearDown() override {
    hooks.shared.clear();
    setServerUI(nullptr);
  }
  ServerPool& pool() { return gateway.serverPool(); }

  // Feeds the bytes as what the server sent; false when the link ended.
  static bool feed(MainServer& link, const std::string& bytes) {
    i4_ram_file_class in(const_cast<char*>(bytes.data()), static_cast<uint32_t>(bytes.size()), 0);
    try {
      while (in.tell() < in.size() && !link.hasEnded()) link.readPacketFrom(&in);
    } catch (const i4_err&) {
      return false;
    }
    return !link.hasEnded();
  }
  // Opcode and body of each packet the link queued.
  static std::vector<std::string> sent(MainServer& link) {
    std::vector<std::string> out;
    LLNode* cursor = nullptr;
    while (void* item = LL::next(&link.sendQueue(), cursor)) {
      auto* p = static_cast<TCPPacket*>(item);
      out.emplace_back(reinterpret_cast<const char*>(p->data()) + kFrameHeaderSize,
                       p->getTotalSize() - kFrameHeaderSize);
    }
    return out;
  }

  testsupport::CaptureUI out;
  RecordingHooks hooks;
  RecordingServerUI ui;
  MessageQ queue;
  Core core;
  ServerGateway gateway{core};
};

std::string frame(uint8_t opcode, const std::string& body) {
  return testsupport::wireFrame(opcode, body);
}

// The record a link to 127.0.0.1:4661 is made for.
std::unique_ptr<ServerMeta> linkRecord() {
  auto r = std::make_unique<ServerMeta>();
  r->ip = kServerIp;
  r->port = kServerPort;
  return r;
}

TEST_F(ServerSide, EveryServerOpcodeKeepsOrEndsTheLinkAsItShould) {
  const std::string loopback = std::to_string(kServerIp);
  struct Case {
    const char* name;
    std::string bytes;
    bool kept;
    std::vector<std::string> hookLog;
    std::vector<std::string> uiLog;
    std::string printed;
  };
  const Case cases[] = {
      {"out of date",
       frame(0x05, "x"),
       true,
       {},
       {},
       "Either your client or the server is out of date.\n"},
      {"empty results with more",
       frame(0x33, serverbody::searchResults({}, true)),
       true,
       {},
       {"results 0 more"},
       ""},
      {"results list cut short", frame(0x33, std::string("\x02\0\0\0", 4)), false, {}, {}, ""},
      {"results without the trailing byte",
       frame(0x33,
             [] {
               std::string body = serverbody::searchResults(
                   {testsupport::WireFile::make(testsupport::testHash(3), "a.mp3", 5, "Audio")},
                   true);
               return body.substr(0, body.size() - 1);
             }()),
       false,
       {},
       {},
       ""},
      {"status", frame(0x34, serverbody::status(12, 345)), true, {}, {"status 345 12"}, ""},
      {"status body short", frame(0x34, std::string(3, '\0')), false, {}, {}, ""},
      {"call-back from a low ID",
       frame(0x35, serverbody::callbackRequest(0x00FFFFFF, 4662)),
       true,
       {},
       {},
       ""},
      {"call-back from a high ID before the client ID",
       frame(0x35, serverbody::callbackRequest(0x01000000, 4662)),
       true,
       {},
       {},
       ""},
      {"call-back failed",
       frame(0x36, serverbody::callbackFailed(42)),
       true,
       {"dl failed " + loopback + " 42", "ul failed " + loopback + " 42"},
       {},
       ""},
      {"message is text, not a format",
       frame(0x38, serverbody::message("100%s %n\x1b[2J")),
       true,
       {},
       {"text 100%s %n\x1b[2J"},
       ""},
      {"message keeps 200 characters",
       frame(0x38, serverbody::message(std::string(300, 'm'))),
       true,
       {},
       {"text " + std::string(200, 'm')},
       ""},
      {"3E read and dropped", frame(0x3E, serverbody::message3E(1, "x")), true, {}, {}, ""},
      {"3F without a user", frame(0x3F, serverbody::userInfo(std::nullopt)), true, {}, {}, ""},
      {"sources for no download", frame(0x42, testsupport::testHash(9) + "\x05"), true, {}, {}, ""},
      {"sources",
       frame(0x42, serverbody::sources(testsupport::testHash(7), {{0x05000001, 4662}, {77, 4663}})),
       true,
       {"source 83886081:4662 via " + loopback + ":4661",
        "source 77:4663 via " + loopback + ":4661", "released"},
       {},
       ""},
      {"sources cut short hand on none",
       frame(0x42, serverbody::sources(testsupport::testHash(7), {{1, 2}, {3, 4}}).substr(0, 26)),
       false,
       {"released"},
       {},
       ""},
      {"user results", frame(0x43, serverbody::userResults({})), true, {}, {"users 0"}, ""},
      {"unknown opcode", frame(0x99, "abc"), true, {}, {}, ""},
      {"wrong protocol byte", testsupport::wireFrame(0x05, "", 0xC5), false, {}, {}, ""},
      {"empty frame", std::string("\xE3\0\0\0\0", 5), false, {}, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hooks.log.clear();
    ui.log.clear();
    out.out.clear();
    MainServer link(pool(), linkRecord().get());
    EXPECT_EQ(feed(link, c.bytes), c.kept);
    EXPECT_EQ(hooks.log, c.hookLog);
    EXPECT_EQ(ui.log, c.uiLog);
    EXPECT_EQ(out.out, c.printed);
    // After whatever came before, a valid packet still works on a kept link.
    if (c.kept) {
      ui.log.clear();
      EXPECT_TRUE(feed(link, frame(0x34, serverbody::status(1, 2))));
      EXPECT_EQ(ui.log, std::vector<std::string>{"status 2 1"});
    }
  }
}

TEST_F(ServerSide, ClientIdAsksForServersAndTellsThePeersAndAServerListAddsServers) {
  MainServer link(pool(), linkRecord().get());
  pool().setCurrentLink(&link);
  ASSERT_TRUE(feed(link, frame(0x40, serverbody::clientId(0x0A000001))));
  EXPECT_TRUE(link.isLoggedIn());
  EXPECT_EQ(core.options.getOwnID(), 0x0A000001u);
  EXPECT_EQ(core.options.getServerPort(), kServerPort);
  EXPECT_EQ(ui.log, std::vector<std::string>{"connected 127.0.0.1"});
  EXPECT_EQ(hooks.log,
            std::vector<std::string>{"broadcast 167772161 " + std::to_string(kServerIp)});
  EXPECT_EQ(sent(link), std::vector<std::string>{std::string("\x14")});
  EXPECT_EQ(queue.pending(), 1);

  // The same ID again says nothing new; a new one is kept and the peers hear it, but the link
  // asks for no server list and offers no files again.
  ASSERT_TRUE(feed(link, frame(0x40, serverbody::clientId(0x0A000001))));
  EXPECT_EQ(ui.log.size(), 1u);
  EXPECT_EQ(hooks.log.size(), 1u);
  ASSERT_TRUE(feed(link, frame(0x40, serverbody::clientId(0x0A000002))));
  EXPECT_EQ(core.options.getOwnID(), 0x0A000002u);
  EXPECT_EQ(ui.log, (std::vector<std::string>{"connected 127.0.0.1", "connected 127.0.0.1"}));
  EXPECT_EQ(hooks.log,
            (std::vector<std::string>{"broadcast 167772161 " + std::to_string(kServerIp),
                                      "broadcast 167772162 " + std::to_string(kServerIp)}));
  EXPECT_EQ(sent(link).size(), 1u);
  EXPECT_EQ(queue.pending(), 1);

  ASSERT_TRUE(feed(link, frame(0x32, serverbody::serverList({{0x0200007F, 4661}, {0, 4661}}))));
  EXPECT_EQ(pool().servers().getList()->size(), 1);
  // A list cut short adds none and ends the link.
  EXPECT_FALSE(feed(
      link,
      frame(0x32, serverbody::serverList({{0x0300007F, 4661}, {0x0400007F, 4661}}).substr(0, 9))));
  EXPECT_EQ(pool().servers().getList()->size(), 1);
  pool().setCurrentLink(nullptr);
}

// A call-back request makes the client dial where the server says: none before the client ID,
// then one at once and one per 500 ms of slices after it; four at most wait their turn, each
// address and port once, and one whose user is being dialled already costs no turn.
TEST_F(ServerSide, CallBackRequestsWaitForTheClientIdAndTakeTurns) {
  const uint32_t ip = 0x0900007F;
  auto ask = [&](std::initializer_list<uint16_t> ports) {
    std::string frames;
    for (uint16_t port : ports) frames += frame(0x35, serverbody::callbackRequest(ip, port));
    return frames;
  };
  auto call = [&](const char* what, int port) {
    return std::string(what) + " " + std::to_string(ip) + ":" + std::to_string(port);
  };
  MainServer link(pool(), linkRecord().get());
  ASSERT_TRUE(feed(link, ask({1, 2, 3})));
  link.tick(60000);
  EXPECT_TRUE(hooks.log.empty()) << "before the client ID";
  ASSERT_TRUE(feed(link, frame(0x40, serverbody::clientId(0x0A000001))));
  hooks.log.clear();

  struct Step {
    const char* name;
    std::string frames;
    int tickMs;
    std::vector<std::string> calls;
  };
  const Step steps[] = {
      {"the first at once", ask({1}), 0, {call("call", 1)}},
      {"the next wait; a repeat and a fifth waiting are dropped", ask({2, 2, 3, 4, 5, 6}), 0, {}},
      {"499 ms on", "", 499, {}},
      {"500 ms on", "", 1, {call("call", 2)}},
      {"each 500 ms the next", "", 500, {call("call", 3)}},
      {"1500 ms on", "", 500, {call("call", 4)}},
      {"2000 ms on", "", 500, {call("call", 5)}},
      {"none left", "", 500, {}},
      {"its turn had come", ask({7}), 0, {call("call", 7)}},
      {"a user being dialled is passed over", ask({8, 9}), 500, {call("busy", 8), call("call", 9)}},
      {"a long pause gives one turn, not many", ask({10, 11}), 60000, {call("call", 10)}},
      {"and the next 500 ms on", "", 500, {call("call", 11)}},
  };
  hooks.busyPort = 8;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    ASSERT_TRUE(feed(link, s.frames));
    link.tick(s.tickMs);
    EXPECT_EQ(hooks.log, s.calls);
    hooks.log.clear();
  }
}

TEST_F(ServerSide, IdentificationRenamesTheKnownServerAndKeepsWhatTheClientSet) {
  pool().addServer(kServerIp, kServerPort);
  auto* known = static_cast<ServerMeta*>(pool().servers().getAt(0));
  ASSERT_NE(known, nullptr);
  known->setPriority(1);
  known->setPing(250);
  known->failures = 3;
  known->timer = 1234;
  known->setUsersFiles(7, 8);
  // The link of "c <n>": a record holding the address only.
  MainServer link(pool(), linkRecord().get());
  using testsupport::WireTag;
  namespace tagname = testsupport::tagname;
  for (const char* name : {"first", "second", "second"}) {
    ASSERT_TRUE(feed(link, frame(0x41, serverbody::identification(
                                           kServerIp, kServerPort,
                                           {WireTag::string(tagname::kName, name),
                                            WireTag::string(tagname::kDescription, "d"),
                                            WireTag::integer(std::string("\x0E", 1), 2)}))));
  }
  ASSERT_EQ(pool().servers().getList()->size(), 1);
  EXPECT_STREQ(known->getName(), "second");
  int names = 0;
  LLNode* cursor = nullptr;
  while (void* item = LL::next(known->getTagList(), cursor)) {
    const char* n = static_cast<MetaTag*>(item)->getOwnName();
    if (n != nullptr && std::string(n) == tagOneByteName(TagId::Name)) ++names;
  }
  EXPECT_EQ(names, 1);
  EXPECT_NE(known->findTag(tagOneByteName(TagId::Description)), nullptr);
  // The user's priority and the client's own figures are neither the server's nor the link
  // record's to set.
  EXPECT_EQ(known->priority, 1);
  EXPECT_EQ(known->getTagIntById(TagId::Pref), 1);
  EXPECT_EQ(known->ping, 250);
  EXPECT_EQ(known->score, 3000000 - 250 + 100000);
  EXPECT_EQ(known->failures, 3);
  EXPECT_EQ(known->timer, 1234);
  EXPECT_EQ(known->getTagInt(kUsersTag), 7);
  EXPECT_EQ(known->getTagInt(kFilesTag), 8);
  // Shown once per name: the same identification again is no news.
  EXPECT_EQ(ui.log, (std::vector<std::string>{"connected first", "connected second"}));
}

// However a server comes to be known, IP 0 or port 0 keeps it out, as it does for "n" and the
// server list packet; a port of 65535 is a port.
TEST_F(ServerSide, NoWayIntoTheListTakesAddressZeroOrPortZero) {
  const std::vector<testsupport::WireServerRecord> records = {
      {0, 4661, {}}, {0x0200007F, 0, {}}, {0x0300007F, 4661, {}}, {0x0400007F, 65535, {}}};
  testsupport::TempDir dir;
  ASSERT_TRUE(testsupport::writeFile(dir.file("list.met"), testsupport::serverMetFile(records)));
  auto eachRecord = [&](auto&& add) {
    for (const auto& r : records) {
      ServerMeta record;
      record.ip = r.ip;
      record.port = r.port;
      add(record);
    }
  };
  const struct {
    const char* name;
    std::function<void()> add;
  } ways[] = {
      {"server.met", [&] { pool().loadServerList(dir.file("list.met").c_str()); }},
      {"a merged list", [&] { pool().mergeServerList(dir.file("list.met").c_str()); }},
      {"identification", [&] { eachRecord([&](ServerMeta& r) { pool().updateServer(&r); }); }},
      {"add or update",
       [&] { eachRecord([&](ServerMeta& r) { ServerList::addOrUpdate(&pool().servers(), &r); }); }},
      {"address", [&] { eachRecord([&](ServerMeta& r) { pool().addServer(r.ip, r.port); }); }},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    pool().servers().clear();
    way.add();
    std::vector<std::string> listed;
    for (ExServer* server : pool().serverView())
      listed.push_back(std::to_string(server->ip) + ":" + std::to_string(server->port));
    EXPECT_EQ(listed, (std::vector<std::string>{std::to_string(0x0300007F) + ":4661",
                                                std::to_string(0x0400007F) + ":65535"}));
  }
  pool().servers().clear();
}

// Above TCP port 65531 the UDP port (port + 4) would wrap to 0..3: such a server is listed and
// can be linked to, but no datagram goes to it, and no status request counts as unanswered.
TEST_F(ServerSide, AServerWhoseUdpPortWouldWrapGetsNoDatagram) {
  ExServerAnnex annex(pool());
  std::string hash = testsupport::testHash(5);
  auto* bytes = reinterpret_cast<const uint8_t*>(hash.data());
  Ref<Search> search = makeRef<Search>();
  search->addNode(new SN_FindStr("x"), SearchOp::And);
  for (int port : {65532, 65535, 65531}) {
    annex.sendStatusRequest(kServerIp, port);
    annex.sendGetSources(bytes, kServerIp, port);
    annex.sendCallbackRequest(1, kServerIp, port);
    annex.sendSearch(search.get(), kServerIp, port);
    annex.sendSearchAlt(search.get(), kServerIp, port);
  }
  int queued = 0;
  for (UDPPacket* packet : ListView<UDPPacket>(annex.sendQueue())) {
    EXPECT_EQ(packet->getDestination()->get_port(), 65535);
    ++queued;
  }
  EXPECT_EQ(queued, 5);

  // The pool's own walks pass over it: source requests, spread searches and call-backs.
  const uint32_t wrapIp = kServerIp + (2u << 24), otherIp = kServerIp + (3u << 24);
  pool().addServer(wrapIp, 65535);
  pool().addServer(otherIp, kServerPort);
  auto* wrap = static_cast<ExServer*>(pool().servers().getAt(0));
  auto* other = static_cast<ExServer*>(pool().servers().getAt(1));
  MainServer link(pool(), linkRecord().get());
  pool().setCurrentLink(&link);
  pool().requestSources(bytes);
  EXPECT_EQ(wrap->askedHashes.size(), 0);
  EXPECT_EQ(other->askedHashes.size(), 1);
  pool().searchNextServer(search.get(), true);
  EXPECT_EQ(ui.log, std::vector<std::string>{"spread 127.0.0.4"});
  UserMeta user;
  user.clientId = 77;
  user.serverIp = wrapIp;
  user.serverPort = 65535;
  EXPECT_FALSE(gateway.requestCallback(&user));
  pool().setCurrentLink(nullptr);

  // Its status request is never sent, so it never counts as a failure towards removal.
  gateway.options().servRemove.store(1);
  for (int period = 0; period < 8; ++period) pool().run(ExServer::kStatusPeriodMs + 1);
  ASSERT_EQ(pool().servers().getList()->size(), 1);
  EXPECT_EQ(wrap->failures, 0);
  pool().servers().clear();
}

TEST_F(ServerSide, ShortOrForeignDatagramsChangeNothing) {
  ExServerAnnex annex(pool());
  pool().addServer(kServerIp, kServerPort);
  auto* server = static_cast<ServerMeta*>(pool().servers().getAt(0));
  auto datagram = [&](uint8_t opcode, const std::string& body, int fromPort) {
    i4_ram_file_class in(const_cast<char*>(body.data()), static_cast<uint32_t>(body.size()), 0);
    annex.handleDatagram(opcode, &in, kServerIp, fromPort);
  };
  // A status reply cut after its challenge and users: nothing is read with stale bytes.
  datagram(151, std::string(8, '\x01'), kServerPort + 4);
  EXPECT_EQ(server->ping, 1);
  EXPECT_EQ(server->getTagInt(kUsersTag), 0);
  // From another port: another server, unknown.
  datagram(151, serverbody::pingAnswer(0, 5, 6), kServerPort + 5);
  EXPECT_EQ(server->ping, 1);
  // A reply whose challenge is 50 ms old.
  datagram(151, serverbody::pingAnswer(core.millisSinceStart() - 50, 5, 6), kServerPort + 4);
  EXPECT_GE(server->ping, 50);
  EXPECT_EQ(server->getTagInt(kUsersTag), 5);
  EXPECT_EQ(server->getTagInt(kFilesTag), 6);

  // Sources cut short add none; a call-back failure reaches all three.
  datagram(155, serverbody::sources(hooks.known, {{1, 2}, {3, 4}}).substr(0, 23), kServerPort + 4);
  EXPECT_EQ(hooks.log, std::vector<std::string>{"released"});
  hooks.log.clear();
  datagram(158, serverbody::callbackFailed(9), kServerPort + 4);
  EXPECT_EQ(hooks.log.size(), 3u);
  datagram(153, "short", kServerPort + 4);
  EXPECT_TRUE(ui.log.empty());
  out.debugOut.clear();
  datagram(160, "", kServerPort + 4);
  EXPECT_EQ(out.debugOut, "ExServer Unknown Msg: 160\n");
}

TEST_F(ServerSide, DeadServersAreRemovedUnlessKeptByPriority) {
  struct Case {
    const char* name;
    int history;
    int priority;
    int servRemove;
    bool kept;
  };
  const Case cases[] = {
      {"six failures", 6, 0, 1, false},
      {"six failures, priority 2", 6, 2, 1, true},
      {"six failures, removal off", 6, 0, 0, true},
      {"five failures", 5, 0, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gateway.options().servRemove.store(c.servRemove);
    pool().servers().clear();
    pool().addServer(kServerIp, kServerPort);
    auto* server = static_cast<ExServer*>(pool().servers().getAt(0));
    server->failures = c.history;
    server->priority = c.priority;
    pool().run(0);
    EXPECT_EQ(pool().servers().getList()->size(), 1) << "nothing is due before time passes";
    pool().run(1);
    EXPECT_EQ(pool().servers().getList()->size(), c.kept ? 1 : 0);
    if (c.kept) {
      EXPECT_EQ(server->failures, c.history + 1);
    }
  }
}

TEST_F(ServerSide, SourceRequestsAskEachServerOncePerTwentyMinutes) {
  for (uint32_t n = 1; n <= 3; ++n) pool().addServer(kServerIp + (n << 24), kServerPort);
  ServerMeta record;
  record.ip = kServerIp + (1u << 24);
  record.port = kServerPort;
  MainServer link(pool(), &record);
  pool().setCurrentLink(&link);
  // The pool has no annex here: the datagram requests show in the servers' asked lists.
  ServerDownloadSources sources(pool());
  std::string hash = testsupport::testHash(3);
  auto* bytes = reinterpret_cast<const uint8_t*>(hash.data());
  for (int i = 0; i < 5; ++i) {
    sources.addTime(7001);
    sources.requestIfDue(bytes);
  }
  // The first server is the link's: asked over TCP once.
  EXPECT_EQ(sent(link), std::vector<std::string>{"\x19" + hash});
  for (int k = 0; k < 3; ++k) {
    auto* server = static_cast<ExServer*>(pool().servers().getAt(static_cast<uint16_t>(k)));
    EXPECT_EQ(server->askedHashes.size(), 1);
  }
  // Another file, whose hash differs from it only in the last byte, is asked for on its own.
  std::string twin = hash;
  twin[15] = static_cast<char>(twin[15] ^ 1);
  ServerDownloadSources twinSources(pool());
  twinSources.addTime(7001);
  twinSources.requestIfDue(reinterpret_cast<const uint8_t*>(twin.data()));
  EXPECT_EQ(sent(link), (std::vector<std::string>{"\x19" + hash, "\x19" + twin}));
  // Not due before 7000 ms; asked again once a record's 20 minutes are over.
  sources.addTime(100);
  sources.requestIfDue(bytes);
  pool().run(1200001);
  sources.addTime(7001);
  sources.requestIfDue(bytes);
  EXPECT_EQ(sent(link).size(), 3u);
  pool().setCurrentLink(nullptr);
}

// A download that was paused goes on and asks the current server at once; a new one (of a file
// asked about before, by a download since cancelled) asks it at its first due request. Both ask
// even though that server was asked within its twenty minutes, but never twice within 7000 ms.
TEST_F(ServerSide, ANewOrResumedDownloadAsksTheCurrentServerAgain) {
  for (uint32_t n = 1; n <= 2; ++n) pool().addServer(kServerIp + (n << 24), kServerPort);
  ServerMeta record;
  record.ip = kServerIp + (2u << 24);
  record.port = kServerPort;
  MainServer link(pool(), &record);
  pool().setCurrentLink(&link);
  std::string hash = testsupport::testHash(4);
  auto* bytes = reinterpret_cast<const uint8_t*>(hash.data());
  const std::string ask = "\x19" + hash;
  ServerDownloadSources before(pool());
  for (int i = 0; i < 2; ++i) {
    before.addTime(7001);
    before.requestIfDue(bytes);
  }
  EXPECT_EQ(sent(link), std::vector<std::string>{ask});
  struct Step {
    const char* name;
    bool resumed;
    int sinceLastAsk;
    bool asked;
  };
  const Step steps[] = {
      {"resumed within 7000 ms of the last request", true, 7000, false},
      {"resumed later", true, 7001, true},
      {"resumed again at once", true, 0, false},
      {"new, first due request", false, 7001, true},
  };
  size_t asks = 1;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    pool().run(step.sinceLastAsk);
    ServerDownloadSources after(pool());
    if (step.resumed) {
      after.resumed();
    } else {
      after.addTime(step.sinceLastAsk);
    }
    after.requestIfDue(bytes);
    if (step.asked) ++asks;
    EXPECT_EQ(sent(link), std::vector<std::string>(asks, ask));
  }
  // A new download's later requests go the usual way: the current server is not asked again.
  ServerDownloadSources fresh(pool());
  for (int i = 0; i < 3; ++i) {
    pool().run(7001);
    fresh.addTime(7001);
    fresh.requestIfDue(bytes);
  }
  EXPECT_EQ(sent(link).size(), asks + 1);
  pool().setCurrentLink(nullptr);
}

// A shared record as the transfers keep it: with the Priority tag they give every shared file.
FileMeta* sharedFile(uint8_t seed) {
  auto* f = new FileMeta();
  std::string hash = testsupport::testHash(seed);
  std::memcpy(f->hash, hash.data(), 16);
  f->setFileName(("file" + std::to_string(seed)).c_str());
  int priority = 2;
  f->setTagById(TagId::Priority, &priority);
  return f;
}

TEST_F(ServerSide, EachSharedFileIsOfferedOncePerLinkAndNotWhileHashing) {
  MainServer link(pool(), linkRecord().get());
  hooks.shared.add(sharedFile(1));
  hooks.shared.add(sharedFile(2));
  // Files offered in each 0x15 the link queued.
  auto offers = [&] {
    std::vector<size_t> counts;
    for (const std::string& packet : sent(link)) {
      if (packet[0] != 0x15) continue;
      auto files = testsupport::parseFileList(packet.substr(1));
      counts.push_back(files ? files->size() : 999);
      // The Priority tag is the client's own: it is never offered.
      for (const auto& file : files.value_or(std::vector<testsupport::WireFile>{}))
        EXPECT_EQ(testsupport::findTag(file.tags, std::string("\x13", 1)), nullptr);
    }
    return counts;
  };
  gateway.publishFiles();
  EXPECT_TRUE(offers().empty()) << "no link, nothing offered";
  pool().setCurrentLink(&link);
  // A link whose login has no answer yet offers nothing: the server has not taken the client,
  // and its server list request goes first once it has.
  gateway.publishFiles();
  EXPECT_TRUE(offers().empty()) << "nothing before the client ID";
  ASSERT_TRUE(feed(link, frame(0x40, serverbody::clientId(0x0A000001))));
  hooks.ready = false;
  gateway.publishFiles();
  EXPECT_TRUE(offers().empty()) << "nothing while the shared directories are being hashed";
  hooks.ready = true;
  gateway.publishFiles();
  gateway.publishFiles();
  hooks.shared.add(sharedFile(3));
  gateway.publishFiles();
  EXPECT_EQ(offers(), (std::vector<size_t>{2, 0, 1}));
  // A new link offers everything again.
  gateway.resetServerState();
  gateway.publishFiles();
  EXPECT_EQ(offers(), (std::vector<size_t>{2, 0, 1, 3}));
  EXPECT_EQ(hooks.shared.getAt(0)->getTagIntById(TagId::Priority), 2);
  pool().setCurrentLink(nullptr);
}

TEST_F(ServerSide, ASearchWithoutAnExpressionIsNeverSent) {
  MainServer link(pool(), linkRecord().get());
  pool().setCurrentLink(&link);
  gateway.startSearch(new Search());
  EXPECT_EQ(queue.pending(), 0);
  EXPECT_EQ(gateway.currentSearch(), nullptr);
  // A controller's empty search reaches the pool directly: no empty 0x16 or 0x1A body goes out.
  Ref<Search> empty = makeRef<Search>();
  pool().search(empty.get(), true);
  pool().search(empty.get(), false);
  EXPECT_TRUE(sent(link).empty());
  pool().setCurrentLink(nullptr);
}

TEST_F(ServerSide, RequestsGoToTheServersUdpPortWithTheirBodies) {
  ExServerAnnex annex(pool());
  annex.sendStatusRequest(kServerIp, 4661);
  annex.sendCallbackRequest(0x00000123, kServerIp, 4661);
  std::string hash = testsupport::testHash(4);
  annex.sendGetSources(reinterpret_cast<const uint8_t*>(hash.data()), kServerIp, 4661);
  const struct {
    uint8_t opcode;
    int bodySize;
  } expected[] = {{150, 4}, {156, 10}, {154, 16}};
  int k = 0;
  for (UDPPacket* packet : ListView<UDPPacket>(annex.sendQueue())) {
    SCOPED_TRACE(k);
    ASSERT_LT(k, 3);
    EXPECT_EQ(packet->data()[0], 0xE3);
    EXPECT_EQ(packet->data()[1], expected[k].opcode);
    EXPECT_EQ(packet->getTotalSize(), 2 + expected[k].bodySize);
    EXPECT_EQ(packet->getDestination()->get_port(), 4665);
    ++k;
  }
  EXPECT_EQ(k, 3);
}

TEST_F(ServerSide, CallBackRequestsNeedALinkAndUseItForItsOwnServer) {
  UserMeta user;
  user.clientId = 77;
  user.serverIp = kServerIp;
  user.serverPort = kServerPort;
  EXPECT_FALSE(gateway.requestCallback(&user));
  EXPECT_FALSE(gateway.requestCallback(nullptr));
  MainServer link(pool(), linkRecord().get());
  pool().setCurrentLink(&link);
  EXPECT_TRUE(gateway.requestCallback(&user));
  EXPECT_EQ(sent(link), std::vector<std::string>{std::string("\x1C\x4D\0\0\0", 5)});
  pool().setCurrentLink(nullptr);
}

TEST_F(ServerSide, AutomaticConnectEveryMinuteWhileThereIsNoLink) {
  pool().run(10);
  EXPECT_EQ(queue.pending(), 0) << "off by default";
  gateway.options().autoConnect.store(1);
  const struct {
    int elapsed;
    int posted;
  } steps[] = {{10, 1}, {30000, 1}, {29999, 1}, {1, 2}, {59999, 2}, {1, 3}};
  for (const auto& step : steps) {
    pool().run(step.elapsed);
    EXPECT_EQ(queue.pending(), step.posted) << "after " << step.elapsed << " ms";
  }
  // While linked nothing is posted, however long.
  MainServer link(pool(), linkRecord().get());
  pool().setCurrentLink(&link);
  pool().run(120000);
  EXPECT_EQ(queue.pending(), 3);
  pool().setCurrentLink(nullptr);
  EXPECT_NE(out.out.find("automatically connecting\n"), std::string::npos);
}

TEST_F(ServerSide, ServerMetIsNotWrittenBeforeItWasLoaded) {
  testsupport::TempDir dir;
  core.options.loadSettings(dir.path().c_str());
  const std::string met = testsupport::serverMetFile({{kServerIp, kServerPort, {}}});
  ASSERT_TRUE(testsupport::writeFile(dir.file("server.met"), met));
  // A quit before the saved state loaded keeps the file.
  gateway.saveState();
  std::string bytes;
  ASSERT_TRUE(testsupport::readFile(dir.file("server.met"), &bytes));
  EXPECT_EQ(bytes, met);

  gateway.loadState();
  ASSERT_EQ(pool().servers().getList()->size(), 1);
  pool().addServer(kServerIp, kServerPort + 1);
  gateway.saveState();
  ASSERT_TRUE(testsupport::readFile(dir.file("server.met"), &bytes));
  auto saved = testsupport::parseServerMet(bytes);
  ASSERT_TRUE(saved.has_value());
  ASSERT_EQ(saved->size(), 2u);
  EXPECT_EQ(saved->at(1).port, kServerPort + 1);
}

// A protocol whose name resolution waits until the test lets it go, so an attempt stays pending;
// then it resolves nothing (the connect fails), or resolves the name as usual.
class HeldProtocol : public i4_tcpip_protocol {
 public:
  explicit HeldProtocol(bool resolves = false) : i4_tcpip_protocol(nullptr), resolves_(resolves) {}
  i4_address* resolve(const char* name) override {
    released_.wait();
    return resolves_ ? i4_tcpip_protocol::resolve(name) : nullptr;
  }
  std::promise<void> release;

 private:
  bool resolves_;
  std::shared_future<void> released_ = release.get_future().share();
};

TEST_F(ServerSide, ARefusedConnectNeitherDeadlocksNorStopsTheChain) {
  auto* held = new HeldProtocol();
  testsupport::protocols().install(held);
  {
    SocketPool sockets{testsupport::protocols()};
    // The registry goes first: it waits for its connect threads, whose links report to the pool.
    ServerGateway connecting(core);
    ConnectRegistry registry(&sockets, 200);
    connecting.startWith(nullptr, &registry, &queue, nullptr);
    ServerPool& p = connecting.serverPool();
    p.addServer(kServerIp, kServerPort);
    p.connectTo(nullptr);
    EXPECT_TRUE(p.isConnecting());
    // The same server again while its attempt is pending: refused inside the pool's own step.
    auto again = std::async(std::launch::async, [&] {
      TaskThreadScope taskThread;  // the pool's steps run on the task thread
      p.connectTo(std::make_unique<ServerAddress>(kServerIp, kServerPort));
      p.connectNextLocked();
    });
    ASSERT_EQ(again.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_NE(out.out.find("Already trying to connect to that server."), std::string::npos);
    // The pending attempt fails: the failure is reported and the chain moves on.
    held->release.set_value();
    ASSERT_TRUE(testsupport::runUntil(sockets, [&] { return queue.pending() > 0; }));
    EXPECT_NE(out.out.find("Can't connect to: 127.0.0.1"), std::string::npos);
  }
  testsupport::protocols().install(i4_create_tcpip_protocol(nullptr));
}

// The pool of a gateway whose links really connect, through a socket pool the test drives: its
// slices pass only the elapsed time the test gives them.
class LiveServers {
 public:
  LiveServers(Core& core, TransferHooks& hooks, MessageQ& queue) : gateway_(core) {
    gateway_.setTransferHooks(hooks);
    gateway_.startWith(nullptr, &registry_, &queue, nullptr);
  }
  // Links still open are closed, so none outlives the pool.
  ~LiveServers() {
    pool().disconnect();
    testsupport::runUntil(sockets, [&] { return pool().currentLink() == nullptr; });
  }
  ServerPool& pool() { return gateway_.serverPool(); }
  // Slices with no time passing until the predicate holds.
  bool runUntil(const std::function<bool()>& predicate) {
    return testsupport::runUntil(sockets, predicate, std::chrono::milliseconds(5000), 0);
  }
  // Connects to the server and runs until the link is logged in and the server has its lists-th
  // list request, after which it sends nothing of its own: the link then, else null.
  MainServer* logIn(testsupport::FakeIndexServer& server, size_t lists = 1) {
    pool().connectTo(std::make_unique<ServerAddress>(kServerIp, server.tcpPort()));
    const bool in = runUntil([&] {
      return pool().currentLink() && pool().currentLink()->isLoggedIn() &&
             server.received(testsupport::FakeIndexServer::Transport::Tcp, 0x14).size() >= lists;
    });
    return in ? pool().currentLink() : nullptr;
  }

  SocketPool sockets{testsupport::protocols()};

 private:
  ServerGateway gateway_;
  // Goes first: it waits for its connect threads, whose links report to the pool.
  ConnectRegistry registry_{&sockets};
};

TEST_F(ServerSide, ALoginWithoutAClientIdFailsAfterAMinuteAndTheChainGoesOn) {
  using Transport = testsupport::FakeIndexServer::Transport;
  testsupport::FakeIndexServer silent, good;
  silent.setLoginReply(testsupport::FakeIndexServer::LoginReply::Silent);
  LiveServers live(core, hooks, queue);
  ServerPool& p = live.pool();
  // Answered status requests put the silent server first.
  p.addServer(kServerIp, silent.tcpPort());
  p.addServer(kServerIp, good.tcpPort());
  p.updateServerStatus(kServerIp, silent.tcpPort(), 10, 0, 0);
  p.updateServerStatus(kServerIp, good.tcpPort(), 20, 0, 0);
  p.connectTo(nullptr);
  ASSERT_TRUE(live.runUntil([&] {
    return p.currentLink() != nullptr && !silent.received(Transport::Tcp, 0x01).empty();
  }));
  // 59999 ms: a millisecond short of the minute.
  live.sockets.run(59999);
  live.sockets.run(0);
  EXPECT_NE(p.currentLink(), nullptr) << "still within the minute";
  EXPECT_EQ(queue.pending(), 0);

  // 60000 ms: the minute is up; the attempt fails as a refused login does, and the next server is
  // tried.
  live.sockets.run(1);
  ASSERT_TRUE(live.runUntil([&] { return queue.pending() > 0; }));
  EXPECT_EQ(p.currentLink(), nullptr);
  EXPECT_NE(out.out.find("Can't connect to: 127.0.0.1"), std::string::npos);
  p.connectNextLocked();  // what the handler does for the message
  ASSERT_TRUE(live.runUntil([&] { return !good.received(Transport::Tcp, 0x14).empty(); }));
  EXPECT_FALSE(p.isConnecting());

  // A link with its client ID is kept however long.
  live.sockets.run(120000);
  live.sockets.run(0);
  ASSERT_NE(p.currentLink(), nullptr);
  EXPECT_TRUE(p.currentLink()->isLoggedIn());
}

// A frame the server begins and does not finish within a minute ends the link, as a login without
// a client ID does; the minute starts again with each frame, and neither quiet time between frames
// nor time in which the client's own limit held the reading back counts.
TEST_F(ServerSide, AFrameLeftUnfinishedForAMinuteEndsTheLink) {
  testsupport::FakeIndexServer server;
  LiveServers live(core, hooks, queue);
  ServerPool& p = live.pool();
  const std::string status = frame(0x34, serverbody::status(1, 2));
  struct Case {
    const char* name;
    size_t sent;  // bytes of the status frame (5 of header, 9 of body) sent before the pause
    int headerRead;
    uint32_t bodyRead;
  };
  const Case cases[] = {{"header begun", 3, 3, 0}, {"body begun", 8, 5, 3}};
  size_t links = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Once the server has the list request it has answered it too: nothing else of its own comes.
    MainServer* link = live.logIn(server, ++links);
    ASSERT_NE(link, nullptr);
    auto holds = [&](int header, uint32_t body) {
      return live.runUntil([&] {
        return link->getReadPacket().getHeaderBytesRead() == header &&
               link->getReadPacket().getBodyBytesRead() == body;
      });
    };
    live.sockets.run(120000);
    ui.log.clear();
    ASSERT_TRUE(server.injectRaw(status.substr(0, c.sent)));
    ASSERT_TRUE(holds(c.headerRead, c.bodyRead));
    live.sockets.run(30000);
    // The frame completes and the next one begins: its own minute starts.
    ASSERT_TRUE(server.injectRaw(status.substr(c.sent) + status.substr(0, c.sent)));
    ASSERT_TRUE(live.runUntil([&] { return !ui.log.empty(); }));
    EXPECT_EQ(ui.log, std::vector<std::string>{"status 2 1"});
    ASSERT_TRUE(holds(c.headerRead, c.bodyRead));
    live.sockets.run(59999);
    live.sockets.run(0);
    EXPECT_EQ(p.currentLink(), link) << "still within the minute";
    live.sockets.run(1);
    ASSERT_TRUE(live.runUntil([&] { return p.currentLink() == nullptr; }));
    EXPECT_TRUE(server.waitForDisconnect());
  }
  EXPECT_EQ(queue.pending(), 2) << "the publish of each login, and no connect chain";

  // Slices in which the client's own download limit let nothing be read do not count: the link
  // asks its connection whether its last read was held back.
  MainServer held(p, linkRecord().get());
  ASSERT_TRUE(feed(held, status.substr(0, 8)));
  // One read step of the bytes with that budget; the bytes it took.
  auto readStep = [&](int budget, std::string bytes) {
    i4_ram_file_class in(bytes.data(), static_cast<uint32_t>(bytes.size()), 0);
    receiveBudget = budget;
    held.readPacketFrom(&in);
    receiveBudget = kUnlimitedBudget;
    return in.tell();
  };
  EXPECT_EQ(readStep(0, status.substr(8)), 0);
  EXPECT_TRUE(held.readHeldBack());
  held.tick(60000);
  EXPECT_FALSE(held.isClosing());
  // A read with budget left, which found nothing: the server's silence counts from here, also
  // while the budget is spent by others after this link's read.
  EXPECT_EQ(readStep(kUnlimitedBudget, ""), 0);
  EXPECT_FALSE(held.readHeldBack());
  receiveBudget = 0;
  held.tick(59999);
  receiveBudget = kUnlimitedBudget;
  EXPECT_FALSE(held.isClosing());
  held.tick(1);
  EXPECT_TRUE(held.isClosing());
}

// A read held back by the client's download limit, then a silent server: each slice after it
// finds whether the link's read was held back anew, so once the limit lets the pool read again the
// server's silence counts and the frame's minute ends the link.
TEST_F(ServerSide, ASilentServerAfterAHeldBackReadEndsTheLinkOnceReadingResumes) {
  testsupport::FakeIndexServer server;
  LiveServers live(core, hooks, queue);
  ServerPool& p = live.pool();
  MainServer* link = live.logIn(server);
  ASSERT_NE(link, nullptr);
  const std::string status = frame(0x34, serverbody::status(1, 2));
  ASSERT_TRUE(server.injectRaw(status.substr(0, 8)));
  ASSERT_TRUE(live.runUntil([&] { return link->getReadPacket().getBodyBytesRead() == 3; }));
  // Its next read step finds the budget spent; the rest of the frame never comes.
  std::string rest = status.substr(8);
  i4_ram_file_class in(rest.data(), static_cast<uint32_t>(rest.size()), 0);
  receiveBudget = 0;
  link->readPacketFrom(&in);
  receiveBudget = kUnlimitedBudget;
  ASSERT_TRUE(link->readHeldBack());
  // The first slice's time was held back; 59,999 ms of silence after it are within the minute.
  live.sockets.run(60000);
  live.sockets.run(59999);
  live.sockets.run(0);
  EXPECT_EQ(p.currentLink(), link);
  live.sockets.run(1);
  EXPECT_TRUE(live.runUntil([&] { return p.currentLink() == nullptr; }));
}

// The server link's frames stay out of the budget that peers' unfinished frames share: under a
// budget smaller than the server's frame, the frame is taken whole and the link goes on.
TEST_F(ServerSide, TheServerLinksFramesStayOutOfThePeersFrameBudget) {
  testsupport::FakeIndexServer server;
  LiveServers live(core, hooks, queue);
  ServerPool& p = live.pool();
  MainServer* link = live.logIn(server);
  ASSERT_NE(link, nullptr);
  FrameBudget& budget = live.sockets.frameBudget();
  budget.setLimit(1000);
  // 5,014 bytes: a status and 5,000 bytes more, sent in two pieces.
  const std::string status = frame(0x34, serverbody::status(1, 2) + std::string(5000, 'p'));
  ui.log.clear();
  ASSERT_TRUE(server.injectRaw(status.substr(0, 3000)));
  ASSERT_TRUE(live.runUntil([&] { return link->getReadPacket().getBodyBytesRead() == 2995; }));
  EXPECT_EQ(budget.total(), 0);
  ASSERT_TRUE(server.injectRaw(status.substr(3000)));
  ASSERT_TRUE(live.runUntil([&] { return !ui.log.empty(); }));
  EXPECT_EQ(ui.log, std::vector<std::string>{"status 2 1"});
  EXPECT_EQ(p.currentLink(), link);
}

// The frame under way is given a minute for each 512 bytes it gains: a slow server's frame is kept
// to its end, while one that gains less than that in a minute ends the link.
TEST_F(ServerSide, AFrameThatKeepsGainingIsKeptAndATrickleEndsTheLink) {
  // 2,006 bytes: 5 of header, the opcode, the two figures and 1,992 bytes more.
  const std::string slow = frame(0x34, serverbody::status(1, 2) + std::string(1992, 'p'));
  ASSERT_EQ(slow.size(), 2006u);
  {
    SCOPED_TRACE("2,006 bytes at 30 bytes a second");
    ui.log.clear();
    MainServer link(pool(), linkRecord().get());
    int seconds = 0;
    for (size_t at = 0; at < slow.size(); at += 30, ++seconds) {
      ASSERT_TRUE(feed(link, slow.substr(at, 30)));
      link.tick(1000);
      ASSERT_FALSE(link.isClosing()) << "after " << seconds + 1 << " s, " << at + 30 << " bytes";
    }
    EXPECT_EQ(seconds, 67);
    EXPECT_EQ(ui.log, std::vector<std::string>{"status 2 1"});
  }
  // Rows at the floor: the bytes gained over the first minute (header included), half of them at
  // once and the rest by 30 s, then whether the link is still there at 60 s.
  const std::string big = frame(0x99, std::string(10000, 'b'));
  struct Case {
    size_t gained;
    bool kept;
  };
  const Case cases[] = {{512, true}, {511, false}, {2, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gained);
    MainServer link(pool(), linkRecord().get());
    ASSERT_TRUE(feed(link, big.substr(0, c.gained / 2)));
    link.tick(30000);
    ASSERT_TRUE(feed(link, big.substr(c.gained / 2, c.gained - c.gained / 2)));
    link.tick(30000);
    EXPECT_EQ(!link.isClosing(), c.kept);
    if (!c.kept) continue;
    // A new minute from there, which needs 512 bytes more.
    link.tick(59999);
    EXPECT_FALSE(link.isClosing());
    link.tick(1);
    EXPECT_TRUE(link.isClosing());
  }
}

// "sc" ends the attempt under way, also one whose link is still connecting or waits for its
// client ID; with the attempt over, that end is no failure and tries no other server.
TEST_F(ServerSide, StopConnectingEndsTheAttemptInFlight) {
  using Transport = testsupport::FakeIndexServer::Transport;
  testsupport::FakeIndexServer silent;
  silent.setLoginReply(testsupport::FakeIndexServer::LoginReply::Silent);
  auto* held = new HeldProtocol(true);
  testsupport::protocols().install(held);
  {
    LiveServers live(core, hooks, queue);
    ServerPool& p = live.pool();
    struct Case {
      const char* name;
      bool connected;
    };
    const Case cases[] = {{"still connecting", false}, {"waiting for the client ID", true}};
    int connections = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      silent.clearReceived();
      p.connectTo(std::make_unique<ServerAddress>(kServerIp, silent.tcpPort()));
      ASSERT_TRUE(p.isConnecting());
      if (c.connected) {
        ASSERT_TRUE(live.runUntil([&] { return !silent.received(Transport::Tcp, 0x01).empty(); }));
      }
      p.stopConnecting();
      EXPECT_FALSE(p.isConnecting());
      if (!c.connected) held->release.set_value();
      ++connections;
      ASSERT_TRUE(live.runUntil([&] {
        return silent.connections() == connections && !silent.connected() &&
               p.currentLink() == nullptr;
      }));
      EXPECT_EQ(silent.received(Transport::Tcp, 0x01).size(), c.connected ? 1u : 0u);
    }
    EXPECT_EQ(out.out.find("Can't connect to"), std::string::npos);
    EXPECT_EQ(queue.pending(), 0);
  }
  testsupport::protocols().install(i4_create_tcpip_protocol(nullptr));
}

}  // namespace
