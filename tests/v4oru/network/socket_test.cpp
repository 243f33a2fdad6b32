#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback.h"
#include "support/pool_helpers.h"
#include "support/temp_dir.h"
#include "v4oru/memory/malloc4.h"
#include "v4oru/network/address.h"
#include "v4oru/network/protocol.h"
#include "v4oru/network/proxy.h"
#include "v4oru/network/socket.h"

namespace {

using namespace std::chrono_literals;
using testsupport::boundPort;
using testsupport::EchoServer;
using testsupport::HeldPort;
using testsupport::waitFor;

uint32_t ip(const char* text) {
  return inet_addr(text);
}

std::string printed(i4_printable* p) {
  i4_ram_file_class f(nullptr, 0, 64);
  p->print(&f);
  std::string s(static_cast<const char*>(f.get_data()), static_cast<size_t>(f.size()));
  i4_free(f.get_data());
  return s;
}

std::string written(i4_address* a) {
  i4_ram_file_class f(nullptr, 0, 64);
  a->write(&f);
  std::string s(static_cast<const char*>(f.get_data()), static_cast<size_t>(f.size()));
  i4_free(f.get_data());
  return s;
}

// A connected pair over loopback: the client end as an i4_tcpip_sock, the server end as a raw fd.
struct Pair {
  std::unique_ptr<i4_protocol> protocol{i4_create_tcpip_protocol(nullptr)};
  std::unique_ptr<i4_socket> listener;
  std::unique_ptr<i4_socket> client;
  std::unique_ptr<i4_socket> server;

