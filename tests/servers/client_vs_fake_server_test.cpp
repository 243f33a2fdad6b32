// The real client binary against test index servers: hostile packets, the connect chain, server.met
// across a run, the sources of new servers (links, lists over HTTP, the server itself), pings and
// searches spread over UDP.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/binary_driver.h"
#include "support/child_process.h"
#include "support/fake_http_server.h"
#include "support/fake_index_server.h"
#include "support/fake_peer.h"
#include "support/fake_uploader.h"
#include "support/fake_wire.h"
#include "support/heap_usage.h"
#include "support/loopback.h"
#include "support/temp_dir.h"

namespace testsupport {
namespace {

using Transport = FakeIndexServer::Transport;
using std::chrono::milliseconds;

const std::string kWelcome =
    "Welcome to Quorvex command line client 0.45\n"
    "Enter commands at any time (type '?' for help)\n";

// One-byte names of the server record's table tags.
const std::string kPingTag("\x0C", 1);
const std::string kHistoryTag("\x0D", 1);
const std::string kPrefTag("\x0E", 1);

// 127.0.0.<n> in the wire's memory order.
uint32_t loopbackHost(uint8_t n) {
  return 0x0000007Fu | (static_cast<uint32_t>(n) << 24);
}

// n loopback addresses from 127.0.<third>.1 on, 250 to a third number.
std::vector<std::string> loopbackHosts(int third, size_t n) {
  std::vector<std::string> hosts;
  for (size_t i = 0; i < n; ++i)
    hosts.push_back("127.0." + std::to_string(third + static_cast<int>(i / 250)) + "." +
                    std::to_string(1 + i % 250));
  return hosts;
}

// One row of "vm": its columns by header name, and the address line under it.
struct ServerRow {
  std::map<std::string, std::string> columns;
  std::string address;  // "127.0.0.1 : 4661"

  int ping() const {
    auto it = columns.find("ping");
    return it == columns.end() ? -1 : std::atoi(it->second.c_str());
  }
};

std::vector<std::string> splitTabs(const std::string& line) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(line);
  while (std::getline(in, part, '\t')) parts.push_back(part);
  return parts;
}

// Listeners on loopback addresses that accept every connection, note when it came and close it
// at once: they count the dials the client makes to them.
class DialCounter {
 public:
  using Clock = std::chrono::steady_clock;

  // That many listeners on one address.
  DialCounter(const std::string& host, int listeners) {
    for (int i = 0; i < listeners; ++i) listenOn(host);
    thread_ = std::thread([this] { run(); });
  }
  // One listener on each address.
  explicit DialCounter(const std::vector<std::string>& hosts) {
    for (const std::string& host : hosts) listenOn(host);
    thread_ = std::thread([this] { run(); });
  }
  ~DialCounter() {
    stopping_ = true;
    thread_.join();
    for (const pollfd& p : fds_) ::close(p.fd);
  }
  DialCounter(const DialCounter&) = delete;
  DialCounter& operator=(const DialCounter&) = delete;

  uint16_t port(size_t i) const { return ports_.at(i % ports_.size()); }
  // The address of listener i, in the wire's memory order.
  uint32_t ip(size_t i) const { return ips_.at(i % ips_.size()); }
  size_t size() const { return ports_.size(); }
  int dials() const { return dials_.load(); }
  Clock::time_point firstDial() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return first_;
  }

 private:
  void listenOn(const std::string& host) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    ::inet_pton(AF_INET, host.c_str(), &at.sin_addr);
    socklen_t size = sizeof at;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&at), size) != 0 ||
        ::listen(fd, 512) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size)) {
      ADD_FAILURE() << "no listener on " << host;
      if (fd >= 0) ::close(fd);
      return;
    }
    fds_.push_back(pollfd{fd, POLLIN, 0});
    ports_.push_back(ntohs(at.sin_port));
    ips_.push_back(at.sin_addr.s_addr);
  }

  void run() {
    std::vector<pollfd> fds = fds_;
    while (!stopping_) {
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      for (pollfd& p : fds) {
        if ((p.revents & POLLIN) == 0) continue;
        int c;
        while ((c = ::accept(p.fd, nullptr, nullptr)) >= 0) {
          ::close(c);
          std::lock_guard<std::mutex> lock(mutex_);
          if (dials_.fetch_add(1) == 0) first_ = Clock::now();
        }
      }
    }
  }

  std::vector<pollfd> fds_;
  std::vector<uint16_t> ports_;
  std::vector<uint32_t> ips_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> dials_{0};
  mutable std::mutex mutex_;
  Clock::time_point first_;
  std::thread thread_;
};

std::string address(uint16_t port, uint8_t host = 1) {
  return "127.0.0." + std::to_string(host) + " : " + std::to_string(port);
}

class ClientVsFakeServer : public ::testing::Test {
 protected:
  void startClient() {
    client_ = std::make_unique<BinaryDriver>(QUORVEX_BINARY, dir_.path());
    ASSERT_TRUE(client_->waitForOutput(kWelcome + "> "));
    prompts_ = 1;
    // Long listings must not stop at the pager.
    run("lines 500");
  }

