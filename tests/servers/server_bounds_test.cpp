// What index servers and strangers can make the client keep and do: the known-server list under
// floods of server lists and saved lists, the ageing work of one slice, the pace of status requests
// to newly learned servers, UDP answers, taken only from known servers and bounded per search, and
// call-back requests, sent only to known servers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/Core.h"
#include "core/FileList.h"
#include "core/FileMeta.h"
#include "core/MessageQ.h"
#include "core/Search.h"
#include "core/TransferHooks.h"
#include "core/UserMeta.h"
#include "foundation/ListLock.h"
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
#include "support/fake_wire.h"
#include "support/heap_usage.h"
#include "support/pool_helpers.h"
#include "support/temp_dir.h"
#include "v4oru/error/error.h"
#include "v4oru/file/file.h"

namespace {

using testsupport::WireServerAddress;
using testsupport::WireServerRecord;
namespace serverbody = testsupport::serverbody;

constexpr uint32_t kServerIp = 0x0100007F;  // 127.0.0.1
constexpr int kServerPort = 4661;
constexpr int kMaxKnown = ServerPool::kMaxKnownServers;

// 10.x.y.z for the n-th flooded server, in the wire's memory order.
uint32_t floodIp(uint32_t n) {
  return 0x0000000Au | ((n + 1) << 8);
}

// Keeps every result it is given, as the console's result list does.
struct KeepingServerUI : ServerUI {
  ~KeepingServerUI() override { kept.clear(); }
  void searchResult(FileMeta* record) override { kept.add(record); }
  FileList kept;
};

struct RecordingHooks : TransferHooks {
  struct Target : SourceTarget {
    explicit Target(RecordingHooks& h) : hooks(h) {}
    void addSource(const UserMeta&) override { hooks.log.push_back("source"); }
    RecordingHooks& hooks;
  };
  void downloadCallbackFailed(uint32_t, uint32_t) override { log.push_back("dl failed"); }
  void uploadCallbackFailed(uint32_t, uint32_t) override { log.push_back("ul failed"); }
  void friendCallbackFailed(uint32_t, uint32_t) override {}
  std::unique_ptr<SourceTarget> findDownload(const uint8_t*) override {
    return std::make_unique<Target>(*this);
  }
  std::vector<std::string> log;
};

class ServerBounds : public ::testing::Test {
 protected:
  // The test drives the tasks by hand, standing in for the task thread.
  TaskThreadScope taskThread_;

  void SetUp() override {
    testsupport::installPlainProtocol();
    gateway.setTransferHooks(hooks);
    setServerUI(&ui);
    // The socket pool is never run: the annex's datagrams stay in its send queue to be counted.
    sockets = std::make_unique<SocketPool>(testsupport::protocols());
    gateway.startWith(sockets.get(), nullptr, &queue, nullptr);
  }
  void TearDown() override { setServerUI(nullptr); }
  ServerPool& pool() { return gateway.serverPool(); }
  int known() { return pool().servers().getList()->size(); }
  bool listed(uint32_t ip, int port) {
    ListLock hold(pool().servers().getList());
    return ServerList::findServer(&pool().servers(), ip, port) != nullptr;
  }
  // Status requests the annex has queued so far.
  int statusRequests() {
    int n = 0;
    for (UDPPacket* packet : ListView<UDPPacket>(pool().annex()->sendQueue()))
      if (packet->data()[1] == ServerUdpOp::StatusRequest) ++n;
    return n;
  }
  // The link's server sends server lists naming `count` new servers, 255 to a packet.
  void floodServerList(MainServer& link, uint32_t count) {
    for (uint32_t from = 0; from < count; from += 255) {
      std::vector<WireServerAddress> list;
      for (uint32_t n = from; n < count && n < from + 255; ++n) list.push_back({floodIp(n), 4661});
      std::string bytes = testsupport::wireFrame(0x32, serverbody::serverList(list));
      i4_ram_file_class in(bytes.data(), static_cast<uint32_t>(bytes.size()), 0);
      ASSERT_TRUE(link.readPacketFrom(&in));
    }
  }

