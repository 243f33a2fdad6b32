// Connections through real proxy servers started on loopback ports: each must reach a loopback
// echo server, and wrong credentials must fail. A proxy that cannot be started fails the test.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "support/loopback.h"
#include "support/proxies.h"
#include "v4oru/network/network.h"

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

TEST(RealProxyTest, Socks5WithoutAuthentication) {
  auto proxy = ProxyProcess::microsocks();
  ASSERT_TRUE(proxy->ok()) << proxy->error();
  EchoServer echo;
  auto protocol = proxyProtocol(I4_PROXY_SOCKS5, proxy->port());
  expectEcho(protocol.get(), "127.0.0.1", echo.port());
  // The proxy resolves the name.
  expectEcho(protocol.get(), "localhost", echo.port());
}

TEST(RealProxyTest, Socks5WithUserAndPassword) {
  auto proxy = ProxyProcess::microsocks("alice", "s3cret");
  ASSERT_TRUE(proxy->ok()) << proxy->error();
  EchoServer echo;
  auto good = proxyProtocol(I4_PROXY_SOCKS5, proxy->port(), "alice", "s3cret");
  expectEcho(good.get(), "127.0.0.1", echo.port());
  auto bad = proxyProtocol(I4_PROXY_SOCKS5, proxy->port(), "alice", "wrong");
  expectRefused(bad.get(), echo.port());
}

TEST(RealProxyTest, Socks4) {
  auto proxy = ProxyProcess::danted();
  ASSERT_TRUE(proxy->ok()) << proxy->error();
  EchoServer echo;
  auto protocol = proxyProtocol(I4_PROXY_SOCKS4, proxy->port());
  expectEcho(protocol.get(), "127.0.0.1", echo.port());
  // SOCKS4 resolves locally.
  expectEcho(protocol.get(), "localhost", echo.port());
}

TEST(RealProxyTest, HttpConnectWithBasicAuthorisation) {
  auto proxy = ProxyProcess::tinyproxy("alice", "s3cret");
  ASSERT_TRUE(proxy->ok()) << proxy->error();
  EchoServer echo;
  auto good = proxyProtocol(I4_PROXY_HTTP, proxy->port(), "alice", "s3cret");
  expectEcho(good.get(), "127.0.0.1", echo.port());
  expectEcho(good.get(), "localhost", echo.port());
  auto bad = proxyProtocol(I4_PROXY_HTTP, proxy->port(), "alice", "wrong");
  expectRefused(bad.get(), echo.port());
}

}  // namespace
