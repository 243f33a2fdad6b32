// The test index server and the HTTP file fake, driven from plain sockets: what they answer, what
// they record, and what they inject.
#include "support/fake_index_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "support/fake_http_server.h"
#include "support/loopback.h"
#include "support/pool_helpers.h"

namespace testsupport {
namespace {

using Transport = FakeIndexServer::Transport;
using std::chrono::milliseconds;

// One frame as the client side reads it back: the protocol byte from the header, then the opcode
// and body split out of the bytes the length field covers.
struct Frame {
  uint8_t protocol = 0;
  uint8_t opcode = 0;
  std::string body;
};

// One whole frame from a blocking socket, or nullopt on close or time-out.
std::optional<Frame> readFrame(int fd) {
  std::string header;
  if (!recvExactFd(fd, 5, &header)) return std::nullopt;
  WireReader r(header);
  Frame f;
  f.protocol = r.u8();
  uint32_t length = r.u32();
  std::string rest;
  // A zero length is refused because the opcode is taken from rest[0]; in the "frame" case below,
  // a length of 1 covers just the opcode, so the body is empty.
  if (length == 0 || !recvExactFd(fd, length, &rest)) return std::nullopt;
  f.opcode = static_cast<uint8_t>(rest[0]);
  f.body = rest.substr(1);
  return f;
}

// The same login user is sent by several tests; its version tag of 61 is what the login test reads
// back after parsing the recorded body.
WireUser loginUser() {
  WireUser u;
  u.hash = testHash(0x40);
  u.clientId = 0;
  u.port = 4662;
  u.tags = {WireTag::string(tagname::kName, "tester"), WireTag::integer(tagname::kVersion, 61)};
  return u;
}

// The fake's own writer against bytes written out by hand from the formats.
TEST(FakeWire, WritesTheFormatsByteForByte) {
  // Each case pairs what the fake's writers build with the bytes it must equal, so a slip in
  // either shows up as a named mismatch.
  struct Case {
    const char* name;
    std::string built;
    std::string expected;
  };
  const Case cases[] = {
      {"int table tag", WireWriter().tag(WireTag::integer(tagname::kSize, 1000)).bytes(),
       bytes({0x03, 0x01, 0x00, 0x02, 0xE8, 0x03, 0x00, 0x00})},
      {"string tag", WireWriter().tag(WireTag::string("n", "ab")).bytes(),
       bytes({0x02, 0x01, 0x00, 'n', 0x02, 0x00, 'a', 'b'})},
      {"search with a type",
       searchbody::compound(0, searchbody::strTag("Audio", tagname::kType),
                            searchbody::text("fat day")),
       bytes({0x00, 0x00, 0x02, 0x05, 0x00, 'A', 'u', 'd', 'i', 'o', 0x01, 0x00,
              0x03, 0x01, 0x07, 0x00, 'f',  'a', 't', ' ', 'd', 'a', 'y'})},
      {"int condition", searchbody::intTag(100, 1, "x"),
       bytes({0x03, 0x64, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 'x'})},
      {"file record", WireWriter().file(WireFile{std::string(16, '\x11'), {}}).bytes(),
       std::string(16, '\x11') + std::string(10, '\0')},
      {"server.met", serverMetFile({{0x0100007F, 4661, {}}}),
       bytes({0x0E, 1, 0, 0, 0, 0x7F, 0, 0, 1, 0x35, 0x12, 0, 0, 0, 0})},
      {"frame", wireFrame(0x14, ""), bytes({0xE3, 1, 0, 0, 0, 0x14})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.built, c.expected);
  }

  WireTags tags = {WireTag::string(tagname::kName, "one"), WireTag::integer("users", 5)};
  // A round trip through the fake's own server.met writer and parser: the tags of the first record
  // and the port of the second must come back.
  auto back = parseServerMet(serverMetFile({{1, 2, tags}, {3, 4, {}}}));
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ(*findTag((*back)[0].tags, "users")->number(), 5u);
  EXPECT_EQ((*back)[1].port, 4);
  // A file cut inside a record is no list at all.
  std::string cut = serverMetFile({{1, 2, tags}});
  EXPECT_FALSE(parseServerMet(cut.substr(0, cut.size() - 1)));
}

// Each test gets a fresh server and one client socket connected to its TCP port; TearDown closes
// the socket only if SetUp managed to open it.
class FakeIndexServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fd_ = connectLoopback(server_.tcpPort());
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override {
    if (fd_ >= 0) close(fd_);
  }
  void send(uint8_t opcode, const std::string& body) {
    // Frames the body with wireFrame's default protocol byte, the one the "frame" case checks, and
    // writes every byte before returning.
    ASSERT_TRUE(sendAllFd(fd_, wireFrame(opcode, body)));
  }
  FakeIndexServer server_;
  int fd_ = -1;
};

TEST_F(FakeIndexServerTest, LoginIsRecordedByteForByteAndAnsweredInOrder) {
  WireTags ident = {WireTag::string(tagname::kName, "Fake one"),
                    WireTag::string(tagname::kDescription, "for tests")};
  // Everything the server sends after a login is set before the login goes out, so the replies
  // read below reflect these values.
  server_.setClientId(0x00ABCDEF);
  server_.setLoginMessages({"welcome %s"});
  server_.setIdentification(ident);
  server_.setStatus(12, 345);
  std::string body = WireWriter().user(loginUser()).bytes();
  send(0x01, body);

  auto login = server_.waitForPacket(Transport::Tcp, 0x01);
  ASSERT_TRUE(login);
  EXPECT_EQ(login->body, body);
  // The fixture's socket is the only one opened in this test, so the server counts it as
  // connection 1.
  EXPECT_EQ(login->connection, 1);
  auto user = parseUser(login->body);
  ASSERT_TRUE(user);
  EXPECT_EQ(*findTag(user->tags, tagname::kVersion)->number(), 61u);

  // The replies must arrive in exactly this order, because each readFrame call takes the next
  // frame from the stream.
  const Frame expected[] = {
      {0xE3, 0x38, serverbody::message("welcome %s")},
      {0xE3, 0x40, serverbody::clientId(0x00ABCDEF)},
      {0xE3, 0x41,
       serverbody::identification(FakeIndexServer::kLoopbackIp, server_.tcpPort(), ident)},
      {0xE3, 0x34, serverbody::status(12, 345)},
  };
  for (const auto& e : expected) {
    SCOPED_TRACE(static_cast<int>(e.opcode));
    auto f = readFrame(fd_);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->protocol, e.protocol);
    EXPECT_EQ(f->opcode, e.opcode);
    EXPECT_EQ(f->body, e.body);
  }
}