  Pair() {
    listener.reset(protocol->listen(0, 0, I4_SOCKET_STREAM, nullptr));
    EXPECT_TRUE(listener);
    if (!listener) return;
    i4_tcpip_address to(ip("127.0.0.1"), boundPort(listener.get()));
    client.reset(protocol->connect(&to, I4_SOCKET_STREAM, true));
    EXPECT_TRUE(client);
    i4_socket* accepted = nullptr;
    EXPECT_TRUE(listener->accept(&accepted));
    server.reset(accepted);
  }
};

TEST(AddressTest, PrintsComparesAndWritesInNetworkOrder) {
  i4_tcpip_address a(ip("192.168.0.1"), 4662);
  i4_tcpip_address same_ip(ip("192.168.0.1"), 80);
  i4_tcpip_address other(ip("192.168.0.2"), 4662);
  EXPECT_EQ(printed(&a), "192.168.0.1");
  EXPECT_TRUE(a.equals(&same_ip));
  EXPECT_FALSE(a.equals(&other));
  EXPECT_EQ(written(&a), std::string("\xC0\xA8\x00\x01", 4));
  EXPECT_EQ(a.get_port(), 4662);
  std::unique_ptr<i4_address> c(a.copy());
  EXPECT_TRUE(c->equals(&a));
  EXPECT_EQ(c->get_port(), 4662);

  // A fresh address is fully initialised: 0.0.0.0, port 0, no name.
  i4_tcpip_address blank;
  EXPECT_EQ(printed(&blank), "0.0.0.0");
  EXPECT_EQ(blank.get_port(), 0);
  EXPECT_EQ(blank.socket_address().sin_family, AF_INET);

  i4_proxy_address named("example", 4662);
  EXPECT_EQ(printed(&named), "example");
  EXPECT_EQ(printed(&named), "example");
  std::unique_ptr<i4_address> nc(named.copy());
  EXPECT_EQ(printed(nc.get()), "example");
  EXPECT_EQ(nc->get_port(), 4662);
  EXPECT_EQ(written(&named), std::string(4, '\0'));
}

TEST(ResolveTest, DottedNamesMissingNamesAndProxies) {
  std::unique_ptr<i4_protocol> direct(i4_create_tcpip_protocol(nullptr));
  std::unique_ptr<i4_address> a(direct->resolve("1.2.3.4"));
  ASSERT_TRUE(a);
  EXPECT_EQ(printed(a.get()), "1.2.3.4");
  EXPECT_EQ(a->get_port(), 0);
  a.reset(direct->resolve("255.255.255.255"));
  ASSERT_TRUE(a);
  EXPECT_EQ(printed(a.get()), "255.255.255.255");
  a.reset(direct->resolve("localhost"));
  ASSERT_TRUE(a);
  EXPECT_EQ(printed(a.get()), "127.0.0.1");
  EXPECT_EQ(direct->resolve("no-such-host.invalid"), nullptr);
  EXPECT_EQ(direct->resolve(std::string(300, 'a').c_str()), nullptr);
  EXPECT_EQ(direct->resolve(nullptr), nullptr);

  // Through SOCKS5 or HTTP the proxy resolves: a name-only address comes back; SOCKS4 resolves
  // here.
  for (int type : {I4_PROXY_SOCKS5, I4_PROXY_HTTP, I4_PROXY_SOCKS4}) {
    SCOPED_TRACE(type);
    std::unique_ptr<i4_proxy_settings> s(i4_new_proxy_settings());
    s->type = type;
    s->set_host("127.0.0.1");
    s->port = 1080;
    std::unique_ptr<i4_protocol> p(i4_create_tcpip_protocol(s.get()));
    std::unique_ptr<i4_address> r(p->resolve("localhost"));
    ASSERT_TRUE(r);
    auto* t = dynamic_cast<i4_tcpip_address*>(r.get());
    ASSERT_TRUE(t);
    if (type == I4_PROXY_SOCKS4) {
      EXPECT_EQ(t->host_name(), nullptr);
      EXPECT_EQ(printed(r.get()), "127.0.0.1");
    } else {
      EXPECT_STREQ(t->host_name(), "localhost");
    }
  }
}

TEST(ResolveTest, LocalHostInformation) {
  std::unique_ptr<i4_protocol> protocol(i4_create_tcpip_protocol(nullptr));
  i4_host_info info;
  protocol->get_host_info(&info);
  EXPECT_FALSE(isEmptyString(info.name));
  sockaddr_in local;
  if (!info.addresses.empty()) {
    ASSERT_TRUE(i4_local_host_address(&local));
    EXPECT_EQ(local.sin_addr.s_addr, info.addresses[0]->ip_network_order());
  }
  EXPECT_STREQ(protocol->name(), "TCP/IP");
}

TEST(ResolveTest, SeveralThreadsResolveAtOnce) {
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 20; ++k) {
        sockaddr_in a;
        if (i4_resolve_reentrant("localhost", &a) && a.sin_addr.s_addr == ip("127.0.0.1")) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 160);
}