  // Types one command line and waits for the prompt that follows it; what came since.
  std::string run(const std::string& line) {
    size_t from = client_->output().size();
    client_->type(line + "\n");
    ++prompts_;
    EXPECT_TRUE(client_->waitForOutput("> ", prompts_)) << line;
    return client_->output().substr(from);
  }

  void add(const FakeIndexServer& server) {
    EXPECT_NE(run("n 127.0.0.1 " + std::to_string(server.tcpPort())).find("127.0.0.1 added"),
              std::string::npos);
  }

  // "vm" parsed: one row per server in list order.
  std::vector<ServerRow> viewServers() {
    std::istringstream out(run("vm"));
    std::vector<ServerRow> rows;
    std::vector<std::string> header;
    std::string line;
    while (std::getline(out, line)) {
      if (header.empty() && line.find("ping\t") != std::string::npos) {
        header = splitTabs(line);
      } else if (!header.empty() && line.rfind("(", 0) == 0) {
        std::vector<std::string> values = splitTabs(line.substr(line.find(") ") + 2));
        ServerRow row;
        for (size_t i = 0; i < header.size() && i < values.size(); ++i)
          row.columns[header[i]] = values[i];
        rows.push_back(row);
      } else if (!rows.empty() && line.rfind("\t", 0) == 0) {
        rows.back().address = line.substr(1);
      }
    }
    return rows;
  }

  const ServerRow* findRow(const std::vector<ServerRow>& rows, const std::string& addr) {
    for (const auto& r : rows)
      if (r.address == addr) return &r;
    return nullptr;
  }

  // Polls "vm" until every listed address has an answered ping (above 1).
  bool waitForPings(const std::vector<std::string>& addresses) {
    return waitFor(
        [&] {
          auto rows = viewServers();
          for (const auto& a : addresses) {
            const ServerRow* r = findRow(rows, a);
            if (r == nullptr || r->ping() <= 1) return false;
          }
          return true;
        },
        milliseconds(15000));
  }

  bool waitForListed(const std::string& addr) {
    return waitFor([&] { return findRow(viewServers(), addr) != nullptr; }, milliseconds(15000));
  }

  void quit() {
    client_->type("q\ny\n");
    EXPECT_EQ(client_->waitExit(), 1);
  }

  TempDir dir_;
  std::unique_ptr<BinaryDriver> client_;
  int prompts_ = 0;
};

TEST_F(ClientVsFakeServer, HostilePacketsNeverBringTheClientDown) {
  FakeIndexServer server;
  startClient();
  add(server);
  int links = 0;
  auto connect = [&] {
    ++links;
    run("c 1");
    // The client's own words say why a link did not come up (seen once in twenty loaded runs).
    ASSERT_TRUE(server.waitForPacket(Transport::Tcp, 0x14, static_cast<size_t>(links)))
        << "link " << links << ", connections " << server.connections() << "; client said:\n"
        << client_->output();
  };
  connect();

  WireUser someone;
  someone.hash = testHash(0x30);
  someone.clientId = 0x0500007F;
  someone.port = 4662;
  someone.tags = {WireTag::string(tagname::kName, "someone")};

  // Packets the link survives; the text the console shows for them, if any.
  struct Case {
    const char* name;
    std::string frame;
    std::string shown;
  };
  const Case kept[] = {
      {"out of date", wireFrame(0x05, "anything"),
       "Either your client or the server is out of date."},
      {"message with a format and control bytes",
       wireFrame(0x38, serverbody::message("50% off \x1b[2J %s%n%d")), "50% off ?[2J %s%n%d"},
      {"message past 200 characters", wireFrame(0x38, serverbody::message(std::string(300, 'm'))),
       ""},
      {"status", wireFrame(0x34, serverbody::status(77, 88)), ""},
      {"call-back for a low ID", wireFrame(0x35, serverbody::callbackRequest(0x00FFFFFF, 4662)),
       ""},
      {"call-back failed", wireFrame(0x36, serverbody::callbackFailed(0x123)), ""},
      {"0x3E", wireFrame(0x3E, serverbody::message3E(7, std::string(300, 'e'))), ""},
      {"0x3F without a user", wireFrame(0x3F, serverbody::userInfo(std::nullopt)), ""},
      {"0x3F with a user", wireFrame(0x3F, serverbody::userInfo(someone)), ""},
      // No download has the hash, so the entries behind it are never read.
      {"sources for no download", wireFrame(0x42, testHash(9)), ""},
      {"user results", wireFrame(0x43, serverbody::userResults({someone})), ""},
      {"empty results with more", wireFrame(0x33, serverbody::searchResults({}, true)),
       "Results returned"},
      {"unknown opcode", wireFrame(0x99, "junk"), ""},
  };
  for (const auto& c : kept) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(server.injectRaw(c.frame));
    if (!c.shown.empty()) {
      EXPECT_TRUE(client_->waitForOutput(c.shown));
    }
  }
  // Packets are handled in order: once this is shown, every one above was.
  ASSERT_TRUE(server.inject(0x38, serverbody::message("marker one")));
  ASSERT_TRUE(client_->waitForOutput("marker one"));
  EXPECT_EQ(client_->output().find('\x1b'), std::string::npos);
  EXPECT_EQ(client_->count(std::string(201, 'm')), 0);
  std::string stats = run("g");
  EXPECT_NE(stats.find("Connected to: 127.0.0.1\n   Users: 77    Files: 88"), std::string::npos)
      << stats;

  // Packets that end the link; the client goes on and connects again each time.
  std::string cutResults = serverbody::searchResults({WireFile::make(testHash(1), "a", 1)}, false);
  const Case ending[] = {
      {"short client ID", wireFrame(0x40, bytes({0x01, 0x02})), ""},
      {"short status", wireFrame(0x34, bytes({1, 0, 0, 0})), ""},
      {"server list shorter than its count", wireFrame(0x32, bytes({3, 0x7F, 0, 0, 2, 0x35, 0x12})),
       ""},
      {"result list cut short", wireFrame(0x33, cutResults.substr(0, cutResults.size() - 4)), ""},
      {"result count beyond the body", wireFrame(0x33, bytes({0xFF, 0xFF, 0xFF, 0x7F, 0})), ""},
      {"unreadable identification", wireFrame(0x41, std::string(10, '\0')), ""},
      {"unreadable user list", wireFrame(0x43, bytes({2, 0, 0, 0})), ""},
      {"tag of an unknown type", wireFrame(0x41, std::string(22, '\0') + bytes({1, 0, 0, 0, 9})),
       ""},
      {"wrong protocol byte", wireFrame(0x38, serverbody::message("x"), 0xC5), ""},
      {"frame longer than any packet", bytes({0xE3, 0xF0, 0xFF, 0xFF, 0x7F, 0x38}), ""},
  };
  for (const auto& c : ending) {
    SCOPED_TRACE(c.name);
    int before = client_->count("Disconnected\n");
    ASSERT_TRUE(server.injectRaw(c.frame));
    EXPECT_TRUE(server.waitForDisconnect());
    EXPECT_TRUE(client_->waitForOutput("Disconnected\n", before + 1));
    connect();
  }
  ASSERT_TRUE(server.closeConnection());
  EXPECT_TRUE(server.waitForDisconnect());
  EXPECT_TRUE(client_->waitForOutput("Disconnected\n", static_cast<int>(std::size(ending)) + 1));

  // Still whole: a new link logs in and searches.
  connect();
  server.setSearchResults({WireFile::make(testHash(2), "still here.mp3", 10)});
  run("s still");
  ASSERT_TRUE(client_->waitForOutput("Results returned", 2));
  EXPECT_NE(run("vr").find("still here.mp3"), std::string::npos);
  quit();
}

