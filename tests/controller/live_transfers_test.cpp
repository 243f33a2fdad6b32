// The controller's view of real transfers: a download pool over a temporary directory, a greeted
// peer as a source, and a shared-file list; what the controller's requests and lists read from
// them, and every use a look-up takes given back.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "controller/LiveTransfers.h"
#include "core/FileList.h"
#include "core/FileMeta.h"
#include "core/MessageQ.h"
#include "foundation/MetaTag.h"
#include "support/dir_services.h"
#include "support/peer_bench.h"
#include "support/temp_dir.h"
#include "transfers/TransferOptions.h"
#include "transfers/downloads/DLPool.h"
#include "transfers/peers/SourceList.h"

namespace {

using testsupport::TempDir;

// A PeerShares whose shared-file list and directory names the tests fill in directly. It reports
// no facts for any hash, finds no share directory by name, and gives zero for view permission and
// listen port.
class Shares : public PeerShares {
 public:
  ~Shares() override { files.clear(); }
  FileList* getSharedFiles() override { return &files; }
  bool sharedFileFacts(const uint8_t*, SharedFileFacts*) override { return false; }
  std::vector<std::string> listShareDirectories() override { return dirs; }
  FileList* findShareDirectory(const char* name) override {
    (void)name;
    return nullptr;
  }
  int viewPermission() override { return 0; }
  int listenPort() override { return 0; }

  FileList files;
  std::vector<std::string> dirs;
};

// Takes the end messages (11) with the uses they carry.
class Ends : public MessageHandler {
 public:
  explicit Ends(MessageQ& queue) : queue_(queue) {
    queue_.registerHandler(this, MessageCode::DownloadEnded);
  }
  // Runs the queue until nothing is pending, so every end message still queued reaches
  // handleMessage and its payload is taken, then unregisters. Ends is declared after the queue and
  // before the pool, so it is destroyed after the pool and drains what the pool queued.
  ~Ends() override {
    while (queue_.pending() > 0) queue_.run(0);
    queue_.registerHandler(nullptr, MessageCode::DownloadEnded);
  }
  void handleMessage(Message* msg) override {
    // Only a message whose DownloadEnded payload could be taken is counted.
    if (takePayload<MessageCode::DownloadEnded>(msg)) ++ends;
  }
  int ends = 0;

 private:
  MessageQ& queue_;
};

// Bytes per test download; a tenth of it, 30000, is the received prefix in
// RecordStatusAndRangesOfADownload.
constexpr int64_t kSize = 300000;

class LiveTransfersTest : public ::testing::Test {
 protected:
  // Members are built in declaration order: dir before services, which uses its path, and queues,
  // shares and options before the pool and live that take them. Destruction runs the other way, so
  // live goes before the pool it reads.
  LiveTransfersTest()
      : services(dir.path(), dir.path()),
        queues([] { return 0u; }),
        live(pool, shares, options, [] { return nullptr; }) {
    DLPoolSetup setup;
    setup.services = &services;
    setup.sources = &queues;
    setup.connectionCount = [] { return 0; };
    // Captures this and reads freeSpace at each call, so a test that lowers the field changes what
    // the pool's next disk check sees.
    setup.freeSpace = [this](const char*) { return freeSpace; };
    pool.configure(setup);
  }

  // A started download, found by its hash (every byte hashByte).
  Ref<Download> start(uint8_t hashByte, const char* name) {
    // The record carries a name, a 32-bit size tag of kSize and a hash of sixteen copies of
    // hashByte, e.g. 1 gives sixteen 0x01 bytes; the returned Ref is empty if the pool did not
    // take it.
    FileMeta record;
    record.setFileName(name);
    int32_t size = static_cast<int32_t>(kSize);
    record.setTagById(TagId::Size, &size);
    std::memset(record.hash, hashByte, 16);
    pool.startDownload(record);
    return pool.findDownload(record.hash);
  }