TEST(SocketTest, ReadsNothingYetThenMinusOneAfterThePeerClosed) {
  Pair p;
  ASSERT_TRUE(p.client && p.server);
  p.client->set_blocking(false);
  char buf[16];
  EXPECT_EQ(p.client->read(buf, sizeof buf), 0);

  EXPECT_EQ(p.server->write("hello", 5), 5);
  EXPECT_EQ(p.client->wait(I4_SOCKET_READ, 2000), I4_SOCKET_READ);
  EXPECT_EQ(p.client->read(buf, sizeof buf), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");
  EXPECT_EQ(p.client->write(buf, 0), -1);

  p.server.reset();
  EXPECT_EQ(p.client->wait(I4_SOCKET_READ, 2000) & I4_SOCKET_READ, I4_SOCKET_READ);
  EXPECT_EQ(p.client->read(buf, sizeof buf), -1);
  EXPECT_EQ(p.client->read(buf, sizeof buf), -1);
}

// What a stream socket was given and the far end has not acknowledged: nothing while the far end
// takes all, the buffered rest while it reads nothing, nothing again once it read everything.
TEST(SocketTest, UnackedBytesAreThoseTheFarEndHasNotTaken) {
  int mineFd = -1, far = -1;
  ASSERT_TRUE(testsupport::loopbackSocketPair(&mineFd, &far));
  i4_tcpip_sock mine(mineFd, I4_SOCKET_STREAM);
  mine.set_blocking(false);
  ASSERT_EQ(mine.write("abc", 3), 3);
  EXPECT_TRUE(waitFor([&] { return mine.unacked_bytes() == 0; }));
  const std::string chunk(64 * 1024, 'x');
  int64_t written = 3;
  for (int n; (n = mine.write(chunk.data(), static_cast<int>(chunk.size()))) > 0;) written += n;
  const int64_t held = mine.unacked_bytes();
  EXPECT_GT(held, 0);
  EXPECT_LT(held, written);
  std::vector<char> buffer(chunk.size());
  int64_t read = 0;
  EXPECT_TRUE(waitFor([&] {
    for (ssize_t n; (n = ::recv(far, buffer.data(), buffer.size(), MSG_DONTWAIT)) > 0;) read += n;
    return read == written && mine.unacked_bytes() == 0;
  }));
  ::close(far);
  i4_tcpip_sock datagram(I4_SOCKET_DATAGRAM);
  EXPECT_EQ(datagram.unacked_bytes(), 0);
}

// A connect that fails, whether later (refused) or at once (no route; no ephemeral port left
// fails so too), reads as write and error, never as a connection.
TEST(SocketTest, FailedConnectReportsWriteAndError) {
  std::unique_ptr<i4_protocol> protocol(i4_create_tcpip_protocol(nullptr));
  HeldPort closed;
  for (const char* host : {"127.0.0.1", "224.0.0.1"}) {
    SCOPED_TRACE(host);
    i4_tcpip_address nobody(ip(host), closed.port());
    std::unique_ptr<i4_socket> s(protocol->connect(&nobody, I4_SOCKET_STREAM, false));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->wait(I4_SOCKET_WRITE | I4_SOCKET_ERROR, 2000), I4_SOCKET_WRITE | I4_SOCKET_ERROR);
    // Blocking connects fail outright.
    EXPECT_EQ(protocol->connect(&nobody, I4_SOCKET_STREAM, true), nullptr);
  }
}

TEST(SocketTest, WaitForEverUntilAnEventAndZeroOnlyLooks) {
  Pair p;
  ASSERT_TRUE(p.client && p.server);
  std::atomic<bool> looked{false};
  std::thread writer([&] {
    // A byte comes once the look is over, or in any case after a while: a look that blocked
    // would then report it.
    waitFor([&] { return looked.load(); }, 3000ms);
    std::this_thread::sleep_for(150ms);
    p.server->write("x", 1);
  });
  EXPECT_EQ(p.client->wait(I4_SOCKET_READ, 0), 0);
  auto start = std::chrono::steady_clock::now();
  looked = true;
  EXPECT_EQ(p.client->wait(I4_SOCKET_READ, -1), I4_SOCKET_READ);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
  writer.join();
}

TEST(SocketSetTest, GrowsBy32AndKeepsOrderOnRemoval) {
  linux_socket_set set;
  for (int fd = 100; fd < 133; ++fd) set.add(fd, POLLIN);
  EXPECT_EQ(set.count(), 33);
  EXPECT_EQ(set.capacity(), 64);

  linux_socket_set three;
  three.add(10, POLLIN);
  three.add(11, POLLIN);
  three.add(12, POLLIN);
  three.remove(11);
  ASSERT_EQ(three.count(), 2);
  EXPECT_EQ(three.descriptor_at(0), 10);
  EXPECT_EQ(three.descriptor_at(1), 12);
  EXPECT_EQ(three.capacity(), 32);
}