TEST_F(ClientVsFakeServer, ConnectChainMovesPastServersThatFail) {
  // Ping delays give the scores: refused first, hang-up second, the good server last. The client
  // measures a ping when it reads the answer, so the delays lie far enough apart that a slice held
  // up on a loaded machine (seen: all three answers read together) cannot make them one.
  FakeIndexServer refused, hangsUp, good;
  refused.setPingDelay(milliseconds(20));
  hangsUp.setPingDelay(milliseconds(800));
  good.setPingDelay(milliseconds(1600));
  refused.refuseConnections();
  hangsUp.setLoginReply(FakeIndexServer::LoginReply::Close);
  startClient();
  for (auto* s : {&good, &refused, &hangsUp}) add(*s);
  ASSERT_TRUE(waitForPings(
      {address(refused.tcpPort()), address(hangsUp.tcpPort()), address(good.tcpPort())}));

  run("c");
  ASSERT_TRUE(good.waitForPacket(Transport::Tcp, 0x14));
  EXPECT_EQ(hangsUp.received(Transport::Tcp, 0x01).size(), 1u);
  // The client wrote its lines before it logged in to the good server; the test may read them
  // from the pipe a moment later.
  EXPECT_TRUE(client_->waitForOutput("Connecting to 127.0.0.1 ....", 3));
  EXPECT_TRUE(client_->waitForOutput("Can't connect to: 127.0.0.1", 2));
  EXPECT_EQ(client_->count("Connecting to 127.0.0.1 ...."), 3);
  EXPECT_EQ(client_->count("Can't connect to: 127.0.0.1"), 2);
  // The connect sorted the list by score.
  auto rows = viewServers();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].address, address(refused.tcpPort()));
  EXPECT_EQ(rows[2].address, address(good.tcpPort()));

  // Linked: "c" again, or "c" with the linked server's number, only says so.
  EXPECT_NE(run("c").find("Already Connected."), std::string::npos);
  EXPECT_NE(run("c 3").find("Already connected to that server."), std::string::npos);
  EXPECT_EQ(good.connections(), 1);

  // Another number drops the link at once and connects there.
  hangsUp.setLoginReply(FakeIndexServer::LoginReply::Answer);
  int disconnects = client_->count("Disconnected\n");
  run("c 2");
  ASSERT_TRUE(hangsUp.waitForPacket(Transport::Tcp, 0x14));
  EXPECT_TRUE(good.waitForDisconnect());
  EXPECT_TRUE(client_->waitForOutput("Disconnected\n", disconnects + 1));
  EXPECT_EQ(client_->count("Disconnected\n"), disconnects + 1);
  quit();
}