  testsupport::CaptureUI out;
  RecordingHooks hooks;
  KeepingServerUI ui;
  MessageQ queue;
  // Made once the protocol is installed; destroyed after the gateway, which it outlives.
  std::unique_ptr<SocketPool> sockets;
  Core core;
  ServerGateway gateway{core};
};

std::unique_ptr<ServerMeta> linkRecord() {
  auto r = std::make_unique<ServerMeta>();
  r->ip = kServerIp;
  r->port = kServerPort;
  return r;
}

using testsupport::WireTag;
using testsupport::WireTags;
namespace tagname = testsupport::tagname;

// `count` int tags named <prefix><6 digits>: 15 bytes each with a two-letter prefix.
WireTags numberedTags(const std::string& prefix, int count) {
  WireTags tags;
  for (int i = 0; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "%s%06d", prefix.c_str(), i);
    tags.push_back(WireTag::integer(name, static_cast<uint32_t>(i)));
  }
  return tags;
}

WireTag blobTag(const std::string& name, size_t length) {
  std::string value = testsupport::WireWriter().u32(static_cast<uint32_t>(length)).bytes();
  return WireTag{7, name, value + std::string(length, 'b')};
}

// A name, a description of 1,000 characters, then the tags given.
WireTags withNameAndDescription(const std::string& name, WireTags others) {
  WireTags tags = {WireTag::string(tagname::kName, name),
                   WireTag::string(tagname::kDescription, std::string(1000, 'd'))};
  tags.insert(tags.end(), others.begin(), others.end());
  return tags;
}

int tagCount(const Meta& record) {
  return record.getTagList()->size();
}

std::string description(const Meta& record) {
  char text[2048];
  record.getTagStringById(TagId::Description, text, sizeof text);
  return text;
}

TEST_F(ServerBounds, AServerListFloodKeepsTheListBoundedWithTheUsersOwnAndPreferredServers) {
  const uint32_t userIp = 0x0200007F;
  const uint32_t preferredIp = 0x0300007F;
  pool().addServer(userIp, 4661, ServerOrigin::User);
  pool().addServer(preferredIp, 4661);
  pool().setServerPriority(preferredIp, 4661, 2);
  auto record = linkRecord();
  MainServer link(pool(), record.get());
  pool().setCurrentLink(&link);

  size_t before = testsupport::liveHeapBytes();
  floodServerList(link, 20000);
  size_t grown = testsupport::liveHeapBytes() - before;
  std::printf("20,000 servers listed by the server: %d kept, heap +%zu KB\n", known(),
              grown / 1024);
  EXPECT_LE(known(), kMaxKnown);
  EXPECT_LE(grown, static_cast<size_t>(kMaxKnown) * 512);
  EXPECT_TRUE(listed(userIp, 4661));
  EXPECT_TRUE(listed(preferredIp, 4661));

  // The user's own server still gets in, in place of a learned one.
  pool().addServer(0x0400007F, 4661, ServerOrigin::User);
  EXPECT_TRUE(listed(0x0400007F, 4661));
  EXPECT_LE(known(), kMaxKnown);

  // What is kept is what is saved.
  testsupport::TempDir dir;
  ASSERT_TRUE(pool().saveServerList(dir.file("server.met").c_str()));
  std::string bytes;
  ASSERT_TRUE(testsupport::readFile(dir.file("server.met"), &bytes));
  auto saved = testsupport::parseServerMet(bytes);
  ASSERT_TRUE(saved.has_value());
  EXPECT_LE(saved->size(), static_cast<size_t>(kMaxKnown));
  pool().setCurrentLink(nullptr);
}