TEST(SocketSetTest, ReportsOnlyTheRequestedFlagsThatCame) {
  Pair p;
  ASSERT_TRUE(p.client && p.server);
  std::unique_ptr<i4_socket_set> set(p.protocol->create_socket_set());
  p.client->add_to_set(set.get(), I4_SOCKET_READ | I4_SOCKET_WRITE | I4_SOCKET_ERROR);
  p.server->add_to_set(set.get(), I4_SOCKET_READ | I4_SOCKET_ERROR);

  // Writable, nothing to read.
  EXPECT_EQ(set->wait(1000), 1);
  EXPECT_EQ(p.client->ready_in_set(set.get(), I4_SOCKET_READ), 0);
  EXPECT_EQ(p.client->ready_in_set(set.get(), I4_SOCKET_WRITE | I4_SOCKET_READ), I4_SOCKET_WRITE);
  EXPECT_EQ(p.server->ready_in_set(set.get(), I4_SOCKET_READ), 0);

  p.client->write("ab", 2);
  ASSERT_TRUE(waitFor([&] {
    set->wait(100);
    return p.server->ready_in_set(set.get(), I4_SOCKET_READ) == I4_SOCKET_READ;
  }));
  p.server->remove_from_set(set.get());
  set->wait(0);
  EXPECT_EQ(p.server->ready_in_set(set.get(), I4_SOCKET_READ), 0);
  EXPECT_EQ(p.listener->ready_in_set(set.get(), I4_SOCKET_READ), 0);
}