TEST_F(ClientVsFakeServer, ServerMetIsAgedAtLoadAndWrittenBackWithTheUsersPriority) {
  FakeIndexServer renamed, dead, preferred;
  // A reply of 0 or 1 ms reads as no answer, which would leave the status request counted.
  renamed.setPingDelay(milliseconds(20));
  renamed.setIdentification(WireTags{WireTag::string(tagname::kName, "New Name"),
                                     WireTag::string(tagname::kDescription, "fresh")});
  auto record = [](const FakeIndexServer& s, const std::string& name, uint32_t history,
                   uint32_t pref) {
    return WireServerRecord{
        FakeIndexServer::kLoopbackIp,
        s.tcpPort(),
        {WireTag::string(tagname::kName, name), WireTag::integer(kHistoryTag, history),
         WireTag::integer(kPrefTag, pref)}};
  };
  ASSERT_TRUE(writeFile(dir_.file("server.met"), serverMetFile({record(renamed, "Old Name", 0, 1),
                                                                record(dead, "Dead", 6, 0),
                                                                record(preferred, "Kept", 6, 2)})));
  startClient();

  // Six requests in a row went unanswered: removed at once, unless its priority is 2.
  ASSERT_TRUE(preferred.waitForPacket(Transport::Udp, 150));
  ASSERT_TRUE(waitForPings({address(renamed.tcpPort())}));
  auto rows = viewServers();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].columns["Name"], "Old Name");
  EXPECT_EQ(rows[1].columns["Name"], "Kept");
  EXPECT_TRUE(dead.received().empty());

  // Every login identifies the server again; its record takes the new name each time.
  for (int login = 1; login <= 2; ++login) {
    SCOPED_TRACE(login);
    run("c 1");
    ASSERT_TRUE(renamed.waitForPacket(Transport::Tcp, 0x14, static_cast<size_t>(login)));
    ASSERT_TRUE(client_->waitForOutput("Connected to: New Name", login));
    run("x");
    ASSERT_TRUE(renamed.waitForDisconnect());
  }
  EXPECT_EQ(viewServers().at(0).columns["Name"], "New Name");
  quit();

  std::string met;
  ASSERT_TRUE(readFile(dir_.file("server.met"), &met));
  auto saved = parseServerMet(met);
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->size(), 2u);
  const WireServerRecord& first = (*saved)[0];
  EXPECT_EQ(first.port, renamed.tcpPort());
  std::map<std::string, int> names;
  for (const auto& t : first.tags) ++names[t.name];
  for (const auto& [name, count] : names) EXPECT_EQ(count, 1) << "tag name " << name;
  EXPECT_EQ(findTag(first.tags, tagname::kName)->text(), "New Name");
  EXPECT_EQ(findTag(first.tags, tagname::kDescription)->text(), "fresh");
  EXPECT_EQ(findTag(first.tags, kHistoryTag)->number(), 0u);
  // The priority the user gave it outlives the server's identifications.
  ASSERT_NE(findTag(first.tags, kPrefTag), nullptr);
  EXPECT_EQ(findTag(first.tags, kPrefTag)->number(), 1u);
  EXPECT_EQ((*saved)[1].port, preferred.tcpPort());
  EXPECT_EQ(findTag((*saved)[1].tags, kPrefTag)->number(), 2u);
}

TEST_F(ClientVsFakeServer, ServersJoinFromLinksListsAndTheServerItself) {
  FakeIndexServer server;
  FakeHttpServer http;
  http.serve("/list.met",
             serverMetFile({{loopbackHost(4), 5003, {WireTag::string(tagname::kName, "Listed")}},
                            {FakeIndexServer::kLoopbackIp, server.tcpPort(), {}},
                            {0, 5010, {}},
                            {loopbackHost(6), 0, {}}}));
  startClient();

  run("dllink qvx4://|server|127.0.0.1|" + std::to_string(server.tcpPort()) + "|");
  EXPECT_TRUE(waitForListed(address(server.tcpPort())));

  run("glist " + http.url("/list.met"));
  ASSERT_TRUE(client_->waitForOutput("Got server list."));
  EXPECT_TRUE(waitForListed(address(5003, 4)));
  EXPECT_EQ(http.requests().at(0).rfind("GET /list.met HTTP/1.0\r\n", 0), 0u);

  run("glist " + http.url("/missing.met"));
  ASSERT_TRUE(client_->waitForOutput("Problem getting list."));

  // Without a URL, the list already placed in the configuration directory is merged.
  ASSERT_TRUE(writeFile(dir_.file("tempServer.met"),
                        serverMetFile({{loopbackHost(5), 5004, {}}, {loopbackHost(7), 0, {}}})));
  // The merge is announced like a fetched list's.
  EXPECT_NE(run("glist").find("Got server list.\n"), std::string::npos);
  EXPECT_TRUE(waitForListed(address(5004, 5)));

  run("c 1");
  ASSERT_TRUE(server.waitForPacket(Transport::Tcp, 0x14));
  ASSERT_TRUE(server.inject(
      0x32,
      serverbody::serverList(
          {{loopbackHost(2), 5001}, {loopbackHost(4), 5003}, {0, 5009}, {loopbackHost(3), 0}})));
  EXPECT_TRUE(waitForListed(address(5001, 2)));
  // Known addresses are not added twice, and IP or port 0 never, from a packet or a file.
  auto rows = viewServers();
  EXPECT_EQ(rows.size(), 4u);
  quit();
}

