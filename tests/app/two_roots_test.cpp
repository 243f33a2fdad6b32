// Two complete clients in one process, each built by its own root in its own configuration
// directory: nothing one of them holds may be the other's, so each greets the other over loopback
// through its own door and both come down cleanly.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "app/ClientRoot.h"
#include "core/Core.h"
#include "core/CoreOptions.h"
#include "core/FileList.h"
#include "core/FileMeta.h"
#include "core/UserMeta.h"
#include "foundation/MetaTag.h"
#include "support/fake_uploader.h"
#include "support/loopback.h"
#include "support/temp_dir.h"
#include "transfers/TransferGateway.h"
#include "transfers/downloads/DLPool.h"
#include "transfers/downloads/Download.h"
#include "transfers/peers/Peer.h"
#include "transfers/peers/PeerEventHandler.h"
#include "transfers/peers/PeerList.h"

namespace {

using testsupport::TempDir;

using testsupport::kLoopbackId;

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
  return testsupport::waitFor([&] { return flag.load(); }, std::chrono::seconds(10));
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

// The same two clients exchange a file: one shares it from its incoming directory, the other
// downloads it from that client alone, part by part, and it lands byte for byte in its own
// incoming directory.
TEST(TwoRoots, AFileSharedByOneClientArrivesAtTheOtherInTheSameProcess) {
  initTagNames();
  auto a = std::make_unique<Client>();
  auto b = std::make_unique<Client>();
  const std::string data = testsupport::testBytes(9728000 + 300001, 77);
  const std::string hash = testsupport::hashBytes(data).fileHash;
  ASSERT_EQ(mkdir((b->dir.path() + "/incoming").c_str(), 0700), 0);
  ASSERT_TRUE(testsupport::writeFile(b->dir.path() + "/incoming/shared.bin", data));
  a->start();
  b->start();
  a->root.greeted();
  b->root.greeted();

  auto shared = [&] {
    bool found = false;
    runOnTaskThread(b->root.core, [&] {
      FileList* list = b->root.transfers.getSharedFiles();
      found = list->findByHash(reinterpret_cast<const uint8_t*>(hash.data())) != nullptr;
    });
    return found;
  };
  ASSERT_TRUE(testsupport::waitFor(shared, std::chrono::seconds(60)));

  Ref<Download> d;
  runOnTaskThread(a->root.core, [&] {
    FileMeta record;
    record.setFileName("shared.bin");
    int32_t size = static_cast<int32_t>(data.size());
    record.setTagById(TagId::Size, &size);
    std::copy(hash.begin(), hash.end(), record.hash);
    DLPool& downloads = a->root.transfers.dlPool();
    downloads.startDownload(record);
    d = downloads.findDownload(record.hash);
  });
  ASSERT_TRUE(d);
  // Its source is told once the pool has started it (a queued download takes none).
  ASSERT_TRUE(testsupport::waitFor([&] { return d->getStatus() != DownloadStatus::Queued; },
                                   std::chrono::seconds(30)));
  runOnTaskThread(a->root.core, [&] {
    UserMeta source;
    source.clientId = kLoopbackId;
    source.port = b->port;
    d->addSource(source);
  });
  const std::string arrived = a->dir.path() + "/incoming/shared.bin";
  std::string got;
  EXPECT_TRUE(testsupport::waitFor(
      [&] { return testsupport::readFile(arrived, &got) && got.size() == data.size(); },
      std::chrono::seconds(120)));
  EXPECT_TRUE(got == data);

  d.reset();
  a->root.stop({});
  b->root.stop({});
  a.reset();
  b.reset();
}

}  // namespace