// The event set keeps each socket's ready flags from the kernel's edges until an operation finds
// that the socket would block: a flag that holds is never lost, and one that no longer holds is
// dropped by the operation that found out.
TEST(EventSetTest, KeepsReadyFlagsUntilAnOperationFindsTheSocketWouldBlock) {
  int mineFd = -1, far = -1;
  ASSERT_TRUE(testsupport::loopbackSocketPair(&mineFd, &far));
  i4_tcpip_sock mine(mineFd, I4_SOCKET_STREAM);
  mine.set_blocking(false);
  linux_event_set set;
  ASSERT_TRUE(set.usable());
  mine.add_to_set(&set, I4_SOCKET_READ | I4_SOCKET_WRITE | I4_SOCKET_ERROR);
  auto flags = [&] { return mine.ready_in_set(&set, I4_SOCKET_READ | I4_SOCKET_WRITE); };
  EXPECT_EQ(flags(), 0);  // what holds already comes with the next wait
  char buffer[64 * 1024];
  const std::string big(sizeof buffer, 'x');
  struct Step {
    const char* name;
    std::function<void()> act;
    int expected;
    // The change comes from the far end, a moment later.
    bool fromFarEnd;
  };
  const Step steps[] = {
      {"connected: room to write", [] {}, I4_SOCKET_WRITE, true},
      {"nothing happens: the flag stays", [] {}, I4_SOCKET_WRITE, false},
      {"bytes arrive", [&] { ::send(far, "abcd", 4, 0); }, I4_SOCKET_READ | I4_SOCKET_WRITE, true},
      {"a read that fills its buffer may have left more",
       [&] { EXPECT_EQ(mine.read(buffer, 2), 2); }, I4_SOCKET_READ | I4_SOCKET_WRITE, false},
      {"a short read found the socket empty", [&] { EXPECT_EQ(mine.read(buffer, 10), 2); },
       I4_SOCKET_WRITE, false},
      {"more bytes", [&] { ::send(far, "ef", 2, 0); }, I4_SOCKET_READ | I4_SOCKET_WRITE, true},
      {"a read that takes exactly what came still looks once more",
       [&] { EXPECT_EQ(mine.read(buffer, 2), 2); }, I4_SOCKET_READ | I4_SOCKET_WRITE, false},
      {"a read that finds nothing", [&] { EXPECT_EQ(mine.read(buffer, 2), 0); }, I4_SOCKET_WRITE,
       false},
      {"writes until the far end's window and our buffer are full",
       [&] {
         while (mine.write(big.data(), static_cast<int>(big.size())) ==
                static_cast<int>(big.size())) {
         }
       },
       0, false},
      {"the far end takes everything: room again",
       [&] {
         while (::recv(far, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
         }
       },
       I4_SOCKET_WRITE, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.act();
    if (step.fromFarEnd) {
      EXPECT_TRUE(waitFor([&] {
        set.wait(100);
        return flags() == step.expected;
      }));
    } else {
      set.wait(0);
    }
    EXPECT_EQ(flags(), step.expected);
  }
  ::close(far);
}

// The far end sends its last bytes and closes. A read that takes the bytes is short, yet the close
// may already be there behind them, with no later change to report it: the socket stays readable
// until a read says -1, whether the close came before that read or after it.
TEST(EventSetTest, TheFarEndsCloseIsReadAfterItsLastBytes) {
  for (bool closedBeforeTheRead : {true, false}) {
    SCOPED_TRACE(closedBeforeTheRead ? "closed before the read" : "closed after the read");
    int mineFd = -1, far = -1;
    ASSERT_TRUE(testsupport::loopbackSocketPair(&mineFd, &far));
    i4_tcpip_sock mine(mineFd, I4_SOCKET_STREAM);
    mine.set_blocking(false);
    linux_event_set set;
    ASSERT_TRUE(set.usable());
    mine.add_to_set(&set, I4_SOCKET_READ | I4_SOCKET_ERROR);
    auto readable = [&] { return (mine.ready_in_set(&set, I4_SOCKET_READ) & I4_SOCKET_READ) != 0; };
    ASSERT_EQ(::send(far, "abcd", 4, 0), 4);
    if (closedBeforeTheRead) ::close(far);
    ASSERT_TRUE(waitFor([&] {
      set.wait(100);
      return readable();
    }));
    char buffer[16];
    EXPECT_EQ(mine.read(buffer, sizeof buffer), 4);
    if (!closedBeforeTheRead) ::close(far);
    EXPECT_TRUE(waitFor([&] {
      set.wait(100);
      return readable();
    }));
    EXPECT_EQ(mine.read(buffer, sizeof buffer), -1);
  }
}

TEST(EventSetTest, AWaitEndsOnlyForWatchedFlagsOrAReadablePlainDescriptor) {
  int mineFd = -1, far = -1;
  ASSERT_TRUE(testsupport::loopbackSocketPair(&mineFd, &far));
  i4_tcpip_sock mine(mineFd, I4_SOCKET_STREAM);
  mine.set_blocking(false);
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  linux_event_set set;
  mine.add_to_set(&set, I4_SOCKET_READ);
  set.add_plain(pipeEnds[0]);
  set.add_plain(pipeEnds[0]);
  // Room to write is no reason to end a wait that watches reading.
  EXPECT_EQ(set.wait(50), 0);
  EXPECT_EQ(set.ready_count(), 1);
  EXPECT_EQ(set.watched(mine.descriptor(), &mine), I4_SOCKET_READ | I4_SOCKET_ERROR);
  ::send(far, "a", 1, 0);
  EXPECT_EQ(set.wait(10000), 1);
  EXPECT_EQ(mine.ready_in_set(&set, I4_SOCKET_READ), I4_SOCKET_READ);
  // Watched for nothing but errors: bytes waiting and room to write do not end it.
  mine.watch_in_set(&set, 0);
  EXPECT_EQ(set.wait(50), 0);
  ASSERT_EQ(write(pipeEnds[1], "w", 1), 1);
  EXPECT_EQ(set.wait(10000), 1);
  EXPECT_TRUE(set.plain_ready(pipeEnds[0]));
  // Reported afresh by every wait while it stays readable, and no more once it is read.
  EXPECT_EQ(set.wait(0), 1);
  char byte;
  ASSERT_EQ(read(pipeEnds[0], &byte, 1), 1);
  EXPECT_EQ(set.wait(0), 0);
  EXPECT_FALSE(set.plain_ready(pipeEnds[0]));
  ::close(far);
  ::close(pipeEnds[0]);
  ::close(pipeEnds[1]);
}

// Edges come once: a flag the set remembers from an earlier wait must end every later wait at
// once, for as long as nothing found that it no longer holds, or a socket with unread bytes (or
// room to write) would sit out the whole time-out.
TEST(EventSetTest, ARememberedFlagEndsEveryLaterWaitAtOnce) {
  struct Case {
    const char* name;
    int watched;
    bool sendFirst;
  };
  const Case cases[] = {
      {"bytes left unread", I4_SOCKET_READ, true},
      {"room to write, nothing written", I4_SOCKET_WRITE, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int mineFd = -1, far = -1;
    ASSERT_TRUE(testsupport::loopbackSocketPair(&mineFd, &far));
    i4_tcpip_sock mine(mineFd, I4_SOCKET_STREAM);
    mine.set_blocking(false);
    linux_event_set set;
    mine.add_to_set(&set, c.watched);
    if (c.sendFirst) {
      ASSERT_EQ(::send(far, "abc", 3, 0), 3);
    }
    EXPECT_EQ(set.wait(20000), 1);
    // No new edge comes: only the remembered flag can end these.
    for (int again = 0; again < 2; ++again) {
      auto start = std::chrono::steady_clock::now();
      EXPECT_EQ(set.wait(20000), 1);
      auto waited = std::chrono::steady_clock::now() - start;
      EXPECT_LT(waited, 5s) << "a wait sat out its time-out";
      EXPECT_EQ(mine.ready_in_set(&set, c.watched), c.watched);
    }
    ::close(far);
  }
}

// A socket and its set may go in either order, and a descriptor's number may be reused by another
// socket while the first, closed, is still registered: no entry outlives its socket, and no socket
// reads or drops another's.
TEST(EventSetTest, EntriesFollowTheirSocketsThroughCloseReuseAndDestruction) {
  int a = -1, aFar = -1, b = -1, bFar = -1;
  ASSERT_TRUE(testsupport::loopbackSocketPair(&a, &aFar));
  ASSERT_TRUE(testsupport::loopbackSocketPair(&b, &bFar));
  linux_event_set set;
  {
    i4_tcpip_sock gone(dup(a), I4_SOCKET_STREAM);
    gone.add_to_set(&set, I4_SOCKET_READ);
    EXPECT_EQ(set.count(), 1);
  }
  EXPECT_EQ(set.count(), 0);

  i4_tcpip_sock first(a, I4_SOCKET_STREAM);
  first.add_to_set(&set, I4_SOCKET_READ);
  const int number = first.descriptor();
  first.close();
  // Another socket takes the number the closed one still holds in the set.
  ASSERT_EQ(dup2(b, number), number);
  ::close(b);
  i4_tcpip_sock second(number, I4_SOCKET_STREAM);
  second.set_blocking(false);
  second.add_to_set(&set, I4_SOCKET_READ);
  first.remove_from_set(&set);
  EXPECT_EQ(set.count(), 1);
  ::send(bFar, "b", 1, 0);
  EXPECT_EQ(set.wait(10000), 1);
  EXPECT_EQ(second.ready_in_set(&set, I4_SOCKET_READ), I4_SOCKET_READ);
  EXPECT_EQ(first.ready_in_set(&set, I4_SOCKET_READ), 0);

  // The set goes first: the socket forgets it, and what it does next touches nothing freed.
  auto early = std::make_unique<linux_event_set>();
  second.remove_from_set(&set);
  second.add_to_set(early.get(), I4_SOCKET_READ);
  EXPECT_EQ(early->count(), 1);
  early.reset();
  char buffer[8];
  EXPECT_EQ(second.read(buffer, sizeof buffer), 1);
  EXPECT_EQ(second.read(buffer, sizeof buffer), 0);
  ::close(aFar);
  ::close(bFar);
}

TEST(ListenTest, BusyPortFailsAndTimeWaitPortCanBeReused) {
  std::unique_ptr<i4_protocol> protocol(i4_create_tcpip_protocol(nullptr));
  // Held throughout, so no other socket takes the port between the binds.
  HeldPort held;
  const uint16_t port = held.port();
  // Another socket listening on the port (SO_REUSEADDR lets it bind beside the holder, not beside
  // a listener).
  int other = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ASSERT_EQ(setsockopt(other, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one), 0);
  sockaddr_in a = testsupport::loopbackAddress(port);
  ASSERT_EQ(bind(other, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(other, 1), 0);
  EXPECT_EQ(protocol->listen(port, 0, I4_SOCKET_STREAM, nullptr), nullptr);
  close(other);

  // Leave a connection in TIME_WAIT on the port (the listening side closes first).
  std::unique_ptr<i4_socket> l(protocol->listen(port, 0, I4_SOCKET_STREAM, nullptr));
  ASSERT_TRUE(l);
  i4_tcpip_address to(ip("127.0.0.1"), port);
  std::unique_ptr<i4_socket> c(protocol->connect(&to, I4_SOCKET_STREAM, true));
  ASSERT_TRUE(c);
  i4_socket* s = nullptr;
  ASSERT_TRUE(l->accept(&s));
  delete s;
  l.reset();
  char b;
  c->wait(I4_SOCKET_READ, 1000);
  c->read(&b, 1);
  c.reset();
  std::unique_ptr<i4_socket> again(protocol->listen(port, 0, I4_SOCKET_STREAM, nullptr));
  EXPECT_TRUE(again);
}

TEST(ListenTest, ListensLocallyEvenWithAProxyConfigured) {
  std::unique_ptr<i4_proxy_settings> settings(i4_new_proxy_settings());
  settings->type = I4_PROXY_SOCKS5;
  settings->set_host("127.0.0.1");
  HeldPort nobody;
  settings->port = nobody.port();
  std::unique_ptr<i4_protocol> protocol(i4_create_tcpip_protocol(settings.get()));
  std::unique_ptr<i4_socket> l(protocol->listen(0, 1000, I4_SOCKET_STREAM, nullptr));
  ASSERT_TRUE(l);
  EXPECT_TRUE(testsupport::waitForPort(boundPort(l.get()), 1000ms));
}

TEST(CancelTest, CloseFromAnotherThreadEndsABlockedAcceptAndWait) {
  std::unique_ptr<i4_protocol> protocol(i4_create_tcpip_protocol(nullptr));
  std::unique_ptr<i4_socket> l(protocol->listen(0, 0, I4_SOCKET_STREAM, nullptr));
  ASSERT_TRUE(l);
  std::atomic<int> accept_result{-1};
  std::thread blocked([&] {
    i4_socket* s = nullptr;
    accept_result = l->accept(&s) ? 1 : 0;
    delete s;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(accept_result.load(), -1);
  EXPECT_TRUE(l->close());
  blocked.join();
  EXPECT_EQ(accept_result.load(), 0);

  testing::internal::CaptureStdout();
  EXPECT_EQ(l->wait(I4_SOCKET_READ, -1), 0);
  i4_socket* s = nullptr;
  EXPECT_FALSE(l->accept(&s));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("select canceled\n"), std::string::npos) << out;
  EXPECT_NE(out.find("accept canceled\n"), std::string::npos) << out;
  EXPECT_FALSE(l->close());

  // A wait for ever on a connected socket, cancelled the same way; repeated to catch a close
  // that lands just before the thread enters its call.
  for (int i = 0; i < 20; ++i) {
    Pair p;
    ASSERT_TRUE(p.client);
    std::atomic<bool> done{false};
    std::thread waiter([&] {
      p.client->wait(I4_SOCKET_READ, -1);
      done = true;
    });
    if (i % 2) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(p.client->close());
    EXPECT_TRUE(waitFor([&] { return done.load(); }, 3000ms));
    waiter.join();
  }
}

TEST(UdpTest, PortUnreachableIsReportedOnceThenDrained) {
  std::unique_ptr<i4_protocol> protocol(i4_create_tcpip_protocol(nullptr));
  std::unique_ptr<i4_socket> udp(protocol->listen(0, 0, I4_SOCKET_DATAGRAM, nullptr));
  ASSERT_TRUE(udp);

  // A UDP port that takes no datagram from it: held by a socket connected elsewhere, so that
  // no other socket is bound there meanwhile.
  int probe = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a = testsupport::loopbackAddress(0);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len), 0);
  sockaddr_in elsewhere = testsupport::loopbackAddress(9);
  ASSERT_EQ(connect(probe, reinterpret_cast<sockaddr*>(&elsewhere), sizeof elsewhere), 0);

  i4_tcpip_address closed_port(a.sin_addr.s_addr, ntohs(a.sin_port));

  // In the protocol's poll set and in the event set alike.
  std::unique_ptr<i4_socket_set> sets[] = {
      std::unique_ptr<i4_socket_set>(protocol->create_socket_set()),
      std::make_unique<linux_event_set>()};
  for (auto& set : sets) {
    SCOPED_TRACE(dynamic_cast<linux_event_set*>(set.get()) ? "event set" : "poll set");
    udp->add_to_set(set.get(), I4_SOCKET_READ | I4_SOCKET_ERROR);
    ASSERT_EQ(udp->write_to("ping", 4, &closed_port), 4);
    ASSERT_TRUE(waitFor([&] {
      set->wait(100);
      return udp->ready_in_set(set.get(), I4_SOCKET_ERROR) == I4_SOCKET_ERROR;
    }));
    EXPECT_EQ(set->wait(200), 0);
    EXPECT_EQ(udp->ready_in_set(set.get(), I4_SOCKET_ERROR | I4_SOCKET_READ), 0);
    udp->remove_from_set(set.get());
  }

  // Datagrams still flow afterwards, with the sender's address.
  std::unique_ptr<i4_socket> peer(protocol->listen(0, 0, I4_SOCKET_DATAGRAM, nullptr));
  std::unique_ptr<i4_address> local(udp->local_address());
  ASSERT_TRUE(local);
  i4_tcpip_address to(ip("127.0.0.1"), local->get_port());
  ASSERT_EQ(peer->write_to("data", 4, &to), 4);
  ASSERT_EQ(udp->wait(I4_SOCKET_READ, 2000), I4_SOCKET_READ);
  char buf[16];
  i4_address* sender = nullptr;
  ASSERT_EQ(udp->read_from(buf, sizeof buf, &sender), 4);
  std::unique_ptr<i4_address> owned(sender);
  ASSERT_TRUE(sender);
  EXPECT_EQ(printed(sender), "127.0.0.1");

  // A name-only address (what resolve gives with a SOCKS5 or HTTP proxy) still reaches its host.
  i4_proxy_address named("127.0.0.1", local->get_port());
  ASSERT_EQ(peer->write_to("name", 4, &named), 4);
  ASSERT_EQ(udp->wait(I4_SOCKET_READ, 2000), I4_SOCKET_READ);
  ASSERT_EQ(udp->read_from(buf, sizeof buf, nullptr), 4);
  EXPECT_EQ(std::string(buf, 4), "name");
  close(probe);
}

TEST(SocketTest, BlockingConnectCarriesDataBothWays) {
  EchoServer echo;
  std::unique_ptr<i4_protocol> protocol(i4_create_tcpip_protocol(nullptr));
  i4_tcpip_address to(ip("127.0.0.1"), echo.port());
  std::unique_ptr<i4_socket> s(protocol->connect(&to, I4_SOCKET_STREAM, true));
  ASSERT_TRUE(s);
  std::unique_ptr<i4_address> peer(s->peer_address());
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->get_port(), echo.port());
  EXPECT_EQ(s->write("round trip", 10), 10);
  std::string got;
  ASSERT_TRUE(waitFor([&] {
    char buf[32];
    if (s->wait(I4_SOCKET_READ, 100) & I4_SOCKET_READ) {
      int n = s->read(buf, sizeof buf);
      if (n > 0) got.append(buf, static_cast<size_t>(n));
    }
    return got.size() >= 10;
  }));
  EXPECT_EQ(got, "round trip");
}

}  // namespace