TEST_F(ClientVsFakeServer, PingsShowTheirDelayAndSearchesSpreadOverUdp) {
  FakeIndexServer linked, slow, other;
  linked.setSearchResults({WireFile::make(testHash(1), "fat day.mp3", 100, "Audio")});
  slow.setSearchResults({WireFile::make(testHash(2), "fat day slow.mp3", 200, "Audio")});
  slow.setPingDelay(milliseconds(300));
  // Without a delay a ping may measure 0 or 1 ms, which reads as no answer yet.
  other.setPingDelay(milliseconds(20));
  startClient();
  for (auto* s : {&linked, &slow, &other}) add(*s);
  ASSERT_TRUE(waitForPings({address(slow.tcpPort()), address(other.tcpPort())}));
  EXPECT_GE(findRow(viewServers(), address(slow.tcpPort()))->ping(), 300);
  // The status request carries the client's clock as its 4-byte challenge.
  EXPECT_EQ(slow.received(Transport::Udp, 150).at(0).body.size(), 4u);

  run("xs");
  EXPECT_TRUE(client_->waitForOutput("No search to extend."));
  run("c 1");
  ASSERT_TRUE(linked.waitForPacket(Transport::Tcp, 0x14));
  run("s fat day -Audio");
  auto sent = linked.waitForPacket(Transport::Tcp, 0x16);
  ASSERT_TRUE(sent);
  ASSERT_TRUE(client_->waitForOutput("Results returned"));

  // One "xs" per further server, in list order, skipping the linked one; the same bytes by UDP.
  run("xs");
  auto spread = slow.waitForPacket(Transport::Udp, 152);
  ASSERT_TRUE(spread);
  EXPECT_EQ(spread->body, sent->body);
  run("xs");
  ASSERT_TRUE(other.waitForPacket(Transport::Udp, 152));
  EXPECT_NE(run("xs").find("No more servers to extend to."), std::string::npos);
  EXPECT_TRUE(linked.received(Transport::Udp, 152).empty());

  // The result that came by UDP joins those of the link.
  EXPECT_TRUE(waitFor([&] { return run("vr").find("fat day slow.mp3") != std::string::npos; }));
  quit();
}

TEST_F(ClientVsFakeServer, HostileDatagramsAreDroppedAndValidOnesStillCount) {
  FakeIndexServer server;
  server.setStatus(11, 22);
  server.setPingDelay(milliseconds(20));
  startClient();
  add(server);
  std::string where = address(server.tcpPort());
  ASSERT_TRUE(waitForPings({where}));
  const ServerRow* row = nullptr;
  auto rows = viewServers();
  ASSERT_NE(row = findRow(rows, where), nullptr);
  EXPECT_EQ(row->columns.at("users"), "11");
  EXPECT_EQ(row->columns.at("files"), "22");

  // A long datagram leaves its bytes in the receive buffer; a short status reply behind it must
  // not read them as its figures.
  const std::string filler(64, '\x09');
  const std::string hostile[] = {
      wireDatagram(160, filler),
      wireDatagram(151, serverbody::clientId(1)),
      wireDatagram(151, serverbody::pingAnswer(1, 5, 5), 0xC5),
      wireDatagram(153, std::string(20, '\x01')),
      wireDatagram(155, testHash(3) + bytes({5, 1})),
      wireDatagram(158, bytes({1})),
      bytes({0xE3}),
      std::string(),
  };
  for (const auto& d : hostile) ASSERT_TRUE(server.injectDatagramRaw(d));
  // Datagrams are handled in order: a valid result behind them shows they were all read.
  ASSERT_TRUE(server.injectDatagram(
      153, WireWriter().file(WireFile::make(testHash(4), "by datagram.mp3", 9)).bytes()));
  EXPECT_TRUE(waitFor([&] { return run("vr").find("by datagram.mp3") != std::string::npos; }));
  rows = viewServers();
  ASSERT_NE(row = findRow(rows, where), nullptr);
  EXPECT_EQ(row->columns.at("users"), "11");
  EXPECT_EQ(row->columns.at("files"), "22");

  // A whole status reply still counts.
  uint32_t challenge = WireReader(server.received(Transport::Udp, 150).at(0).body).u32();
  ASSERT_TRUE(server.injectDatagram(151, serverbody::pingAnswer(challenge, 33, 44)));
  EXPECT_TRUE(waitFor([&] {
    auto now = viewServers();
    const ServerRow* r = findRow(now, where);
    return r != nullptr && r->columns.count("users") && r->columns.at("users") == "33";
  }));
  quit();
}