TEST_F(FakeIndexServerTest, RequestsGetTheirCannedAnswers) {
  WireFile a = WireFile::make(testHash(1), "fat day.mp3", 4000000, "Audio");
  WireFile b = WireFile::make(testHash(2), "other.avi", 700000000, "Video");
  WireUser someone = loginUser();
  server_.setServerList({{0x04030201, 4661}, {0x08070605, 4242}});
  server_.setSearchResults({a}, true);
  server_.setMoreResults({b});
  server_.setUserResults({someone});
  server_.setSources(testHash(1), {{0x0A0B0C0D, 4662}, {0x00000042, 4663}});
  // With call-backs set to fail, a call-back request is answered by a failure that carries the
  // request's own value, 0x123 here.
  server_.setCallbackFails(true);

  struct Case {
    const char* name;
    uint8_t opcode;
    std::string body;
    uint8_t replyOpcode;
    std::string replyBody;
  };
  const Case cases[] = {
      {"server list", 0x14, "", 0x32,
       serverbody::serverList({{0x04030201, 4661}, {0x08070605, 4242}})},
      {"search", 0x16, bytes({0x01, 0x03, 0x00, 'f', 'a', 't'}), 0x33,
       serverbody::searchResults({a}, true)},
      {"more results", 0x21, "", 0x33, serverbody::searchResults({b}, false)},
      {"user search", 0x1A, bytes({0x01, 0x01, 0x00, 'x'}), 0x43,
       serverbody::userResults({someone})},
      {"sources", 0x19, testHash(1), 0x42,
       serverbody::sources(testHash(1), {{0x0A0B0C0D, 4662}, {0x00000042, 4663}})},
      {"call-back", 0x1C, serverbody::callbackFailed(0x123), 0x36,
       serverbody::callbackFailed(0x123)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    send(c.opcode, c.body);
    auto f = readFrame(fd_);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->opcode, c.replyOpcode);
    EXPECT_EQ(f->body, c.replyBody);
  }

  // Sources for an unknown hash and a publish get no answer; the publish is parsed.
  send(0x19, testHash(9));
  // A publish body is a u32 count followed by that many file records, here 2 for a and b.
  send(0x15, WireWriter().u32(2).file(a).file(b).bytes());
  ASSERT_TRUE(server_.waitForPacket(Transport::Tcp, 0x15));
  auto files = server_.published();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].name(), "fat day.mp3");
  EXPECT_EQ(files[1].size(), 700000000u);
  // A 100 ms wait that reads nothing shows that neither the unknown-hash sources request nor the
  // publish got an answer.
  EXPECT_EQ(recvUpTo(fd_, 1, milliseconds(100)), "");
  // Every request is recorded in arrival order, including the two that went unanswered.
  EXPECT_EQ(server_.tcpOpcodes(),
            (std::vector<uint8_t>{0x14, 0x16, 0x21, 0x1A, 0x19, 0x1C, 0x19, 0x15}));
}

