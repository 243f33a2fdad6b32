// Connections through real proxy servers started on loopback ports: each must reach a loopback
// echo server, and wrong credentials must fail. A proxy that cannot be started fails the test.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/loopback.h"
#include "support/proxies.h"
#include "v4oru/network/address.h"
#include "v4oru/network/protocol.h"
#include "v4oru/network/socket.h"

namespace {

using testsupport::EchoServer;
using testsupport::ProxyProcess;
using testsupport::proxyProtocol;

// Connects to the echo server through the protocol the way the connect threads do (non-blocking,
// then one wait for write readiness), and checks that bytes come back.
void expectEcho(i4_protocol* protocol, const char* host, uint16_t port) {
  std::unique_ptr<i4_address> to(protocol->resolve(host));
  ASSERT_TRUE(to);
  to->set_port(port);
  std::unique_ptr<i4_socket> s(protocol->connect(to.get(), I4_SOCKET_STREAM, false));
  ASSERT_TRUE(s);
  ASSERT_EQ(s->wait(I4_SOCKET_WRITE | I4_SOCKET_ERROR, 8000), I4_SOCKET_WRITE);
  s->set_blocking(false);
  const std::string text = "through the proxy";
  ASSERT_EQ(s->write(text.data(), static_cast<int>(text.size())), static_cast<int>(text.size()));
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (got.size() < text.size() && std::chrono::steady_clock::now() < deadline) {
    char buf[64];
    if (!(s->wait(I4_SOCKET_READ, 100) & I4_SOCKET_READ)) continue;
    int n = s->read(buf, sizeof buf);
    ASSERT_GE(n, 0);
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, text);

  // The blocking form gives a connected socket or nothing.
  std::unique_ptr<i4_socket> b(protocol->connect(to.get(), I4_SOCKET_STREAM, true));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->write("x", 1), 1);
}

void expectRefused(i4_protocol* protocol, uint16_t port) {
  i4_tcpip_address to(inet_addr("127.0.0.1"), port);
  std::unique_ptr<i4_socket> s(protocol->connect(&to, I4_SOCKET_STREAM, false));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->wait(I4_SOCKET_WRITE | I4_SOCKET_ERROR, 8000), I4_SOCKET_ERROR);
  EXPECT_EQ(protocol->connect(&to, I4_SOCKET_STREAM, true), nullptr);
}

TEST(RealProxyTest, EachKindReachesTheEchoServerAndRefusesAWrongPassword) {
  struct Case {
    const char* name;
    std::function<std::unique_ptr<ProxyProcess>()> start;
    int type;
    const char* user;  // null: no authentication
    // Hosts reached through the proxy: "localhost" shows who resolves the name (SOCKS5 and HTTP:
    // the proxy, SOCKS4: the client).
    std::vector<const char*> hosts;
  };
  const Case cases[] = {
      {"SOCKS5 without authentication",
       [] { return ProxyProcess::microsocks(); },
       I4_PROXY_SOCKS5,
       nullptr,
       {"127.0.0.1", "localhost"}},
      {"SOCKS5 with user and password",
       [] { return ProxyProcess::microsocks("alice", "s3cret"); },
       I4_PROXY_SOCKS5,
       "alice",
       {"127.0.0.1"}},
      {"SOCKS4",
       [] { return ProxyProcess::danted(); },
       I4_PROXY_SOCKS4,
       nullptr,
       {"127.0.0.1", "localhost"}},
      {"HTTP CONNECT with basic authorisation",
       [] { return ProxyProcess::tinyproxy("alice", "s3cret"); },
       I4_PROXY_HTTP,
       "alice",
       {"127.0.0.1", "localhost"}},
  };
  EchoServer echo;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto proxy = c.start();
    if (!proxy->ok()) {
      ADD_FAILURE() << proxy->error();
      continue;
    }
    auto good = proxyProtocol(c.type, proxy->port(), c.user, c.user ? "s3cret" : nullptr);
    for (const char* host : c.hosts) {
      SCOPED_TRACE(host);
      expectEcho(good.get(), host, echo.port());
    }
    if (c.user) {
      auto bad = proxyProtocol(c.type, proxy->port(), c.user, "wrong");
      expectRefused(bad.get(), echo.port());
    }
  }
}

}  // namespace