// 600 frames of 255 sources for one download: 153,000 users on loopback addresses where nothing
// listens. The client keeps a bounded number of them and reads the flood through.
TEST_F(ClientVsFakeServer, ASourceFloodCostsTheClientLittle) {
  FakeIndexServer server;
  startClient();
  add(server);
  run("c 1");
  ASSERT_TRUE(server.waitForPacket(Transport::Tcp, 0x14));
  const std::string hash = testHash(9);
  run("dllink qvx4://|file|flooded.bin|50000000|" + hexHash(hash) + "|");
  // Only a download that looks for sources asks for them, and only such a download takes them.
  ASSERT_TRUE(server.waitForPacket(Transport::Tcp, 0x19, 1, milliseconds(30000)));

  size_t before = residentBytes(client_->pid());
  const uint32_t frames = 600;
  for (uint32_t frame = 0; frame < frames; ++frame) {
    std::vector<WireSource> list;
    // 127.a.b.c from 127.0.1.1 on, port 9.
    for (uint32_t n = frame * 255; n < (frame + 1) * 255; ++n)
      list.push_back({0x7F | ((0x010100 + n) << 8), 9});
    ASSERT_TRUE(server.inject(0x42, serverbody::sources(hash, list)));
  }
  ASSERT_TRUE(server.inject(0x38, serverbody::message("sources read")));
  ASSERT_TRUE(client_->waitForOutput("sources read", 1, milliseconds(180000)));
  size_t grown = residentBytes(client_->pid()) - before;
  std::printf("%u sources named: resident size %zu KB -> %zu KB\n", frames * 255, before / 1024,
              (before + grown) / 1024);
  // Room for a sanitizer's own keeping; unbounded, the sources took about 30 MB.
  EXPECT_LT(grown, size_t{8} << 20);
  quit();
}

TEST_F(ClientVsFakeServer, AServerListFloodAndAStrangersResultsCostTheClientLittle) {
  FakeIndexServer server;
  startClient();
  add(server);
  run("c 1");
  ASSERT_TRUE(server.waitForPacket(Transport::Tcp, 0x14));
  // The status request to the server tells where the client's datagram socket listens.
  auto ping = server.waitForPacket(Transport::Udp, 150);
  ASSERT_TRUE(ping.has_value());

  // 200,000 servers at 127.1.0.1 and on, port 9: their status requests stay on this host.
  size_t before = residentBytes(client_->pid());
  const uint32_t flood = 200000;
  for (uint32_t from = 0; from < flood; from += 255) {
    std::vector<WireServerAddress> list;
    for (uint32_t n = from; n < flood && n < from + 255; ++n)
      list.push_back({0x7F | ((0x010000 + n) << 8), 9});
    ASSERT_TRUE(server.inject(0x32, serverbody::serverList(list)));
  }
  // Packets are handled in order: once this shows, the lists were read.
  ASSERT_TRUE(server.inject(0x38, serverbody::message("lists read")));
  ASSERT_TRUE(client_->waitForOutput("lists read", 1, milliseconds(60000)));
  size_t grown = residentBytes(client_->pid()) - before;
  std::printf("%u servers listed: resident size %zu KB -> %zu KB\n", flood, before / 1024,
              (before + grown) / 1024);
  // Room for a sanitizer's own keeping; unbounded, the list took over 100 MB.
  EXPECT_LT(grown, size_t{16} << 20);

  // Results from a socket that is no known server are not taken; the server's own are.
  int stranger = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(stranger, 0);
  sockaddr_in annex = loopbackAddress(ping->fromPort);
  for (int i = 0; i < 100; ++i) {
    std::string d = wireDatagram(
        153, WireWriter().file(WireFile::make(testHash(5), "from a stranger.mp3", 9)).bytes());
    ::sendto(stranger, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&annex), sizeof annex);
  }
  ::close(stranger);
  ASSERT_TRUE(server.injectDatagram(
      153, WireWriter().file(WireFile::make(testHash(4), "from the server.mp3", 9)).bytes()));
  std::string results;
  EXPECT_TRUE(waitFor([&] {
    results = run("vr");
    return results.find("from the server.mp3") != std::string::npos;
  }));
  EXPECT_EQ(results.find("from a stranger.mp3"), std::string::npos);

  // What is kept is what is saved: the user's server among at most the list's bound.
  quit();
  std::string met;
  ASSERT_TRUE(readFile(dir_.path() + "/server.met", &met));
  auto saved = parseServerMet(met);
  ASSERT_TRUE(saved.has_value());
  EXPECT_LE(saved->size(), 3000u);
  bool userServer = false;
  for (const auto& r : *saved) userServer |= r.port == server.tcpPort();
  EXPECT_TRUE(userServer);
}

