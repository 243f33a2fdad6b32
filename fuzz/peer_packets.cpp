// Feeds arbitrary bytes to the peer packet handler without a socket. Bit 0 of the first byte
// greets the connection first with a valid hello, so the bytes after it reach every handler of an
// established connection; otherwise they are the connection's first packet. The owners read what
// they are handed the way the real ones do.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/CoreOptions.h"
#include "core/FileList.h"
#include "core/FileMeta.h"
#include "foundation/BitField.h"
#include "foundation/Connection.h"
#include "foundation/TaskThread.h"
#include "transfers/peers/Peer.h"
#include "transfers/peers/PeerList.h"
#include "transfers/peers/PeerServices.h"
#include "v4oru/error/error.h"
#include "v4oru/file/file.h"

namespace {

class Owners : public PeerDownloads,
               public PeerUploads,
               public PeerFriends,
               public PeerChat,
               public PeerShares {
 public:
  Owners() {
    auto* file = new FileMeta();
    for (uint8_t& b : file->hash) b = 0x11;
    file->setFileName("a");
    uint8_t part[16] = {};
    file->addPartHash(part);
    shared_.add(file);
  }
  ~Owners() override { shared_.clear(); }

  void blockReceived(const uint8_t*, uint32_t start, uint32_t end, i4_file* data, Peer*) override {
    std::vector<uint8_t> bytes(end - start);
    if (!bytes.empty()) data->readAll(bytes.data(), static_cast<unsigned>(bytes.size()));
  }
  void fileNotFound(const uint8_t*, Peer*) override {}
  int64_t fileSize(const uint8_t* hash) override { return hash[0] == 0x11 ? 20000000 : -1; }
  void partMapReceived(const uint8_t*, Peer*, BitField* map) override {
    map->get(map->getCount() - 1);
  }
  void hashSetReceived(const uint8_t*, i4_file* partHashes, Peer*) override {
    FileMeta file;
    file.readPartHashes(partHashes);
  }
  void fileNameReceived(const uint8_t*, const char*, Peer*) override {}
  void addSource(const uint8_t*, UserMeta*) override {}
  void offerConnection(PeerHandle offer) override { offer.reset(); }
  void outOfParts(Peer*) override {}
  void queueRank(Peer*, uint32_t) override {}
  bool sharedPartMap(const uint8_t*, BitField* out) override {
    out->resize(3);
    return true;
  }
  void requestParts(Peer*, const PartRequest&) override {}
  void connectionClosed(Peer*) override {}
  void transferFinished(Peer*, const uint8_t*) override {}
  void queueUser(Peer*, const uint8_t*) override {}
  bool isFriend(UserMeta*) override { return true; }
  void setAllows(UserMeta*, int) override {}
  void storeDirectories(UserMeta*, std::vector<std::string>) override {}
  void storeFiles(UserMeta*, const char*, std::unique_ptr<FileList> files) override {
    files->clear();
  }
  bool onMessage(UserMeta*, const char*) override { return false; }
  void chatRefused(UserMeta*) override {}
  FileList* getSharedFiles() override { return &shared_; }
  bool sharedFileFacts(const uint8_t* hash, SharedFileFacts* out) override {
    FileMeta* file = shared_.findByHash(hash);
    if (file != nullptr) copySharedFileFacts(*file, out);
    return file != nullptr;
  }
  std::vector<std::string> listShareDirectories() override { return {"d"}; }
  FileList* findShareDirectory(const char*) override { return &shared_; }
  int viewPermission() override { return ViewPermission::FriendsOnly; }
  int listenPort() override { return 4662; }

 private:
  FileList shared_;
};

void feed(Peer& peer, const uint8_t* data, size_t size) {
  std::vector<uint8_t> copy(data, data + size);
  i4_ram_file_class in(copy.data(), static_cast<uint32_t>(copy.size()), 0);
  try {
    // Reads charge the process-wide byte budget: refill it before each read, or after a few
    // hundred megabytes of inputs every read would take nothing and the loop would never end.
    while (in.tell() < in.size()) {
      receiveBudget = kUnlimitedBudget;
      int64_t before = in.tell();
      if (!peer.readPacketFrom(&in) || in.tell() == before) break;
    }
  } catch (i4_err&) {
  }
  receiveBudget = kUnlimitedBudget;
}

const uint8_t kHello[] = {0xE3, 0x26, 0, 0, 0, 0x01, 16,
                          // user hash, client ID 10.0.0.3, port 6000, no tags
                          1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 0x0A, 0, 0, 0x03,
                          0x70, 0x17, 0, 0, 0, 0,
                          // server IP and port, trailer
                          1, 0, 0, 0x7F, 0x35, 0x12, 0, 0, 0, 0};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The decoder runs where the task thread would run it; this thread stands in for it.
  TaskThreadScope taskThread;
  if (size < 1) return 0;
  static CoreOptions* options = [] {
    auto* o = new CoreOptions();
    o->makeIdentity();
    o->setOwnID(0x0100007F);
    return o;
  }();
  static Owners* owners = new Owners();
  PeerSetup setup;
  setup.services.downloads = owners;
  setup.services.uploads = owners;
  setup.services.friends = owners;
  setup.services.chat = owners;
  setup.services.shares = owners;
  PeerList list(*options, setup);
  Peer peer(list, 0x0300000A, 6000);
  if (data[0] & 1) feed(peer, kHello, sizeof kHello);
  feed(peer, data + 1, size - 1);
  return 0;
}