TEST_F(FakeIndexServerTest, InjectsWhatTheTestAsksAndClosesOnDemand) {
  // Waits until the server has accepted the fixture's connection, so the injections that follow
  // have a link to go out on.
  ASSERT_TRUE(server_.waitForConnections(1));
  ASSERT_TRUE(server_.inject(0x05, ""));
  // The third argument replaces the protocol byte, which readFrame reports back unchanged.
  ASSERT_TRUE(server_.inject(0x38, serverbody::message("hi"), 0xC5));
  // The raw bytes go out as given: the header announces 5 bytes but only one follows, so they are
  // read with recvExactFd rather than readFrame, which would wait for the rest.
  ASSERT_TRUE(server_.injectRaw(bytes({0xE3, 0x05, 0x00, 0x00, 0x00, 0x40})));
  auto f = readFrame(fd_);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->opcode, 0x05);
  f = readFrame(fd_);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->protocol, 0xC5);
  std::string shortBody;
  ASSERT_TRUE(recvExactFd(fd_, 6, &shortBody));
  EXPECT_EQ(shortBody, bytes({0xE3, 0x05, 0x00, 0x00, 0x00, 0x40}));

  ASSERT_TRUE(server_.closeConnection());
  EXPECT_TRUE(waitForClose(fd_));
  EXPECT_TRUE(server_.waitForDisconnect());
  // Once the link is closed, inject reports failure instead of sending.
  EXPECT_FALSE(server_.inject(0x05, ""));
}

TEST_F(FakeIndexServerTest, ClientFramesWithAWrongProtocolByteAreRecordedAndEndTheLink) {
  // The frame is the server-list request with a foreign protocol byte; the server still records it
  // before it drops the link.
  ASSERT_TRUE(sendAllFd(fd_, wireFrame(0x14, "", 0xC5)));
  EXPECT_TRUE(waitForClose(fd_));
  auto all = server_.received();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].protocol, 0xC5);
}

TEST_F(FakeIndexServerTest, LoginsCanBeWithheldOrRefusedAndConnectionsRefused) {
  // A silent login is still recorded, as waitForPacket shows, but nothing is sent back.
  server_.setLoginReply(FakeIndexServer::LoginReply::Silent);
  send(0x01, WireWriter().user(loginUser()).bytes());
  ASSERT_TRUE(server_.waitForPacket(Transport::Tcp, 0x01));
  EXPECT_EQ(recvUpTo(fd_, 1, milliseconds(100)), "");

  server_.setLoginReply(FakeIndexServer::LoginReply::Close);
  int second = connectLoopback(server_.tcpPort());
  ASSERT_GE(second, 0);
  ASSERT_TRUE(sendAllFd(second, wireFrame(0x01, WireWriter().user(loginUser()).bytes())));
  EXPECT_TRUE(waitForClose(second));
  close(second);
  // The silent first connection and the closed second one both count.
  EXPECT_EQ(server_.connections(), 2);

  server_.refuseConnections();
  EXPECT_LT(connectLoopback(server_.tcpPort()), 0);
}

