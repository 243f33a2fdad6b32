#pragma once
// One client's transfer side on loopback (its registry, socket pool, connect registry and peer
// door) and fake downloaders greeting it, for tests that drive peers over real sockets.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/STSocketPool.h"
#include "foundation/ConnectRegistry.h"
#include "foundation/SocketPool.h"
#include "support/fake_peer.h"
#include "support/peer_bench.h"
#include "support/pool_helpers.h"
#include "transfers/peers/PeerDoor.h"
#include "v4oru/network/address.h"
#include "v4oru/network/protocol.h"
#include "v4oru/network/socket.h"

namespace peertest {

using testsupport::FakePeer;
using testsupport::PeerFrame;

// One client's transfer side on loopback: its registry, socket pool, connect registry and door.
struct Client {
  // With an upload limit (KB/s, as the option store takes it), the pool is the core's, which
  // spends the limit as a byte budget over the elapsed time the slices are given.
  explicit Client(uint32_t ownId, float uploadLimit = 0) {
    testsupport::installPlainProtocol();
    if (uploadLimit > 0) {
      b.options.protocols().install(i4_create_tcpip_protocol(nullptr));
      b.options.setMaxUpload(uploadLimit);
      pool = std::make_unique<STSocketPool>(b.options);
    } else {
      pool = std::make_unique<SocketPool>(testsupport::protocols());
    }
    connector = std::make_unique<ConnectRegistry>(pool.get(), 2000);
    b.options.setOwnID(ownId);
    door = new PeerDoor(b.list, 0, std::make_shared<std::atomic<PeerDoor*>>());
    if (!door->listen(testsupport::protocols().get(), 0)) return;
    port = testsupport::boundPort(door->getSocket());
    b.options.setOwnPort(port);
    b.services.port = port;
    b.attach(pool.get(), connector.get());
    pool->add(door);
    pool->run(0);
  }
  ~Client() {
    connector.reset();
    pool.reset();
  }
  std::string record() {
    uint8_t h[16];
    b.options.getUserHash(h);
    return wire::userRecord(std::string(reinterpret_cast<char*>(h), 16), b.options.getOwnID(), port,
                            "me");
  }
  // Configures the registry on this client's pool and connector with the recording services,
  // changed by `real` (which puts the real ones in), and makes the listener hear its peers.
  void serveWith(const std::function<void(PeerServices&)>& real, PeerEventHandler* listener);
  // Slices (elapsed 0, so no rate sample resets the byte counts) until the predicate holds.
  bool until(const std::function<bool()>& predicate) {
    return testsupport::runUntil(*pool, predicate, std::chrono::milliseconds(5000), 0);
  }
  // The next frame the fake peer receives.
  bool next(FakePeer& fake, PeerFrame* frame) {
    return until([&] { return fake.poll(frame); });
  }

  Bench b;
  std::unique_ptr<SocketPool> pool;
  std::unique_ptr<ConnectRegistry> connector;
  PeerDoor* door = nullptr;
  uint16_t port = 0;
};

std::string frameBytes(const PeerFrame& f);

// Each hash byte is another user: its own hash and its own (high) client ID.
std::string fakeRecord(uint8_t hashByte, uint32_t id = 0);

// A fake downloader that completed its hello at the client's door.
std::unique_ptr<FakePeer> greet(Client& c, uint8_t hashByte);

}  // namespace peertest