// A server's call-back requests make the client dial where the server says: they are taken only
// once the server gave the client ID, and dialled at about two a second however many come.
TEST_F(ClientVsFakeServer, CallBacksWaitForTheClientIdAndGoAtTheirPace) {
  using Clock = DialCounter::Clock;
  FakeIndexServer server;
  server.setLoginReply(FakeIndexServer::LoginReply::Silent);
  // Each at an address of its own (one address gets only a few dials a minute), 64 for each
  // group of requests: a target dialled once is not dialled again for minutes.
  DialCounter named(loopbackHosts(20, 11 * 64)), honest("127.0.0.10", 1);
  size_t group = 0;
  // n requests, each naming one of the group's 64 listeners in turn (so each is named many times).
  auto requests = [&](int n) {
    std::string frames;
    for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
      size_t at = group * 64 + i % 64;
      frames += wireFrame(0x35, serverbody::callbackRequest(named.ip(at), named.port(at)));
    }
    ++group;
    return frames;
  };
  startClient();
  add(server);
  run("c 1");
  ASSERT_TRUE(server.waitForPacket(Transport::Tcp, 0x01));

  ASSERT_TRUE(server.injectRaw(requests(200)));
  ASSERT_TRUE(server.inject(0x38, serverbody::message("asked before the ID")));
  ASSERT_TRUE(client_->waitForOutput("asked before the ID"));
  ASSERT_TRUE(server.inject(0x40, serverbody::clientId(0x0A000001)));
  ASSERT_TRUE(server.waitForPacket(Transport::Tcp, 0x14));

  // An honest request once logged in is dialled at once.
  Clock::time_point asked = Clock::now();
  ASSERT_TRUE(server.inject(0x35, serverbody::callbackRequest(loopbackHost(10), honest.port(0))));
  ASSERT_TRUE(waitFor([&] { return honest.dials() == 1; }));
  auto honestMs = std::chrono::duration_cast<milliseconds>(honest.firstDial() - asked).count();
  EXPECT_LT(honestMs, 1000);
  EXPECT_EQ(named.dials(), 0) << "dials for the 200 requests sent before the client ID";

  // 20,000 requests in ten batches, each sent once the client dialled since the one before: one
  // dial at once, then one per 500 ms at most, however many are asked for.
  const int before = named.dials();
  Clock::time_point start = Clock::now();
  for (int batch = 0; batch < 10; ++batch) {
    int seen = named.dials();
    ASSERT_TRUE(server.injectRaw(requests(2000)));
    ASSERT_TRUE(waitFor([&] { return named.dials() > seen; }));
  }
  auto floodMs = std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
  int dials = named.dials() - before;
  std::printf("honest call-back dialled after %lld ms; 20000 requests over %lld ms: %d dials\n",
              static_cast<long long>(honestMs), static_cast<long long>(floodMs), dials);
  EXPECT_LE(dials, 1 + floodMs / 500) << "over " << floodMs << " ms";
  quit();
}

// A server that names one address every 100 ms for 30 s, at ever other ports, in call-back
// requests and in sources: the client dials it twice (a target that did not greet is not dialled
// again for minutes, and an address that never answered gets two such dials a minute). Requests
// naming 599 other addresses meanwhile go at the pace of two a second, an honest call-back after
// the flood is dialled at once, and users behind an address that answered are each called back.
TEST_F(ClientVsFakeServer, OneAddressNamedAgainAndAgainIsDialledTwice) {
  using Clock = DialCounter::Clock;
  FakeIndexServer server;
  DialCounter victim("127.0.0.9", 64), distinct(loopbackHosts(5, 599)), honest("127.0.0.10", 1);
  startClient();
  add(server);
  run("c 1");
  ASSERT_TRUE(server.waitForPacket(Transport::Tcp, 0x14));
  const std::string hash = testHash(11);
  run("dllink qvx4://|file|named.bin|50000000|" + hexHash(hash) + "|");
  // Only a download that looks for sources takes them.
  ASSERT_TRUE(server.waitForPacket(Transport::Tcp, 0x19, 1, milliseconds(30000)));

  Clock::time_point start = Clock::now();
  size_t named = 0;
  for (int tick = 0; tick < 300; ++tick) {
    auto at = static_cast<size_t>(tick);
    std::string frames =
        wireFrame(0x35, serverbody::callbackRequest(victim.ip(0), victim.port(at)));
    for (int k = 0; k < 2 && named < distinct.size(); ++k, ++named)
      frames +=
          wireFrame(0x35, serverbody::callbackRequest(distinct.ip(named), distinct.port(named)));
    // Two sources at the victim every 500 ms.
    if (tick % 5 == 0)
      frames += wireFrame(0x42, serverbody::sources(hash, {{victim.ip(0), victim.port(at + 1)},
                                                           {victim.ip(0), victim.port(at + 2)}}));
    ASSERT_TRUE(server.injectRaw(frames));
    std::this_thread::sleep_until(start + milliseconds(100 * (tick + 1)));
  }
  auto floodMs = std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
  int distinctDials = distinct.dials();
  // The requests still waiting their turn, and the sources still to start.
  std::this_thread::sleep_for(milliseconds(3000));
  std::printf("%zu requests naming distinct addresses over %lld ms: %d dials; the victim: %d\n",
              named, static_cast<long long>(floodMs), distinctDials, victim.dials());
  EXPECT_LE(victim.dials(), 2);
  EXPECT_LE(distinctDials, 1 + floodMs / 500);
  // The pace is two a second; a quarter of it leaves room for a loaded machine.
  EXPECT_GE(distinctDials, floodMs / 2000);

  Clock::time_point asked = Clock::now();
  ASSERT_TRUE(server.inject(0x35, serverbody::callbackRequest(loopbackHost(10), honest.port(0))));
  ASSERT_TRUE(waitFor([&] { return honest.dials() == 1; }));
  auto honestMs = std::chrono::duration_cast<milliseconds>(honest.firstDial() - asked).count();
  std::printf("honest call-back dialled after %lld ms\n", static_cast<long long>(honestMs));
  EXPECT_LT(honestMs, 1000);

  // Four users behind one address ask to be called back in turn; each answers our hello. Past
  // the first answer the address is not held to two dials a minute.
  std::vector<std::unique_ptr<FakePeer>> users;
  for (int i = 0; i < 4; ++i)
    users.push_back(std::make_unique<FakePeer>(FakePeer::ListenOn{"127.0.0.11"}));
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    FakePeer& user = *users[static_cast<size_t>(i)];
    ASSERT_TRUE(server.inject(0x35, serverbody::callbackRequest(loopbackHost(11), user.port())));
    ASSERT_TRUE(waitFor([&] { return user.pollAccept(); }, milliseconds(5000)));
    PeerFrame hello;
    ASSERT_TRUE(waitFor([&] { return user.poll(&hello); }));
    EXPECT_EQ(hello.opcode, 0x01);
    std::string record = wire::userRecord(wire::hash(static_cast<uint8_t>(0x40 + i)),
                                          loopbackHost(11), user.port(), "user");
    ASSERT_TRUE(user.sendPacket(0x4C, wire::helloAnswer(record, 0, 0)));
  }
  quit();
}

