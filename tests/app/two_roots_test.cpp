// Two complete clients in one process, each built by its own root in its own configuration
// directory: nothing one of them holds may be the other's, so each greets the other over loopback
// through its own door and both come down cleanly.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>

#include "app/ClientRoot.h"
#include "core/Core.h"
#include "core/CoreOptions.h"
#include "core/UserMeta.h"
#include "foundation/MetaTag.h"
#include "support/loopback.h"
#include "support/temp_dir.h"
#include "transfers/TransferGateway.h"
#include "transfers/peers/Peer.h"
#include "transfers/peers/PeerEventHandler.h"
#include "transfers/peers/PeerList.h"

namespace {

using testsupport::TempDir;

// 127.0.0.1 with the dotted numbers in memory order.
constexpr uint32_t kLoopbackId = 0x0100007F;

// Hears the peers one client registers once their hello is read.
class GreetedBy : public PeerEventHandler {
 public:
  explicit GreetedBy(const uint8_t* hash) { std::memcpy(hash_.data(), hash, hash_.size()); }
  void peerAdded(Peer* peer) override {
    if (std::memcmp(peer->user().hash, hash_.data(), hash_.size()) == 0) greeted.store(true);
  }
  std::atomic<bool> greeted{false};

 private:
  std::array<uint8_t, 16> hash_{};
};

struct Client {
  Client() : root(dir.path()), port(held.port()) {}
  // Held until the door takes it over, so no other socket is given it meanwhile.
  testsupport::HeldPort held;
  TempDir dir;
  ClientRoot root;
  uint16_t port;
  std::array<uint8_t, 16> hash() {
    std::array<uint8_t, 16> h{};
    root.core.options.getUserHash(h.data());
    return h;
  }
  // Starts the client with its door on its own port.
  void start() {
    root.start();
    runOnTaskThread(root.core, [this] {
      root.core.options.setIntOption("doorPort", port);
      root.transfers.load();
      root.server.loadState();
    });
  }
};

bool waitFor(const std::atomic<bool>& flag) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!flag.load() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return flag.load();
}

TEST(TwoRoots, TwoClientsInOneProcessGreetEachOtherThroughTheirOwnDoors) {
  initTagNames();
  auto a = std::make_unique<Client>();
  auto b = std::make_unique<Client>();
  a->start();
  b->start();
  ASSERT_NE(a->root.transfers.currentDoor(), nullptr);
  ASSERT_NE(b->root.transfers.currentDoor(), nullptr);
  ASSERT_NE(a->hash(), b->hash());

  // Each hears the other; the listeners go after the clients.
  const std::array<uint8_t, 16> hashA = a->hash();
  const std::array<uint8_t, 16> hashB = b->hash();
  GreetedBy heardB(hashB.data());
  GreetedBy heardA(hashA.data());
  runOnTaskThread(a->root.core, [&] { a->root.transfers.peerList().addListener(&heardB); });
  runOnTaskThread(b->root.core, [&] { b->root.transfers.peerList().addListener(&heardA); });

  runOnTaskThread(a->root.core, [&] {
    UserMeta other;
    other.clientId = kLoopbackId;
    other.port = b->port;
    std::memcpy(other.hash, hashB.data(), hashB.size());
    a->root.transfers.peerList().connectTo(&other, nullptr);
  });
  EXPECT_TRUE(waitFor(heardB.greeted));
  EXPECT_TRUE(waitFor(heardA.greeted));

  a->root.stop({});
  b->root.stop({});
  a.reset();
  b.reset();
}

}  // namespace