  peertest::Bench bench;
  MessageQ queue;
  Ends ends{queue};
  TempDir dir;
  testsupport::DirServices services;
  SourceList queues;
  Shares shares;
  TransferOptions options{bench.options};
  uint64_t freeSpace = UINT64_MAX / 2;
  std::unique_ptr<Peer> peer;
  DLPool pool{bench.list, queue, bench.options};
  LiveTransfers live;
};

TEST_F(LiveTransfersTest, LookUpsGiveBackTheirUses) {
  Ref<Download> d = start(1, "f.bin");
  ASSERT_TRUE(d);
  int uses = d->getRefCount();
  uint8_t hash[16];
  std::memset(hash, 1, 16);
  {
    // Holds one extra use of the download for this scope and gives it back when the scope ends.
    DownloadUse use(live, hash);
    ASSERT_EQ(use.get(), d.get());
    EXPECT_EQ(d->getRefCount(), uses + 1);
    uint8_t out[16];
    live.downloadHash(use.get(), out);
    EXPECT_EQ(std::memcmp(out, hash, 16), 0);
  }
  EXPECT_EQ(d->getRefCount(), uses);
  hash[0] = 2;
  // A hash differing in one byte finds no download, and the use converts to false.
  EXPECT_FALSE(DownloadUse(live, hash));
}

TEST_F(LiveTransfersTest, RecordStatusAndRangesOfADownload) {
  Ref<Download> d = start(1, "f.bin");
  ASSERT_TRUE(d);
  uint8_t priority = 0;
  std::unique_ptr<FileMeta> record = live.downloadRecord(d.get(), &priority);
  ASSERT_TRUE(record);
  EXPECT_STREQ(record->getFileName(), "f.bin");
  EXPECT_EQ(std::string(record->path.c_str()), d->partialFile()->getDataPath());
  // A new download reads priority 1; after it is set to high, the record reports 2.
  EXPECT_EQ(priority, 1);
  live.setDownloadPriority(d.get(), Download::kHighPriority);
  live.downloadRecord(d.get(), &priority);
  EXPECT_EQ(priority, 2);

  DownloadStatusRow row = live.downloadStatus(d.get());
  EXPECT_EQ(row.status, DownloadStatus::Queued);
  EXPECT_EQ(row.sources, 0);

  // Looking, with one source that offers the whole file, a tenth of which arrived.
  pool.run(0);
  peer = bench.greeted();
  d->addSource(peer->user());
  // The source offers 0..300000 and 0..30000 has arrived. The list therefore has two ranges: [0,
  // 30000) with counter 2000 for received bytes, then [30000, 300000) with counter 1, one source
  // offering it.
  d->progress().addSourceRange(0, kSize);
  d->progress().markReceived(0, kSize / 10);
  row = live.downloadStatus(d.get());
  EXPECT_EQ(row.status, DownloadStatus::Looking);
  EXPECT_EQ(row.sources, 1);
  EXPECT_EQ(row.availability, 100);
  std::vector<ProgressRange> ranges = live.progressRanges(d.get());
  ASSERT_EQ(ranges.size(), 2u);
  EXPECT_EQ(ranges[0].start, 0u);
  EXPECT_EQ(ranges[0].end, static_cast<uint32_t>(kSize / 10));
  EXPECT_EQ(ranges[0].counter, 2000);
  EXPECT_EQ(ranges[1].end, static_cast<uint32_t>(kSize));
  EXPECT_EQ(ranges[1].counter, 1);

  // A busy download answers status 0 at once instead of holding up the status list.
  ASSERT_TRUE(d->lock());
  row = live.downloadStatus(d.get());
  d->unlock();
  EXPECT_EQ(row.status, 0);
  EXPECT_EQ(row.sources, 0);
  EXPECT_EQ(row.availability, 100);
}

TEST_F(LiveTransfersTest, PauseResumeAndCancelReachTheDownload) {
  Ref<Download> d = start(1, "f.bin");
  ASSERT_TRUE(d);
  // The download runs once before the pause, so the pause acts on a started download.
  pool.run(0);
  live.pauseDownload(d.get());
  EXPECT_EQ(d->getStatus(), DownloadStatus::Paused);
  live.resumeDownload(d.get());
  EXPECT_NE(d->getStatus(), DownloadStatus::Paused);
  live.cancelDownload(d.get());
  EXPECT_TRUE(d->hasEnded());
}

TEST_F(LiveTransfersTest, DiskFiguresRunTheDownloadPoolsCheck) {
  ASSERT_TRUE(options.setTemp(dir.path()));
  options.setIncoming(dir.file("in"));
  Ref<Download> d = start(1, "f.bin");
  ASSERT_TRUE(d);
  DiskFigures figures = live.diskFigures();
  // 300000 / 1048576 gives about 0.286 MiB still needed.
  EXPECT_FLOAT_EQ(figures.neededMiB, static_cast<float>(kSize) / (1024.0f * 1024.0f));
  EXPECT_GT(figures.tempFreeMiB, 0.0f);
  EXPECT_GT(figures.incomingFreeMiB, 0.0f);
  // Too little room: the check the figures ran sets the download aside.
  freeSpace = 1000;
  EXPECT_EQ(live.diskFigures().neededMiB, 0.0f);
  EXPECT_EQ(d->getStatus(), DownloadStatus::DiskFull);

  TransferSettings now = live.settings();
  EXPECT_EQ(now.tempDir, dir.path());
  EXPECT_EQ(now.incomingDir, dir.file("in"));
  EXPECT_EQ(now.port, TransferOptions::kDefaultPort);
}

TEST_F(LiveTransfersTest, SharedFilesAreCopied) {
  shares.dirs = {"/music", "/films"};
  for (const char* name : {"a.txt", "b.txt"}) {
    auto* record = new FileMeta();
    record->setFileName(name);
    shares.files.add(record);
  }
  EXPECT_EQ(live.shareDirectories(), shares.dirs);
  FileList copies;
  // Each copy is its own record with the same name as its original at the same index.
  live.copySharedFiles(&copies);
  ASSERT_EQ(copies.getList()->count(), 2);
  for (uint16_t i = 0; i < 2; ++i) {
    auto* copy = static_cast<FileMeta*>(copies.getAt(i));
    EXPECT_NE(copy, shares.files.getAt(i));
    EXPECT_STREQ(copy->getFileName(), static_cast<FileMeta*>(shares.files.getAt(i))->getFileName());
  }
  // Empties the copies while the records are still live, as the Shares destructor does for its
  // list.
  copies.clear();
}

}  // namespace