// A server that repeats the client ID does not make the client answer it again.
TEST_F(ClientVsFakeServer, ARepeatedClientIdIsNeitherAnsweredNorShownAgain) {
  FakeIndexServer server;
  startClient();
  add(server);
  run("c 1");
  ASSERT_TRUE(server.waitForPacket(Transport::Tcp, 0x14));
  ASSERT_TRUE(server.waitForPacket(Transport::Tcp, 0x15));
  ASSERT_TRUE(client_->waitForOutput("Connected to: 127.0.0.1"));
  server.clearReceived();

  std::string same;
  for (int i = 0; i < 5000; ++i) same += wireFrame(0x40, serverbody::clientId(0x0A000001));
  ASSERT_TRUE(server.injectRaw(same));
  ASSERT_TRUE(server.inject(0x38, serverbody::message("all read")));
  ASSERT_TRUE(client_->waitForOutput("all read", 1, milliseconds(60000)));
  // The search goes out after whatever the IDs made the client post before it.
  run("s after the ids");
  ASSERT_TRUE(server.waitForPacket(Transport::Tcp, 0x16));
  EXPECT_EQ(client_->count("Connected to: 127.0.0.1"), 1);
  EXPECT_EQ(server.received(Transport::Tcp, 0x14).size(), 0u);
  EXPECT_EQ(server.received(Transport::Tcp, 0x15).size(), 0u);
  quit();
}

// A server that identifies itself 20 times (1.5 MB) with 100,000 tags, each name in one frame
// only, then once more with a new name: the client takes it in stride (unbounded, the frames held
// its task thread for over a minute and grew it by 27 MB), and server.met stays small.
TEST_F(ClientVsFakeServer, AFloodOfIdentificationsCostsLittleAndLeavesServerMetSmall) {
  FakeIndexServer server;
  startClient();
  add(server);
  run("c 1");
  ASSERT_TRUE(server.waitForPacket(Transport::Tcp, 0x14));
  std::vector<std::string> bodies;
  for (int f = 0; f < 20; ++f) {
    WireTags tags;
    if (f == 0)
      tags = {WireTag::string(tagname::kName, "First"),
              WireTag::string(tagname::kDescription, std::string(1000, 'd'))};
    for (int i = 0; i < 5000; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "%ct%06d", 'a' + f, i);
      tags.push_back(WireTag::integer(name, static_cast<uint32_t>(i)));
    }
    bodies.push_back(
        serverbody::identification(FakeIndexServer::kLoopbackIp, server.tcpPort(), tags));
  }
  bodies.push_back(serverbody::identification(FakeIndexServer::kLoopbackIp, server.tcpPort(),
                                              {WireTag::string(tagname::kName, "Renamed")}));
  size_t before = residentBytes(client_->pid());
  auto start = std::chrono::steady_clock::now();
  for (const std::string& body : bodies) ASSERT_TRUE(server.inject(0x41, body));
  // Packets are handled in order: once this shows, the identifications were read.
  ASSERT_TRUE(server.inject(0x38, serverbody::message("identifications read")));
  ASSERT_TRUE(client_->waitForOutput("identifications read", 1, milliseconds(60000)));
  auto took = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
  size_t after = residentBytes(client_->pid());
  std::printf("21 identifications: read in %lld ms, resident size %zu KB -> %zu KB\n",
              static_cast<long long>(took.count()), before / 1024, after / 1024);
  // The 100,000 tags are read and dropped: a sanitizer keeps the freed memory aside (ASan's
  // quarantine, up to 256 MB), which is no growth of the client's own.
  if (!testsupport::kUnderSanitizer) {
    EXPECT_LT(after, before + (size_t{4} << 20));
  }
  EXPECT_EQ(viewServers().at(0).columns["Name"], "Renamed");
  quit();

  std::string met;
  ASSERT_TRUE(readFile(dir_.file("server.met"), &met));
  std::printf("server.met: %zu bytes\n", met.size());
  EXPECT_LT(met.size(), 1024u);
  auto saved = parseServerMet(met);
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->size(), 1u);
  EXPECT_LE((*saved)[0].tags.size(), 24u);
}

}  // namespace
}  // namespace testsupport
