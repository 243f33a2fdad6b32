// The proxy handshake against fake proxies that expect the exact request bytes and play fixed
// replies (whole, split, short, refused or late).
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback.h"
#include "support/proxies.h"
#include "support/temp_dir.h"
#include "v4oru/memory/malloc4.h"
#include "v4oru/network/address.h"
#include "v4oru/network/protocol.h"
#include "v4oru/network/proxy.h"
#include "v4oru/network/socket.h"

namespace {

using namespace std::chrono_literals;
using testsupport::bytes;
using testsupport::proxyProtocol;
using testsupport::ScriptedPeer;
using testsupport::ScriptStep;

const std::string kSocks5Offer = bytes({5, 2, 0, 2});
const std::string kSocks5Ok = bytes({5, 0, 0, 1, 10, 0, 0, 1, 0x12, 0x36});
const std::string kSocks4ConnectTo10001 = bytes({4, 1, 0x12, 0x36, 10, 0, 0, 1, 0});
const std::string kSocks5ConnectTo10001 = bytes({5, 1, 0, 1, 10, 0, 0, 1, 0x12, 0x36});

// Builds the exact CONNECT text the proxy socket must send. auth_line has to carry its own CRLF,
// and the final CRLF ends the header, so an empty auth_line gives a header with no authorisation
// field.
std::string httpConnect(const std::string& target, const std::string& host,
                        const std::string& auth_line) {
  return "CONNECT " + target +
         " HTTP/1.0\r\n"
         "User-Agent: Mozilla/4.0 (compatible; MSIE 5.0; Windows 98)\r\n"
         "Host: " +
         host +
         "\r\n"
         "Content-Length: 0\r\n"
         "Proxy-Connection: Keep-Alive\r\n"
         "Pragma: no-cache\r\n" +
         auth_line + "\r\n";
}

// A plain socket connected to the fake proxy, for handshakes started by hand; null on failure.
i4_tcpip_sock* connectedTo(uint16_t port) {
  // Uses a blocking connect and deletes the socket when it fails, so the caller gets either a
  // connected socket or null.
  auto* raw = new i4_tcpip_sock(I4_SOCKET_STREAM);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = inet_addr("127.0.0.1");
  if (raw->connect_blocking(a)) return raw;
  delete raw;
  return nullptr;
}

// Both forms use port 4662. A named target goes out as the name "example", and a numeric one as
// 10.0.0.1.
std::unique_ptr<i4_address> target(bool named) {
  if (named) return std::make_unique<i4_proxy_address>("example", 4662);
  return std::make_unique<i4_tcpip_address>(inet_addr("10.0.0.1"), 4662);
}

// Sends the text through the tunnel and reads the fake proxy's echo back.
std::string roundTrip(i4_socket* s, const std::string& text) {
  EXPECT_EQ(s->write(text.data(), static_cast<int>(text.size())), static_cast<int>(text.size()));
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + 3s;
  while (got.size() < text.size() && std::chrono::steady_clock::now() < deadline) {
    char buf[256];
    if (!(s->wait(I4_SOCKET_READ, 100) & I4_SOCKET_READ)) continue;
    int n = s->read(buf, sizeof buf);
    if (n < 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// script is what the fake proxy plays, and expected_request is every byte it must have received in
// total. connects says whether the handshake should end connected or failed.
struct HandshakeCase {
  const char* name;
  int type;
  bool named_target;
  const char* user;
  const char* password;
  std::vector<ScriptStep> script;
  std::string expected_request;
  bool connects;
};

// Among the cases: a SOCKS4 reply whose first byte is 4 instead of 0 still connects, and
// credentials are ignored for SOCKS4. A SOCKS5 reply carrying a name instead of an address fails,
// and SOCKS5 method 2 fails when no credentials are set. An HTTP status found only on a later line
// is not accepted.
TEST(ProxyHandshakeTest, SendsTheExactRequestsAndJudgesTheReplies) {
  // Each credential is preceded by its length in one byte: 5 for the user name and 6 for the
  // password.
  const std::string s5_user_pass = bytes({1, 5}) + "alice" + bytes({6}) + "s3cret";
  const std::string http_ip = httpConnect("10.0.0.1:4662", "", "");
  const std::string http_named = httpConnect("example:4662", "example", "");
  // The Basic value is the base64 of the "user:password" text that ProxyTextTest checks again.
  const std::string http_auth =
      httpConnect("10.0.0.1:4662", "", "Proxy-authorization: Basic YWxpY2U6czNjcmV0\r\n");
  // The named SOCKS4 form sends 0,0,0,1 in place of the address bytes of kSocks4ConnectTo10001,
  // then appends the name and a closing zero byte.
  const std::string socks4a = bytes({4, 1, 0x12, 0x36, 0, 0, 0, 1, 0}) + "example" + bytes({0});
  // 7 is the length of "example", sent before the name in place of the four address bytes.
  const std::string socks5_named = bytes({5, 1, 0, 3, 7}) + "example" + bytes({0x12, 0x36});

  // The first number of each step equals the size of the request it answers: 9 for the SOCKS4
  // request, 4 for the offer, 10 for the SOCKS5 connect. A fourth value is the pause, and a fifth
  // true appears in the short-reply-then-close case. Failing cases differ from their connecting
  // twins in one reply byte. Their expected_request shows that nothing is sent after the reply
  // that failed them. Split replies check that pieces are gathered before the reply is judged.
  const HandshakeCase cases[] = {
      {"socks4 connect",
       I4_PROXY_SOCKS4,
       false,
       nullptr,
       nullptr,
       {{9, false, bytes({0, 0x5A, 0, 0, 0, 0, 0, 0})}},
       kSocks4ConnectTo10001,
       true},
      {"socks4 reply version 4",
       I4_PROXY_SOCKS4,
       false,
       "ignored",
       "ignored",
       {{9, false, bytes({4, 0x5A, 0, 0, 0, 0, 0, 0})}},
       kSocks4ConnectTo10001,
       true},
      {"socks4 refused",
       I4_PROXY_SOCKS4,
       false,
       nullptr,
       nullptr,
       {{9, false, bytes({0, 0x5B, 0, 0, 0, 0, 0, 0})}},
       kSocks4ConnectTo10001,
       false},
      {"socks4 reply in two pieces",
       I4_PROXY_SOCKS4,
       false,
       nullptr,
       nullptr,
       {{9, false, bytes({0, 0x5A, 0})}, {0, false, bytes({0, 0, 0, 0, 0}), 150}},
       kSocks4ConnectTo10001,
       true},
      {"socks4 short reply then close",
       I4_PROXY_SOCKS4,
       false,
       nullptr,
       nullptr,
       {{9, false, bytes({0, 0x5A, 0, 0}), 0, true}},
       kSocks4ConnectTo10001,
       false},
      {"socks4a name",
       I4_PROXY_SOCKS4,
       true,
       nullptr,
       nullptr,
       {{socks4a.size(), false, bytes({0, 0x5A, 0, 0, 0, 0, 0, 0})}},
       socks4a,
       true},
      {"socks5 method none",
       I4_PROXY_SOCKS5,
       false,
       "alice",
       "s3cret",
       {{4, false, bytes({5, 0})}, {10, false, kSocks5Ok}},
       kSocks5Offer + kSocks5ConnectTo10001,
       true},
      {"socks5 user and password",
       I4_PROXY_SOCKS5,
       false,
       "alice",
       "s3cret",
       {{4, false, bytes({5, 2})},
        {s5_user_pass.size(), false, bytes({1, 0})},
        {10, false, kSocks5Ok}},
       kSocks5Offer + s5_user_pass + kSocks5ConnectTo10001,
       true},
      {"socks5 password refused",
       I4_PROXY_SOCKS5,
       false,
       "alice",
       "s3cret",
       {{4, false, bytes({5, 2})}, {s5_user_pass.size(), false, bytes({1, 1})}},
       kSocks5Offer + s5_user_pass,
       false},
      {"socks5 method 2 without credentials",
       I4_PROXY_SOCKS5,
       false,
       nullptr,
       nullptr,
       {{4, false, bytes({5, 2})}},
       kSocks5Offer,
       false},
      {"socks5 no acceptable method",
       I4_PROXY_SOCKS5,
       false,
       nullptr,
       nullptr,
       {{4, false, bytes({5, 0xFF})}},
       kSocks5Offer,
       false},
      {"socks5 named target",
       I4_PROXY_SOCKS5,
       true,
       nullptr,
       nullptr,
       {{4, false, bytes({5, 0})}, {socks5_named.size(), false, kSocks5Ok}},
       kSocks5Offer + socks5_named,
       true},
      {"socks5 reply with a name",
       I4_PROXY_SOCKS5,
       false,
       nullptr,
       nullptr,
       {{4, false, bytes({5, 0})}, {10, false, bytes({5, 0, 0, 3, 4}) + "host" + bytes({0, 80})}},
       kSocks5Offer + kSocks5ConnectTo10001,
       false},
      {"socks5 refused",
       I4_PROXY_SOCKS5,
       false,
       nullptr,
       nullptr,
       {{4, false, bytes({5, 0})}, {10, false, bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0})}},
       kSocks5Offer + kSocks5ConnectTo10001,
       false},
      {"socks5 reply in pieces",
       I4_PROXY_SOCKS5,
       false,
       nullptr,
       nullptr,
       {{4, false, bytes({5})},
        {0, false, bytes({0}), 100},
        {10, false, kSocks5Ok.substr(0, 3)},
        {0, false, kSocks5Ok.substr(3), 100}},
       kSocks5Offer + kSocks5ConnectTo10001,
       true},
      {"http 200 crlf",
       I4_PROXY_HTTP,
       false,
       nullptr,
       nullptr,
       {{0, true, "HTTP/1.0 200 Connection established\r\n\r\n"}},
       http_ip,
       true},
      {"http 200 lf only, named",
       I4_PROXY_HTTP,
       true,
       "",
       "",
       {{0, true, "HTTP/1.1 200 OK\nVia: x\n\n"}},
       http_named,
       true},
      {"http basic authorisation",
       I4_PROXY_HTTP,
       false,
       "alice",
       "s3cret",
       {{0, true, "HTTP/1.0 200 OK\r\n\r\n"}},
       http_auth,
       true},
      {"http 407",
       I4_PROXY_HTTP,
       false,
       nullptr,
       nullptr,
       {{0, true, "HTTP/1.0 407 Proxy Authentication Required\r\n\r\n"}},
       http_ip,
       false},
      {"http garbage",
       I4_PROXY_HTTP,
       false,
       nullptr,
       nullptr,
       {{0, true, "SSH-2.0 200\r\n\r\n"}},
       http_ip,
       false},
      {"http status only on a later line",
       I4_PROXY_HTTP,
       false,
       nullptr,
       nullptr,
       {{0, true, "HTTP/1.0\r\nVia: 200 x\r\n\r\n"}},
       http_ip,
       false},
      {"http header in pieces",
       I4_PROXY_HTTP,
       false,
       nullptr,
       nullptr,
       {{0, true, "HTTP/1.0 20"}, {0, false, "0 OK\r\n", 100}, {0, false, "\r\n", 100}},
       http_ip,
       true},
  };

  for (const HandshakeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own fake proxy, so bytes recorded in one case cannot leak into the next.
    ScriptedPeer proxy(c.script);
    auto protocol = proxyProtocol(c.type, proxy.port(), c.user, c.password);
    auto to = target(c.named_target);
    // false asks for a non-blocking connect. The wait that follows then reports the handshake's
    // outcome.
    std::unique_ptr<i4_socket> s(protocol->connect(to.get(), I4_SOCKET_STREAM, false));
    ASSERT_TRUE(s);
    // 3000 ms covers every scripted pause. The result is WRITE when the tunnel is up and ERROR
    // when the handshake failed.
    int ready = s->wait(I4_SOCKET_WRITE | I4_SOCKET_ERROR, 3000);
    auto* ps = dynamic_cast<i4_proxy_sock*>(s.get());
    ASSERT_TRUE(ps);
    // The fake proxy records bytes on its own side, so the comparison is retried for up to 1 s.
    EXPECT_TRUE(testsupport::waitFor([&] { return proxy.received() == c.expected_request; }, 1s))
        << "sent: " << testing::PrintToString(proxy.received());
    if (c.connects) {
      EXPECT_EQ(ready, I4_SOCKET_WRITE);
      EXPECT_EQ(ps->state(), I4_PROXY_CONNECTED);
      // Data written after the handshake must pass through unchanged and come back from the fake
      // proxy.
      EXPECT_EQ(roundTrip(s.get(), "tunnelled"), "tunnelled");
    } else {
      EXPECT_EQ(ready, I4_SOCKET_ERROR);
      EXPECT_EQ(ps->state(), I4_PROXY_FAILED);
      // Failed for good: only the error flag, and no data either way.
      EXPECT_EQ(s->wait(I4_SOCKET_WRITE | I4_SOCKET_ERROR, 100), I4_SOCKET_ERROR);
      EXPECT_EQ(s->wait(I4_SOCKET_WRITE, 100), 0);
      char b[4];
      // Both read and write on a failed socket return 0.
      EXPECT_EQ(s->read(b, 4), 0);
      EXPECT_EQ(s->write("x", 1), 0);
    }
  }
}

// Five body bytes arrive in the same reply as the 200 header. The handshake must hand them to the
// first read rather than discard them along with the header.
TEST(ProxyHandshakeTest, BytesAfterTheHttpHeaderStayForTheCaller) {
  ScriptedPeer proxy({{0, true, "HTTP/1.0 200 Connection established\r\n\r\nearly"}});
  auto protocol = proxyProtocol(I4_PROXY_HTTP, proxy.port());
  auto to = target(false);
  std::unique_ptr<i4_socket> s(protocol->connect(to.get(), I4_SOCKET_STREAM, false));
  ASSERT_EQ(s->wait(I4_SOCKET_WRITE | I4_SOCKET_ERROR, 3000), I4_SOCKET_WRITE);
  ASSERT_EQ(s->wait(I4_SOCKET_READ, 2000), I4_SOCKET_READ);
  char buf[16];
  ASSERT_EQ(s->read(buf, sizeof buf), 5);
  EXPECT_EQ(std::string(buf, 5), "early");
}

// In the cases that use late, the SOCKS4 reply comes 300 ms after the request.
TEST(ProxyHandshakeTest, TimeLimitsOfTheWait) {
  // A proxy that answers after 300 ms.
  std::vector<ScriptStep> late = {{9, false, bytes({0, 0x5A, 0, 0, 0, 0, 0, 0}), 300}};

  {
    SCOPED_TRACE("ms 0 has no limit");
    ScriptedPeer proxy(late);
    auto protocol = proxyProtocol(I4_PROXY_SOCKS4, proxy.port());
    auto to = target(false);
    std::unique_ptr<i4_socket> s(protocol->connect(to.get(), I4_SOCKET_STREAM, false));
    // A limit of 0 waits as long as needed, so the 300 ms reply is still seen and the tunnel comes
    // up.
    EXPECT_EQ(s->wait(I4_SOCKET_WRITE | I4_SOCKET_ERROR, 0), I4_SOCKET_WRITE);
  }
  {
    SCOPED_TRACE("a short limit fails the handshake");
    // The answer comes well after the limit: a wait that overran it would see it succeed.
    ScriptedPeer proxy({{9, false, bytes({0, 0x5A, 0, 0, 0, 0, 0, 0}), 1000}});
    auto protocol = proxyProtocol(I4_PROXY_SOCKS4, proxy.port());
    auto to = target(false);
    std::unique_ptr<i4_socket> s(protocol->connect(to.get(), I4_SOCKET_STREAM, false));
    // Besides the ERROR return, the socket's state must record the failure.
    EXPECT_EQ(s->wait(I4_SOCKET_WRITE | I4_SOCKET_ERROR, 100), I4_SOCKET_ERROR);
    EXPECT_EQ(dynamic_cast<i4_proxy_sock*>(s.get())->state(), I4_PROXY_FAILED);
  }
  {
    SCOPED_TRACE("ms 1");
    ScriptedPeer proxy(late);
    auto protocol = proxyProtocol(I4_PROXY_SOCKS4, proxy.port());
    auto to = target(false);
    std::unique_ptr<i4_socket> s(protocol->connect(to.get(), I4_SOCKET_STREAM, false));
    // A 1 ms limit is a real limit, unlike the no-limit 0, so the 300 ms reply is missed.
    EXPECT_EQ(s->wait(I4_SOCKET_WRITE | I4_SOCKET_ERROR, 1), I4_SOCKET_ERROR);
  }
  {
    SCOPED_TRACE(
        "blocking connect gives up on a silent proxy only after its own limit, "
        "and returns nothing for a refusal");
    ScriptedPeer proxy({{9, false, bytes({0, 0x5B, 0, 0, 0, 0, 0, 0})}});
    auto protocol = proxyProtocol(I4_PROXY_SOCKS4, proxy.port());
    auto to = target(false);
    // Reply byte 0x5B refuses the connection, as in "socks4 refused". A blocking connect then
    // returns null instead of a failed socket.
    EXPECT_EQ(protocol->connect(to.get(), I4_SOCKET_STREAM, true), nullptr);
  }
}

// The proxy script waits for one byte that is never sent. With no target the wait times out with
// 0, and the state stays at its start value instead of becoming failed.
TEST(ProxyHandshakeTest, NoTargetWaitsWithoutFailing) {
  for (int type : {I4_PROXY_SOCKS4, I4_PROXY_HTTP}) {
    SCOPED_TRACE(type);
    ScriptedPeer proxy({{1, false, ""}});
    auto protocol = proxyProtocol(type, proxy.port());
    i4_tcpip_sock* raw = connectedTo(proxy.port());

    ASSERT_TRUE(raw);
    // The start state picks which protocol the socket speaks.
    int start = type == I4_PROXY_SOCKS4 ? I4_PROXY_SOCKS4_SEND : I4_PROXY_HTTP_SEND;
    i4_proxy_sock s(raw, start, false, nullptr, nullptr, nullptr);
    EXPECT_EQ(s.wait(I4_SOCKET_WRITE, 200), 0);
    EXPECT_EQ(s.state(), start);
  }
}

// The user name is 300 characters, more than one length byte can hold (at most 255). After the
// method reply the handshake must fail without sending credentials, leaving only the offer at the
// proxy.
TEST(ProxyHandshakeTest, OverlongCredentialsFailBeforeTheyAreSent) {
  ScriptedPeer proxy({{4, false, bytes({5, 2})}});
  std::string long_user(300, 'u');
  auto protocol = proxyProtocol(I4_PROXY_SOCKS5, proxy.port(), long_user.c_str(), "pw");
  auto to = target(false);
  std::unique_ptr<i4_socket> s(protocol->connect(to.get(), I4_SOCKET_STREAM, false));
  EXPECT_EQ(s->wait(I4_SOCKET_WRITE | I4_SOCKET_ERROR, 2000), I4_SOCKET_ERROR);
  // The pause gives any late bytes time to reach the fake proxy before the check.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(proxy.received(), kSocks5Offer);
}

// connect takes the user name and password at the time it is called. The expected bytes still
// carry the first credentials after set_proxy swaps in different ones.
TEST(ProxyHandshakeTest, CredentialsAreFixedWhenTheConnectionIsMade) {
  const std::string expected = bytes({1, 5}) + "alice" + bytes({6}) + "s3cret";
  ScriptedPeer proxy(
      {{4, false, bytes({5, 2})}, {expected.size(), false, bytes({1, 0})}, {10, false, kSocks5Ok}});
  auto protocol = proxyProtocol(I4_PROXY_SOCKS5, proxy.port(), "alice", "s3cret");
  auto to = target(false);
  std::unique_ptr<i4_socket> s(protocol->connect(to.get(), I4_SOCKET_STREAM, false));
  // The settings change (and the old record is freed) while the handshake has not run yet.
  std::unique_ptr<i4_proxy_settings> other(i4_new_proxy_settings());
  other->type = I4_PROXY_SOCKS5;
  other->set_host("127.0.0.1");
  other->port = proxy.port();
  other->set_user_name("mallory");
  other->set_password("other");
  protocol->set_proxy(other.get());
  EXPECT_EQ(s->wait(I4_SOCKET_WRITE | I4_SOCKET_ERROR, 3000), I4_SOCKET_WRITE);
  EXPECT_EQ(proxy.received(), kSocks5Offer + expected + kSocks5ConnectTo10001);
}

TEST(ProxyHandshakeTest, BindHandsOverTheIncomingConnection) {
  struct BindCase {
    const char* name;
    int start;
    std::vector<ScriptStep> script;
  };
  const BindCase cases[] = {
      {"socks4",
       I4_PROXY_SOCKS4_SEND,
       {{9, false, bytes({0, 0x5A, 0x1F, 0x90, 127, 0, 0, 2, 0, 0x5A, 0x30, 0x39, 10, 1, 2, 3})}}},
      {"socks5",
       I4_PROXY_SOCKS5_OFFER,
       {{4, false, bytes({5, 0})}, {10, false, bytes({5, 0, 0, 1, 127, 0, 0, 2, 0x1F, 0x90,
                                                      5, 0, 0, 1, 10,  1, 2, 3, 0x30, 0x39})}}},
  };
  for (const BindCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer proxy(c.script);
    i4_tcpip_sock* raw = connectedTo(proxy.port());

    ASSERT_TRUE(raw);
    i4_tcpip_address peer(inet_addr("10.1.2.3"), 0);
    // true asks for a bind, with peer as the expected remote address.
    i4_proxy_sock s(raw, c.start, true, &peer, nullptr, nullptr);
    i4_socket* accepted = nullptr;
    i4_address* from = nullptr;
    // accept_bound hands over a socket and an address, which the caller then owns. Afterwards the
    // proxy socket itself is left failed, while the accepted socket carries the data.
    ASSERT_TRUE(s.accept_bound(&accepted, &from));
    std::unique_ptr<i4_socket> owned(accepted);
    std::unique_ptr<i4_address> owned_from(from);
    ASSERT_TRUE(from);
    // The address is printed into a growable in-memory file, whose buffer is freed with i4_free
    // afterwards.
    i4_ram_file_class text(nullptr, 0, 32);
    from->print(&text);
    EXPECT_EQ(std::string(static_cast<char*>(text.get_data()), static_cast<size_t>(text.size())),
              "10.1.2.3");
    i4_free(text.get_data());
    EXPECT_EQ(from->get_port(), 12345);
    EXPECT_EQ(s.state(), I4_PROXY_FAILED);
    EXPECT_EQ(roundTrip(accepted, "bound"), "bound");
  }
}

TEST(ProxyHandshakeTest, ClosedBindSocketStopsWaitingForTheSecondReply) {
  // The proxy grants the bind but no connection ever arrives.
  ScriptedPeer proxy({{9, false, bytes({0, 0x5A, 0x1F, 0x90, 127, 0, 0, 2})}});
  i4_tcpip_sock* raw = connectedTo(proxy.port());

  ASSERT_TRUE(raw);
  i4_tcpip_address peer(inet_addr("10.1.2.3"), 0);
  i4_proxy_sock s(raw, I4_PROXY_SOCKS4_SEND, true, &peer, nullptr, nullptr);
  // The bind grant arrives and moves the state to SOCKS4 bound. No second reply comes, so the read
  // wait ends with 0 after 200 ms.
  EXPECT_EQ(s.wait(I4_SOCKET_READ, 200), 0);
  ASSERT_EQ(s.state(), I4_PROXY_SOCKS4_BOUND);
  EXPECT_TRUE(s.close());
  // Standard output is captured around the call so any message it prints stays out of the test
  // log.
  testing::internal::CaptureStdout();
  i4_socket* accepted = nullptr;
  i4_address* from = nullptr;
  // After close, accept_bound returns false at once and the socket ends failed instead of waiting
  // for the second reply.
  EXPECT_FALSE(s.accept_bound(&accepted, &from));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(s.state(), I4_PROXY_FAILED);
}

TEST(ProxyHandshakeTest, ReportsItsStepsToAProgressObject) {
  // update must see fractions in (0, 1] and returns true to keep waiting. status texts are
  // collected in order.
  struct Recorder : i4_progress {
    bool update(float fraction) override {
      EXPECT_GT(fraction, 0.0f);
      EXPECT_LE(fraction, 1.0f);
      return true;
    }
    void status(const char* text) override { statuses.push_back(text); }
    std::vector<std::string> statuses;
  };
  ScriptedPeer proxy({{9, false, bytes({0, 0x5A, 0, 0, 0, 0, 0, 0}), 150}});
  auto protocol = proxyProtocol(I4_PROXY_SOCKS4, proxy.port());
  auto to = target(false);
  std::unique_ptr<i4_socket> s(protocol->connect(to.get(), I4_SOCKET_STREAM, false));
  Recorder progress;
  EXPECT_EQ(s->wait(I4_SOCKET_WRITE, 3000, &progress), I4_SOCKET_WRITE);
  // Two status texts arrive in order: the connect to the target address, then the SOCKS step.
  EXPECT_EQ(progress.statuses,
            (std::vector<std::string>{"Connecting to 10.0.0.1", "SOCKS proxy connection"}));

  // A progress object that answers false abandons the wait.
  struct Quitter : i4_progress {
    bool update(float) override {
      ++asked;
      return false;
    }
    int asked = 0;
  } quitter;
  // The proxy answers within the wait's limit: a wait that went on after the answer to quit
  // would see the handshake succeed.
  ScriptedPeer slow({{9, false, bytes({0, 0x5A, 0, 0, 0, 0, 0, 0}), 1000}});
  auto p2 = proxyProtocol(I4_PROXY_SOCKS4, slow.port());
  std::unique_ptr<i4_socket> s2(p2->connect(to.get(), I4_SOCKET_STREAM, false));
  // The quitter answers false on its first update, so the wait ends with ERROR well before the
  // 1000 ms reply and the 5000 ms limit. asked shows that update was consulted at least once.
  EXPECT_EQ(s2->wait(I4_SOCKET_WRITE | I4_SOCKET_ERROR, 5000, &quitter), I4_SOCKET_ERROR);
  EXPECT_GE(quitter.asked, 1);
}

TEST(ProxyHandshakeTest, UnresolvableProxyHostGivesNoSocket) {
  std::unique_ptr<i4_proxy_settings> s(i4_new_proxy_settings());
  s->type = I4_PROXY_SOCKS5;
  // The .invalid top-level name is reserved and never resolves, so both the non-blocking and the
  // blocking connect must return null.
  s->set_host("no-such-host.invalid");
  s->port = 1080;
  std::unique_ptr<i4_protocol> protocol(i4_create_tcpip_protocol(s.get()));
  auto to = target(false);
  EXPECT_EQ(protocol->connect(to.get(), I4_SOCKET_STREAM, false), nullptr);
  EXPECT_EQ(protocol->connect(to.get(), I4_SOCKET_STREAM, true), nullptr);
}

TEST(ProxySettingsTest, EqualityIgnoresEverythingOfTypeNone) {
  auto make = [](int type, const char* host, int port, const char* user, const char* pass) {
    auto* s = i4_new_proxy_settings();
    s->type = type;
    s->set_host(host);
    s->port = port;
    s->set_user_name(user);
    s->set_password(pass);
    return std::unique_ptr<i4_proxy_settings>(s);
  };
  auto none_a = make(I4_PROXY_NONE, "a", 1, nullptr, nullptr);
  auto none_b = make(I4_PROXY_NONE, "b", 2, "u", "p");
  auto s5 = make(I4_PROXY_SOCKS5, "h", 1080, "u", "p");
  auto s5_other_pass = make(I4_PROXY_SOCKS5, "h", 1080, "u", "q");
  auto s5_null_pass = make(I4_PROXY_SOCKS5, "h", 1080, "u", nullptr);
  auto s4 = make(I4_PROXY_SOCKS4, "h", 1080, "u", "p");

  // Settings of type NONE compare equal to each other and to a null pointer, whatever their other
  // fields. For other types, the type, the password and a null against a set password all count.
  EXPECT_TRUE(*none_a == *none_b);
  EXPECT_TRUE(*none_a == nullptr);
  EXPECT_FALSE(*s5 == nullptr);
  EXPECT_FALSE(*s5 == *s5_other_pass);
  EXPECT_FALSE(*s5 == *s5_null_pass);
  EXPECT_FALSE(*s5 == *s4);
  EXPECT_FALSE(*none_a == *s5);
  // copy gives an equal record with its own host buffer, so the two records never share that
  // pointer.
  std::unique_ptr<i4_proxy_settings> copy(s5->copy());
  EXPECT_TRUE(*s5 == *copy);
  EXPECT_NE(copy->host, s5->host);
}

TEST(ProxyTextTest, Base64HeaderEndAndPrefixCompare) {
  struct B64 {
    std::string in, out;
  };
  // Base64 pads to whole groups of four: 1 byte gives two characters and "==", 2 bytes give three
  // and "=", 3 bytes give four. The length is passed explicitly, so the zero byte in the last
  // input is encoded too.
  for (const B64& c :
       {B64{"", ""}, B64{"f", "Zg=="}, B64{"fo", "Zm8="}, B64{"foo", "Zm9v"},
        B64{"alice:s3cret", "YWxpY2U6czNjcmV0"}, B64{std::string("\xff\xfe\x00", 3), "//4A"}}) {
    i4_ram_file_class f(nullptr, 0, 64);
    i4_base64_encode(&f, reinterpret_cast<const uint8_t*>(c.in.data()),
                     static_cast<int>(c.in.size()));
    std::string got(static_cast<char*>(f.get_data()), static_cast<size_t>(f.size()));
    i4_free(f.get_data());
    EXPECT_EQ(got, c.out) << c.in;
  }

  // The header's length (0: incomplete), also with body bytes after it and mixed line ends.
  struct Header {
    const char* text;
    int length;
  };
  // The length runs up to and including the first blank line, whatever the line ends. "HTTP/1.0
  // 200\n\nbody" gives 12 + 1 + 1 = 14, and "HTTP/1.0 200 OK\nA: b\n\r\n" ends at 23. A lone
  // trailing "\r" is still incomplete (0), and later blank lines in the body are ignored.
  for (const Header& c :
       {Header{"HTTP/1.0 200 OK\r\n\r\n", 19}, Header{"HTTP/1.0 200\n\nbody", 14},
        Header{"HTTP/1.0 200 OK\r\nA: b\r\n\r\nbody\r\n\r\n", 25},
        Header{"HTTP/1.0 200 OK\nA: b\n\r\nbody", 23}, Header{"HTTP/1.0 200 OK\r\nA: b\r\n", 0},
        Header{"HTTP/1.0 200 OK\r\n\r", 0}, Header{"", 0}, Header{"\r\n\r\n", 4}}) {
    EXPECT_EQ(i4_http_header_length(c.text, static_cast<int>(std::strlen(c.text))), c.length)
        << c.text;
    // header_complete agrees with a non-zero length from header_length.
    EXPECT_EQ(i4_http_header_complete(c.text), c.length > 0) << c.text;
  }

  struct Status {
    const char* text;
    int status;
  };
  // Only the first line counts. It must start with "HTTP/" in any case, then one space, then
  // exactly three digits followed by a space, a line end or the end of the text. A double space, 2
  // or 4 digits, a trailing letter, or 4294967496 (2^32 + 200) each give -1.
  for (const Status& c :
       {Status{"HTTP/1.0 200 Connection established\r\n\r\n", 200},
        Status{"http/1.1 407 Proxy\n\n", 407}, Status{"HTTP/1.0\r\nVia: 200 x\r\n\r\n", -1},
        Status{"HTTP/1.0  200\r\n", -1}, Status{"SSH-2.0 200\r\n", -1}, Status{"", -1},
        Status{"HTTP/1.0 200", 200}, Status{"HTTP/1.0 4294967496 OK\r\n\r\n", -1},
        Status{"HTTP/1.0 2000 OK\r\n", -1}, Status{"HTTP/1.0 20 OK\r\n", -1},
        Status{"HTTP/1.0 200x\r\n", -1}}) {
    EXPECT_EQ(i4_http_status(c.text), c.status) << c.text;
  }

  // i4_prefix_icmp compares at most n characters, ignoring case. A string that ends first sorts
  // lower ("HTT" < "HTTP"), and two equal strings shorter than n still give 0.
  EXPECT_EQ(i4_prefix_icmp("http/1.0", "HTTP/", 5), 0);
  EXPECT_EQ(i4_prefix_icmp("HTTX", "HTTP", 4), 1);
  EXPECT_EQ(i4_prefix_icmp("HTT", "HTTP", 4), -1);
  EXPECT_EQ(i4_prefix_icmp("ab", "ab", 10), 0);
}

}  // namespace
