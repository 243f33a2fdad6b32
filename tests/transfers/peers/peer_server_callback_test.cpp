// A call-back that the index server relays: the server link reads the request and, through the
// transfers' hooks, the peer registry connects to the caller and greets it.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/Core.h"
#include "core/MessageQ.h"
#include "foundation/ConnectRegistry.h"
#include "foundation/SocketPool.h"
#include "servers/MainServer.h"
#include "servers/ServerGateway.h"
#include "servers/ServerMeta.h"
#include "servers/ServerPool.h"
#include "support/fake_peer.h"
#include "support/fake_wire.h"
#include "support/peer_bench.h"
#include "support/pool_helpers.h"
#include "transfers/peers/PeerHooks.h"
#include "v4oru/error/error.h"
#include "v4oru/file/file.h"

namespace {

using namespace peertest;

TEST(PeerServerCallback, RelayedRequestConnectsToTheCallerAndKeepsTheConnection) {
  // Sockets use the plain protocol, so the loopback caller can speak it directly.
  testsupport::installPlainProtocol();
  auto sockets = std::make_unique<SocketPool>(testsupport::protocols());
  auto connector = std::make_unique<ConnectRegistry>(sockets.get(), 2000);
  Bench b;
  b.options.setOwnID(0x1234);  // a low ID: others reach us only this way
  // Gives the peer registry the sockets and connector it needs to dial out.
  b.attach(sockets.get(), connector.get());
  PeerHooks hooks(b.list);
  MessageQ queue;
  Core core;
  ServerGateway gateway(core);
  // The gateway passes relayed call-back requests to the peer registry through these hooks.
  gateway.setTransferHooks(hooks);
  gateway.startWith(nullptr, nullptr, &queue, nullptr);

  testsupport::FakePeer caller;
  ServerMeta server;
  server.ip = testsupport::loopbackIP();
  server.port = 4661;
  {
    // The link only parses the input; it is destroyed before any socket runs, so the outgoing
    // connection does not depend on it.
    MainServer link(gateway.serverPool(), &server);
    // The server relays requests once it gave the client its ID.
    std::string request =
        testsupport::wireFrame(0x40, testsupport::serverbody::clientId(0x1234)) +
        testsupport::wireFrame(0x35, testsupport::serverbody::callbackRequest(
                                         testsupport::loopbackIP(), caller.port()));
    i4_ram_file_class in(request.data(), static_cast<uint32_t>(request.size()), 0);
    while (in.tell() < in.size() && !link.hasEnded()) link.readPacketFrom(&in);
    EXPECT_FALSE(link.hasEnded());
  }
  // Our side dials the caller, and the caller must first accept that connection.
  ASSERT_TRUE(testsupport::runUntil(*sockets, [&] { return caller.pollAccept(); }));
  testsupport::PeerFrame hello;
  // The caller-side connection greets first with a hello.
  ASSERT_TRUE(testsupport::runUntil(*sockets, [&] { return caller.poll(&hello); }));
  EXPECT_EQ(hello.opcode, 0x01);
  caller.sendPacket(
      0x4C, wire::helloAnswer(
                wire::userRecord(wire::hash(7), testsupport::loopbackIP(), caller.port(), "caller"),
                0, 0));
  // The caller's answer registers the peer.
  ASSERT_TRUE(testsupport::runUntil(*sockets, [&] { return b.list.peerCount() == 1; }));
  caller.sendPacket(0x62);
  testsupport::PeerFrame answer;
  ASSERT_TRUE(testsupport::runUntil(*sockets, [&] { return caller.poll(&answer); }));
  EXPECT_EQ(answer.opcode, 0x63);
  // The connection stays open after the answer, and the ping is still answered.
  EXPECT_FALSE(caller.pollClosed());

  // The connector was built on the sockets, so it is destroyed first.
  connector.reset();
  sockets.reset();
}

}  // namespace