// A refusing server keeps its port bound: were it free, another test's listener could take it and
// the client under test would reach that one instead of being refused.
TEST(FakeIndexServerRefusal, KeepsItsPortFromOtherListeners) {
  FakeIndexServer server;
  server.refuseConnections();
  EXPECT_LT(connectLoopback(server.tcpPort()), 0);
  int other = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(other, 0);
  sockaddr_in at = testsupport::loopbackAddress(server.tcpPort());
  // Binding to the refusing server's port has to fail, which shows the port is still held.
  EXPECT_NE(bind(other, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  close(other);
}

class FakeIndexServerUdpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // udpLoopback stores the client socket's own port in port_, which is compared below with the
    // port the server recorded.
    fd_ = udpLoopback(&port_);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override { close(fd_); }
  void send(uint8_t opcode, const std::string& body) {
    ASSERT_TRUE(sendDatagram(fd_, server_.udpPort(), wireDatagram(opcode, body)));
  }
  // One datagram, checking that it came from P + 4.
  std::string receive(milliseconds timeout = milliseconds(5000)) {
    char buf[4096];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    // The time-out is split into seconds and microseconds: 5000 ms gives 5 s and 0 µs, 100 ms
    // gives 0 s and 100000 µs.
    timeval tv{static_cast<time_t>(timeout.count() / 1000),
               static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    // A time-out or error yields an empty string, which the tests read as "no answer".
    if (n <= 0) return "";
    EXPECT_EQ(ntohs(from.sin_port), server_.udpPort());
    return std::string(buf, static_cast<size_t>(n));
  }
  FakeIndexServer server_;
  int fd_ = -1;
  uint16_t port_ = 0;
};

TEST_F(FakeIndexServerUdpTest, DatagramsAreAnsweredFromTheUdpPort) {
  WireFile a = WireFile::make(testHash(1), "a", 1);
  WireFile b = WireFile::make(testHash(2), "b", 2);
  server_.setStatus(7, 8);
  server_.setSearchResults({a, b});
  server_.setSources(testHash(3), {{0x01020304, 4662}});
  server_.setCallbackFails(true);

  send(150, serverbody::clientId(0xDEADBEEF));
  EXPECT_EQ(receive(), wireDatagram(151, serverbody::pingAnswer(0xDEADBEEF, 7, 8)));
  send(152, bytes({0x04}));
  // Each search result comes back in its own datagram, a before b, in the order setSearchResults
  // was given them.
  EXPECT_EQ(receive(), wireDatagram(153, WireWriter().file(a).bytes()));
  EXPECT_EQ(receive(), wireDatagram(153, WireWriter().file(b).bytes()));
  send(154, testHash(3));
  EXPECT_EQ(receive(), wireDatagram(155, serverbody::sources(testHash(3), {{0x01020304, 4662}})));
  // The call-back body is an address, a port and a value; the failure reply echoes that value,
  // 0x77.
  send(156, WireWriter().u32(0x05060708).u16(4662).u32(0x77).bytes());
  EXPECT_EQ(receive(), wireDatagram(158, serverbody::callbackFailed(0x77)));
  send(157, bytes({0x04}));
  // Waiting until the server has recorded the 157 request before checking for silence means no
  // reply could still be on its way.
  ASSERT_TRUE(server_.waitForPacket(Transport::Udp, 157));
  EXPECT_EQ(receive(milliseconds(100)), "");

  // received filters the record by transport and opcode, and keeps the sender's port along with
  // the body.
  auto pings = server_.received(Transport::Udp, 150);
  ASSERT_EQ(pings.size(), 1u);
  EXPECT_EQ(pings[0].fromPort, port_);
  EXPECT_EQ(pings[0].body, serverbody::clientId(0xDEADBEEF));

  ASSERT_TRUE(server_.injectDatagram(160, "x"));
  EXPECT_EQ(receive(), wireDatagram(160, "x"));
}

TEST_F(FakeIndexServerUdpTest, PingsWaitForTheDelayOrGoUnanswered) {
  server_.setPingDelay(milliseconds(300));
  auto start = std::chrono::steady_clock::now();
  send(150, serverbody::clientId(1));
  // No status was set in this test, so the ping answer carries zeros for both figures.
  EXPECT_EQ(receive(), wireDatagram(151, serverbody::pingAnswer(1, 0, 0)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(300));

  server_.setAnswerPings(false);
  send(150, serverbody::clientId(2));
  // Waiting for two recorded pings, the earlier one included, makes sure this second ping has
  // arrived before the silence is checked.
  ASSERT_TRUE(server_.waitForPacket(Transport::Udp, 150, 2));
  EXPECT_EQ(receive(milliseconds(100)), "");
}

TEST(FakeHttpServerTest, ServesGivenBytesAndRecordsRequests) {
  FakeHttpServer http;
  // Only this path is served; any other path gets a 404 with an empty body.
  http.serve("/list.met", bytes({0x0E, 0, 0, 0, 0}));
  struct Case {
    std::string path;
    std::string status;
    std::string body;
  };
  const Case cases[] = {{"/list.met", "HTTP/1.0 200 OK", bytes({0x0E, 0, 0, 0, 0})},
                        {"/missing", "HTTP/1.0 404 Not Found", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    int fd = connectLoopback(http.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAllFd(fd, "GET " + c.path + " HTTP/1.0\r\nHost: x\r\n\r\n"));
    std::string header;
    ASSERT_TRUE(recvHeaderFd(fd, &header));
    EXPECT_EQ(header.compare(0, c.status.size(), c.status), 0) << header;
    bool closed = false;
    // Asking for one byte more than the expected body would expose any extra bytes, and closed
    // reports that the server ended the connection after the body.
    EXPECT_EQ(recvUpTo(fd, c.body.size() + 1, milliseconds(2000), &closed), c.body);
    EXPECT_TRUE(closed);
    close(fd);
  }
  // Both requests must be recorded before they are inspected, since the server may log them after
  // the replies have gone out.
  ASSERT_TRUE(http.waitForRequests(2));
  EXPECT_EQ(http.requests()[0].compare(0, 19, "GET /list.met HTTP/"), 0);
  // url builds a loopback address from the server's own port and the given path.
  EXPECT_EQ(http.url("/a"), "http://127.0.0.1:" + std::to_string(http.port()) + "/a");
}

}  // namespace
}  // namespace testsupport