TEST_F(ServerBounds, ALoadedOrMergedFileKeepsTheHighestPriorityServersUpToTheBound) {
  testsupport::TempDir dir;
  // Four times the bound; the ten at the end of the file have priority 2.
  const uint32_t count = 4 * kMaxKnown;
  std::vector<WireServerRecord> records;
  for (uint32_t n = 0; n < count; ++n) {
    WireServerRecord r{floodIp(n), 4661, {}};
    if (n >= count - 10) r.tags.push_back(testsupport::WireTag::integer("\x0E", 2));
    records.push_back(r);
  }
  ASSERT_TRUE(testsupport::writeFile(dir.file("list.met"), testsupport::serverMetFile(records)));
  struct Case {
    const char* name;
    bool merge;
  };
  const Case cases[] = {{"server.met loaded", false}, {"tempServer.met merged", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pool().servers().clear();
    pool().addServer(kServerIp, kServerPort, ServerOrigin::User);
    size_t before = testsupport::liveHeapBytes();
    if (c.merge) {
      pool().mergeServerList(dir.file("list.met").c_str());
    } else {
      pool().loadServerList(dir.file("list.met").c_str());
    }
    size_t grown = testsupport::liveHeapBytes() - before;
    std::printf("%s with %u servers: %d kept, heap +%zu KB\n", c.name, count, known(),
                grown / 1024);
    EXPECT_EQ(known(), kMaxKnown);
    // A record read from a file carries the figures' tags.
    EXPECT_LE(grown, static_cast<size_t>(kMaxKnown) * 1024);
    EXPECT_TRUE(listed(kServerIp, kServerPort));
    for (uint32_t n = count - 10; n < count; ++n) EXPECT_TRUE(listed(floodIp(n), 4661)) << n;
  }
}

TEST_F(ServerBounds, EachSliceAgesABoundedNumberOfServersAndStillReachesThemAll) {
  for (int size : {100, kMaxKnown}) {
    SCOPED_TRACE(size);
    pool().servers().clear();
    for (int n = 0; n < size; ++n) pool().addServer(floodIp(static_cast<uint32_t>(n)), 4661);
    // Every server stopped answering long ago: each is dropped when the ageing reaches it.
    {
      ListLock hold(pool().servers().getList());
      for (ExServer* server : pool().serverView()) server->failures = 6;
    }
    int passes = 0;
    int most = 0;
    while (known() > 0 && passes < 10000) {
      pool().run(30);
      most = std::max(most, pool().agedLastPass());
      ++passes;
    }
    EXPECT_EQ(known(), 0);
    EXPECT_LE(most, ServerPool::kServersAgedPerPass);
    EXPECT_LE(passes, size / ServerPool::kServersAgedPerPass + 2);
  }
}

TEST_F(ServerBounds, StatusRequestsToNewlyLearnedServersArePaced) {
  auto record = linkRecord();
  MainServer link(pool(), record.get());
  pool().setCurrentLink(&link);
  floodServerList(link, kMaxKnown);
  pool().run(30);
  EXPECT_GE(statusRequests(), 1) << "the first ones go out at once";
  // 100 s of slices.
  for (int t = 30; t < 100000; t += 30) pool().run(30);
  int sent = statusRequests();
  std::printf("%d servers learned: %d status requests in 100 s\n", known(), sent);
  EXPECT_LE(sent, ServerPool::kStatusRequestBurst + 100 * ServerPool::kStatusRequestsPerSecond);
  EXPECT_GE(sent, 100 * ServerPool::kStatusRequestsPerSecond / 2);
  pool().setCurrentLink(nullptr);
}

// A low-ID user's server may be named by the user itself (its greeting): a call-back request for
// it goes over the link when that is the current server, by datagram when it is a server we know,
// and nowhere otherwise, so a peer cannot have us send datagrams to an address of its choice.
TEST_F(ServerBounds, CallBackRequestsGoOnlyToTheCurrentOrAKnownServer) {
  const uint32_t knownIp = 0x0200007F;
  auto record = linkRecord();
  MainServer link(pool(), record.get());
  pool().setCurrentLink(&link);
  pool().addServer(knownIp, kServerPort);
  auto callbacks = [&] {
    int n = 0;
    for (UDPPacket* packet : ListView<UDPPacket>(pool().annex()->sendQueue()))
      if (packet->data()[1] == ServerUdpOp::CallbackRequest) ++n;
    return n;
  };
  struct Case {
    const char* name;
    uint32_t serverIp;
    uint16_t serverPort;
    bool requested;
    int datagrams;
  };
  const Case cases[] = {
      {"the current server", kServerIp, kServerPort, true, 0},
      {"a known server", knownIp, kServerPort, true, 1},
      {"an address no server has", 0x0900000A, kServerPort, false, 0},
      {"a known server's address, another port", knownIp, kServerPort + 1, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = callbacks();
    UserMeta user;
    user.clientId = 77;
    user.serverIp = c.serverIp;
    user.serverPort = c.serverPort;
    EXPECT_EQ(gateway.requestCallback(&user), c.requested);
    EXPECT_EQ(callbacks() - before, c.datagrams);
  }
  pool().setCurrentLink(nullptr);
}

TEST_F(ServerBounds, UdpAnswersAreTakenOnlyFromAKnownServersUdpPort) {
  pool().addServer(kServerIp, kServerPort);
  ExServerAnnex& annex = *pool().annex();
  const std::string result =
      testsupport::WireWriter()
          .file(testsupport::WireFile::make(testsupport::testHash(1), "a.mp3", 5))
          .bytes();
  struct Sender {
    const char* name;
    uint32_t ip;
    int udpPort;
    bool taken;
  };
  const Sender senders[] = {
      {"the server's UDP port", kServerIp, kServerPort + 4, true},
      {"the server's address, another port", kServerIp, kServerPort + 5, false},
      {"another address, the server's port", 0x0200007F, kServerPort + 4, false},
  };
  for (const Sender& s : senders) {
    SCOPED_TRACE(s.name);
    auto datagram = [&](uint8_t opcode, const std::string& body) {
      i4_ram_file_class in(const_cast<char*>(body.data()), static_cast<uint32_t>(body.size()), 0);
      annex.handleDatagram(opcode, &in, s.ip, s.udpPort);
    };
    ui.kept.clear();
    hooks.log.clear();
    datagram(ServerUdpOp::SearchResult, result);
    datagram(ServerUdpOp::FoundSources, serverbody::sources(testsupport::testHash(2), {{5, 6}}));
    datagram(ServerUdpOp::CallbackFailed, serverbody::callbackFailed(9));
    EXPECT_EQ(ui.kept.getList()->size(), s.taken ? 1 : 0);
    const std::vector<std::string> answered = {"source", "dl failed", "ul failed"};
    EXPECT_EQ(hooks.log, s.taken ? answered : std::vector<std::string>());
  }
}

TEST_F(ServerBounds, UdpResultsKeptPerSearchAreBounded) {
  pool().addServer(kServerIp, kServerPort);
  ExServerAnnex& annex = *pool().annex();
  auto record = linkRecord();
  MainServer link(pool(), record.get());
  pool().setCurrentLink(&link);
  Ref<Search> search = makeRef<Search>();
  search->addNode(new SN_MatchAll(), 0);
  auto resultsFromServer = [&](int count) {
    for (int n = 0; n < count; ++n) {
      std::string body =
          testsupport::WireWriter()
              .file(testsupport::WireFile::make(testsupport::testHash(static_cast<uint8_t>(n)),
                                                "file" + std::to_string(n) + ".mp3", 5))
              .bytes();
      i4_ram_file_class in(body.data(), static_cast<uint32_t>(body.size()), 0);
      annex.handleDatagram(ServerUdpOp::SearchResult, &in, kServerIp, kServerPort + 4);
    }
  };
  pool().search(search.get(), true);
  size_t before = testsupport::liveHeapBytes();
  resultsFromServer(50000);
  size_t grown = testsupport::liveHeapBytes() - before;
  std::printf("50,000 UDP results: %d kept, heap +%zu KB\n", ui.kept.getList()->size(),
              grown / 1024);
  EXPECT_EQ(ui.kept.getList()->size(), ServerGateway::kMaxResultsPerSearch);
  EXPECT_LE(grown, static_cast<size_t>(ServerGateway::kMaxResultsPerSearch) * 1024);
  // The next search takes results again.
  pool().search(search.get(), true);
  resultsFromServer(10);
  EXPECT_EQ(ui.kept.getList()->size(), ServerGateway::kMaxResultsPerSearch + 10);
  pool().setCurrentLink(nullptr);
}

// A server's identification (0x41) gives its record the tags it names, a few at most: a name and
// a description (cut to 128 characters) always, tags of other names while the record has room,
// and none whose encoding is over 256 bytes.
TEST_F(ServerBounds, AnIdentificationGivesTheServersRecordABoundedSetOfTags) {
  struct Case {
    const char* name;
    WireTags others;
    int kept;
  };
  const Case cases[] = {
      {"16 tags of other names", numberedTags("xa", 16), 18},
      {"17 tags of other names", numberedTags("xb", 17), 19},
      {"18 tags of other names", numberedTags("xc", 18), 19},
      {"a tag of 256 bytes (a blob of 248)", {blobTag("b", 248)}, 3},
      {"a tag of 257 bytes (a blob of 249)", {blobTag("b", 249)}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pool().servers().clear();
    pool().addServer(kServerIp, kServerPort, ServerOrigin::User);
    MainServer link(pool(), linkRecord().get());
    std::string frame = testsupport::wireFrame(
        0x41, serverbody::identification(kServerIp, kServerPort,
                                         withNameAndDescription("Named", c.others)));
    i4_ram_file_class in(frame.data(), static_cast<uint32_t>(frame.size()), 0);
    ASSERT_TRUE(link.readPacketFrom(&in));
    ASSERT_EQ(known(), 1);
    ListLock hold(pool().servers().getList());
    const ExServer& record = **pool().serverView().begin();
    EXPECT_EQ(tagCount(record), c.kept);
    EXPECT_STREQ(record.getName(), "Named");
    EXPECT_EQ(description(record), std::string(128, 'd'));
  }
}

// The shape of a hostile server's identifications: 20 frames (1.5 MB) naming 100,000 tags, each
// name in one frame only. The record keeps 19 of them, the last name given among them, and the
// saved server.met stays under 1 KB.
TEST_F(ServerBounds, AFloodOfIdentificationsLeavesASmallRecordAndServerMet) {
  pool().addServer(kServerIp, kServerPort, ServerOrigin::User);
  MainServer link(pool(), linkRecord().get());
  pool().setCurrentLink(&link);
  std::vector<std::string> frames;
  size_t floodBytes = 0;
  for (int f = 0; f < 20; ++f) {
    WireTags tags = numberedTags(std::string(1, static_cast<char>('a' + f)) + "t", 5000);
    if (f == 0) tags = withNameAndDescription("First", tags);
    frames.push_back(
        testsupport::wireFrame(0x41, serverbody::identification(kServerIp, kServerPort, tags)));
    floodBytes += frames.back().size();
  }
  frames.push_back(testsupport::wireFrame(
      0x41, serverbody::identification(kServerIp, kServerPort,
                                       {WireTag::string(tagname::kName, "Renamed")})));
  size_t before = testsupport::liveHeapBytes();
  for (std::string& frame : frames) {
    i4_ram_file_class in(frame.data(), static_cast<uint32_t>(frame.size()), 0);
    ASSERT_TRUE(link.readPacketFrom(&in));
  }
  size_t grown = testsupport::liveHeapBytes() - before;
  {
    ListLock hold(pool().servers().getList());
    const ExServer& record = **pool().serverView().begin();
    std::printf("%zu identification frames (%zu bytes): %d tags kept, heap +%zu KB\n",
                frames.size(), floodBytes, tagCount(record), grown / 1024);
    EXPECT_EQ(tagCount(record), 19);
    EXPECT_STREQ(record.getName(), "Renamed");
    EXPECT_LE(grown, size_t{64} * 1024);
  }
  testsupport::TempDir dir;
  ASSERT_TRUE(pool().saveServerList(dir.file("server.met").c_str()));
  std::string met;
  ASSERT_TRUE(testsupport::readFile(dir.file("server.met"), &met));
  std::printf("server.met after the identifications: %zu bytes\n", met.size());
  EXPECT_LT(met.size(), 1024u);
  auto saved = testsupport::parseServerMet(met);
  ASSERT_TRUE(saved.has_value());
  ASSERT_EQ(saved->size(), 1u);
  // With the failure count the client writes.
  EXPECT_EQ((*saved)[0].tags.size(), 20u);
  pool().setCurrentLink(nullptr);
}

// A saved list (server.met) or a fetched one (tempServer.met, which "glist" merges) is read with
// the same bound: a record of 100,000 tags costs the client no more than one of 17 tags of other
// names, the name after them is still taken, a tag over 256 bytes is not kept, and a name given
// twice keeps its first tag only.
TEST_F(ServerBounds, AServerListFileBringsBackNoMoreTagsThanTheBound) {
  testsupport::TempDir dir;
  // A second description, used by the client, and a name it does not use, twice.
  const WireTags repeated = {WireTag::string(tagname::kDescription, "second"),
                             WireTag::integer("xx", 1), WireTag::integer("xx", 2)};
  struct Case {
    const char* name;
    WireTags others;
    bool merge;
    int kept;
  };
  const Case cases[] = {
      {"server.met, 16 tags of other names", numberedTags("xx", 16), false, 21},
      {"server.met, 17 tags of other names", numberedTags("xx", 17), false, 22},
      {"server.met, 18 tags of other names", numberedTags("xx", 18), false, 22},
      {"server.met, 100,000 tags of other names", numberedTags("xx", 100000), false, 22},
      {"tempServer.met, 100,000 tags of other names", numberedTags("xx", 100000), true, 22},
      // With the ping, users and files tags that reading sets.
      {"server.met, a tag of 256 bytes (a blob of 248)", {blobTag("b", 248)}, false, 6},
      {"server.met, a tag of 257 bytes (a blob of 249)", {blobTag("b", 249)}, false, 5},
      {"tempServer.met, a tag of 256 bytes (a blob of 248)", {blobTag("b", 248)}, true, 6},
      {"tempServer.met, a tag of 257 bytes (a blob of 249)", {blobTag("b", 249)}, true, 5},
      {"server.met, names given twice", repeated, false, 6},
      {"tempServer.met, names given twice", repeated, true, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WireTags tags = {WireTag::string(tagname::kDescription, std::string(1000, 'd'))};
    tags.insert(tags.end(), c.others.begin(), c.others.end());
    tags.push_back(WireTag::string(tagname::kName, "Last"));
    ASSERT_TRUE(testsupport::writeFile(
        dir.file("list.met"), testsupport::serverMetFile({{kServerIp, kServerPort, tags}})));
    pool().servers().clear();
    if (c.merge) {
      pool().mergeServerList(dir.file("list.met").c_str());
    } else {
      pool().loadServerList(dir.file("list.met").c_str());
    }
    {
      ASSERT_EQ(known(), 1);
      ListLock hold(pool().servers().getList());
      const ExServer& record = **pool().serverView().begin();
      EXPECT_EQ(tagCount(record), c.kept);
      EXPECT_STREQ(record.getName(), "Last");
      EXPECT_EQ(description(record), std::string(128, 'd'));
    }
    ASSERT_TRUE(pool().saveServerList(dir.file("server.met").c_str()));
    std::string met;
    ASSERT_TRUE(testsupport::readFile(dir.file("server.met"), &met));
    EXPECT_LT(met.size(), 1024u);
  }
}

// Servers a full list cannot take from a file are counted in a line, not dropped in silence,
// whether the file alone is over the bound or the list it is read into is full already; the
// servers listed before stay.
TEST_F(ServerBounds, ServersAFileBringsBeyondTheBoundAreCounted) {
  testsupport::TempDir dir;
  const std::string path = dir.file("list.met");
  struct Case {
    const char* name;
    uint32_t listed;  // servers 0 .. listed-1, learned from a server beforehand
    uint32_t from;    // the file holds servers from .. from+servers-1
    uint32_t servers;
    bool merge;
    int newKept;       // servers of the file not listed before that the list takes
    const char* line;  // after the path; empty: no line
  };
  const Case cases[] = {
      {"server.met of 3,000", 0, 0, 3000, false, 3000, ""},
      {"server.met of 3,001", 0, 0, 3001, false, 3000,
       ": 1 of 3001 servers left out; at most 3000 are kept."},
      {"server.met of 5,000", 0, 0, 5000, false, 3000,
       ": 2000 of 5000 servers left out; at most 3000 are kept."},
      {"tempServer.met of 5,000", 0, 0, 5000, true, 3000,
       ": 2000 of 5000 servers left out; at most 3000 are kept."},
      {"2,999 listed, tempServer.met of 1 new", 2999, 2999, 1, true, 1, ""},
      {"3,000 listed, tempServer.met of 1 new", 3000, 3000, 1, true, 0,
       ": 1 of 1 servers left out; at most 3000 are kept."},
      {"3,000 listed, tempServer.met of 1,000 of them and 1 new", 3000, 2000, 1001, true, 0,
       ": 1 of 1001 servers left out; at most 3000 are kept."},
      {"3,000 listed, server.met of 1 new", 3000, 3000, 1, false, 0,
       ": 1 of 1 servers left out; at most 3000 are kept."},
  };
  // Of the servers first .. first+count-1, how many are listed.
  auto listedOf = [&](uint32_t first, uint32_t count) {
    std::unordered_set<uint32_t> ips;
    ListLock hold(pool().servers().getList());
    for (ExServer* server : pool().serverView()) ips.insert(server->ip);
    int n = 0;
    for (uint32_t k = first; k < first + count; ++k) n += ips.count(floodIp(k)) != 0 ? 1 : 0;
    return n;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<testsupport::WireServerRecord> records;
    for (uint32_t n = c.from; n < c.from + c.servers; ++n)
      records.push_back({floodIp(n), 4661, {}});
    ASSERT_TRUE(testsupport::writeFile(path, testsupport::serverMetFile(records)));
    pool().servers().clear();
    std::vector<ServerAddress> learned;
    for (uint32_t n = 0; n < c.listed; ++n) learned.emplace_back(floodIp(n), 4661);
    pool().addServers(learned);
    ASSERT_EQ(known(), static_cast<int>(c.listed));
    out.takeLines();
    if (c.merge) {
      pool().mergeServerList(path.c_str());
    } else {
      pool().loadServerList(path.c_str());
    }
    EXPECT_EQ(known(), static_cast<int>(c.listed) + c.newKept);
    EXPECT_EQ(listedOf(0, c.listed), static_cast<int>(c.listed));
    const uint32_t firstNew = std::max(c.from, c.listed);
    EXPECT_EQ(listedOf(firstNew, c.from + c.servers - firstNew), c.newKept);
    std::vector<std::string> expected;
    if (*c.line != '\0') expected.push_back(path + c.line);
    EXPECT_EQ(out.takeLines(), expected);
  }
}

}  // namespace
