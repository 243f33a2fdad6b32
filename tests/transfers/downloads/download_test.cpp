// The download pool, downloads and sources without sockets: a temp directory for the partial
// files, greeted peers whose queued packets the tests read back, and elapsed figures passed to
// the ticks.
#include "transfers/downloads/Download.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/FileMeta.h"
#include "core/MessageQ.h"
#include "core/UserMeta.h"
#include "foundation/MetaTag.h"
#include "support/dir_services.h"
#include "support/fake_peer.h"
#include "support/peer_bench.h"
#include "support/temp_dir.h"
#include "transfers/downloads/DLPool.h"
#include "transfers/downloads/FileSource.h"
#include "transfers/peers/SourceList.h"

namespace {

using testsupport::TempDir;

constexpr int64_t kPart = 9728000;

// Counts the end messages (11) and gives back the uses they carry.
class EndCounter : public MessageHandler {
 public:
  EndCounter() { coreMessageQ().registerHandler(this, MessageCode::DownloadEnded); }
  ~EndCounter() override { coreMessageQ().registerHandler(nullptr, MessageCode::DownloadEnded); }
  void handleMessage(Message* msg) override {
    if (takePayload<MessageCode::DownloadEnded>(msg)) ++ends;
  }
  int ends = 0;
};

void drainQueue() {
  while (coreMessageQ().pending() > 0) coreMessageQ().run(0);
}

bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

class DownloadTest : public ::testing::Test {
 protected:
  DownloadTest() : services(dir.path(), dir.path() + "/in"), queues([] { return 0u; }) {
    DLPoolSetup setup;
    setup.services = &services;
    setup.peers = &bench.list;
    setup.sources = &queues;
    setup.options = &bench.options;
    setup.connectionCount = [this] { return connections; };
    setup.freeSpace = [this](const char*) { return freeSpace; };
    pool.configure(setup);
  }
  ~DownloadTest() override { drainQueue(); }

  // A started download of that size, found by its hash (1, 2, ...).
  Ref<Download> start(int64_t size, uint8_t hashByte = 1, const char* name = "f.bin") {
    FileMeta record;
    record.setFileName(name);
    if (size > 0xFFFFFFFFLL) {
      record.setTagById(TagId::Size, &size);
    } else {
      int32_t size32 = static_cast<int32_t>(static_cast<uint32_t>(size));
      record.setTagById(TagId::Size, &size32);
    }
    std::fill(record.hash, record.hash + 16, hashByte);
    pool.startDownload(record);
    return pool.findDownload(record.hash);
  }
  // The download downloading with one source, the greeted peer's user.
  FileSource* downloadingWithSource(Download& d, Peer& peer) {
    pool.run(0);
    EXPECT_EQ(d.getStatus(), DownloadStatus::Looking);
    d.addSource(peer.user());
    auto* sources = d.getSources();
    return sources && !sources->empty() ? sources->front().get() : nullptr;
  }
  // The part requests (0x47) the peer was asked to send: ranges per request.
  static std::vector<std::vector<std::pair<uint32_t, uint32_t>>> requests(Peer& peer) {
    std::vector<std::vector<std::pair<uint32_t, uint32_t>>> out;
    for (const std::string& bytes : peertest::sent(peer)) {
      if (bytes.size() < 6 || static_cast<uint8_t>(bytes[5]) != 0x47) continue;
      auto u32 = [&](size_t at) {
        uint32_t v = 0;
        for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(bytes[6 + at + i]);
        return v;
      };
      std::vector<std::pair<uint32_t, uint32_t>> ranges;
      for (int i = 0; i < 3; ++i) ranges.emplace_back(u32(16 + 4 * i), u32(28 + 4 * i));
      out.push_back(ranges);
    }
    return out;
  }

  peertest::Bench bench;
  TempDir dir;
  testsupport::DirServices services;
  SourceList queues;
  int connections = 0;
  uint64_t freeSpace = UINT64_MAX / 2;
  // Outlives the pool, whose sources may hold uses of it.
  std::unique_ptr<Peer> peer;
  DLPool pool;
};

TEST_F(DownloadTest, StartPermissionIsPacedAndFollowsTheSpareBandwidth) {
  struct Case {
    const char* name;
    float userMax, lineDown, peak, rate;
    int transferring;
    bool allowed;
  };
  const Case cases[] = {
      {"one transferring source: always", 10, 0, 0, 10, 1, true},
      {"two, nothing spare", 10, 0, 0, 9.5f, 2, false},
      {"two, a tenth of the cap spare", 10, 0, 0, 9, 2, true},
      {"two, cap from the line speed", 0, 20, 5, 17, 2, true},
      {"two, cap from the learned peak", 0, 0, 5, 4.6f, 2, false},
      {"two, at least 0.5 spare", 0, 0, 3, 2.6f, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DLPool p;
    DLPoolSetup setup;
    setup.options = &bench.options;
    setup.connectionCount = [] { return 0; };
    p.configure(setup);
    bench.options.setMaxDownload(0);
    // The store keeps the user's limit in its own unit; set through the raw figures below.
    bench.options.setMaxDownload(c.userMax);
    bench.options.setLineDown(c.lineDown);
    bench.options.setMaxDownSpeed(c.peak);
    bench.options.setDownloadRate(c.rate);
    p.transferringChanged(c.transferring);
    p.run(0);
    EXPECT_EQ(p.startAllowed(), c.allowed);
    p.transferringChanged(-c.transferring);
  }
  // One start per 500 ms in the whole pool.
  DLPool p;
  DLPoolSetup setup;
  setup.options = &bench.options;
  p.configure(setup);
  p.run(0);
  EXPECT_TRUE(p.startAllowed());
  p.consumeStart();
  p.run(499);
  EXPECT_FALSE(p.startAllowed());
  p.run(1);
  EXPECT_TRUE(p.startAllowed());
}

TEST_F(DownloadTest, DiskCheckServesHigherPrioritiesFirstWith64BitCounts) {
  // Two files over 2 GiB: together they do not fit.
  const int64_t big = 3000000000LL;
  Ref<Download> low = start(big, 1, "low.bin");
  Ref<Download> high = start(big, 2, "high.bin");
  ASSERT_TRUE(low && high);
  low->setPriority(Download::kLowPriority);
  high->setPriority(Download::kHighPriority);
  freeSpace = 5000000000ULL;
  EXPECT_EQ(pool.checkDiskSpace(), static_cast<uint64_t>(big));
  EXPECT_EQ(high->getStatus(), DownloadStatus::Queued);
  EXPECT_EQ(low->getStatus(), DownloadStatus::DiskFull);
  EXPECT_EQ(pool.getFreeSpace(), freeSpace);
  // Space freed: the next check queues it again and counts what it needs.
  freeSpace = 7000000000ULL;
  EXPECT_EQ(pool.checkDiskSpace(), static_cast<uint64_t>(2 * big));
  EXPECT_EQ(low->getStatus(), DownloadStatus::Queued);
}

TEST_F(DownloadTest, DownloadStatesFollowTheirEvents) {
  Ref<Download> d = start(1000);
  ASSERT_TRUE(d);
  struct Step {
    const char* name;
    std::function<void()> event;
    int status;
  };
  const Step steps[] = {
      {"queued pauses", [&] { d->pause(); }, DownloadStatus::Paused},
      {"paused resumes through queued", [&] { d->resume(); }, DownloadStatus::Queued},
      {"queued, disk full", [&] { d->diskFull(); }, DownloadStatus::DiskFull},
      {"space again", [&] { EXPECT_EQ(d->diskSpaceAvailable(), 1000); }, DownloadStatus::Queued},
      {"a slice with the start flag", [&] { pool.run(0); }, DownloadStatus::Looking},
      {"downloading pauses", [&] { d->pause(); }, DownloadStatus::Paused},
      {"no sources waits 1200000 ms",
       [&] {
         d->lock();
         d->setState(std::make_unique<DLS_NoSources>(*d));
         d->unlock();
         d->tick(1200000);
       },
       DownloadStatus::NoSources},
      {"then queues", [&] { d->tick(1); }, DownloadStatus::Queued},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    s.event();
    EXPECT_EQ(d->getStatus(), s.status);
  }
  EXPECT_EQ(d->getSpeed(), 0.0f);
}

TEST_F(DownloadTest, CancellingTwiceEndsTheDownloadOnceAndNoRecordComesBack) {
  EndCounter ends;
  for (bool downloading : {false, true}) {
    SCOPED_TRACE(downloading ? "downloading" : "queued");
    Ref<Download> d = start(5000, downloading ? 7 : 8);
    ASSERT_TRUE(d);
    if (downloading) pool.run(0);
    std::string record = dir.path() + "/" + d->partialFile()->getTempName() + ".met";
    ASSERT_TRUE(exists(record));
    ends.ends = 0;
    d->cancel();
    d->cancel();
    // The periodic save runs before the pool handled the end: the record stays deleted.
    pool.run(DLPool::kSaveIntervalMs);
    EXPECT_FALSE(exists(record));
    drainQueue();
    EXPECT_EQ(ends.ends, 1);
    pool.endDownload(d.get());
    pool.endDownload(d.get());
    EXPECT_FALSE(pool.findDownload(d->hash()));
    // Only this handle is left.
    EXPECT_EQ(d->getRefCount(), 1);
  }
}

TEST_F(DownloadTest, AnEmptyFileIsFullyAvailable) {
  Ref<Download> d = start(0);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->getAvailability(), 1.0f);
}

TEST_F(DownloadTest, AFileOfExactlyOnePartSizeIsNeededFromAOnePartSource) {
  Ref<Download> d = start(kPart);
  peer = bench.greeted();
  FileSource* s = downloadingWithSource(*d, *peer);
  ASSERT_NE(s, nullptr);
  // No part-map request for a file of one part's size: the source gets the map of every part,
  // the empty last one included, and the transfer starts.
  EXPECT_TRUE(d->offerConnection(peer.get()));
  EXPECT_EQ(s->getStatus(), SourceStatus::Transfering);
  ASSERT_NE(s->getPartMap(), nullptr);
  EXPECT_EQ(s->getPartMap()->getCount(), 2);
  auto asked = requests(*peer);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0][0], std::make_pair(0u, 184320u));
  EXPECT_EQ(pool.transferringCount(), 1);
}

TEST_F(DownloadTest, ASourceWaitingOnAnEarlierRequestAsksAgainOnceThatRequestIsForgotten) {
  Ref<Download> d = start(500000);
  peer = bench.greeted();
  FileSource* s = downloadingWithSource(*d, *peer);
  ASSERT_NE(s, nullptr);
  // Another download of ours asked this user a moment ago: this source waits in that queue
  // without a connection of its own.
  queues.requestUpload(peer.get(), d->hash());
  EXPECT_TRUE(s->tryStart());
  ASSERT_EQ(s->getStatus(), SourceStatus::OnQueue);
  EXPECT_TRUE(s->tick(1000));
  EXPECT_EQ(s->getStatus(), SourceStatus::OnQueue);
  // That transfer ended and the user was forgotten: the queue place is gone with it.
  queues.remove(&peer->user());
  EXPECT_TRUE(s->tick(1));
  EXPECT_EQ(s->getStatus(), SourceStatus::Unasked);
  // A rank taken on a connection keeps the wait while the request is remembered.
  queues.requestUpload(peer.get(), d->hash());
  s->setState(std::make_unique<FSS_OnQueue>(*s, peer.get()));
  s->queueRank(peer.get(), 4);
  EXPECT_TRUE(s->tick(1000));
  EXPECT_EQ(s->getStatus(), SourceStatus::OnQueue);
  EXPECT_EQ(s->getRank(), 4);
}

TEST_F(DownloadTest, SourceTimersMoveTheSourceOn) {
  Ref<Download> d = start(500000);
  peer = bench.greeted();
  FileSource* s = downloadingWithSource(*d, *peer);
  ASSERT_NE(s, nullptr);
  struct Step {
    const char* name;
    std::function<std::unique_ptr<FileSourceState>()> state;
    int ms;
    bool kept;
    int status;
  };
  const Step steps[] = {
      {"waiting for a connection, at the limit",
       [&] { return std::make_unique<FSS_WaitForConnection>(*s); }, 240000, true,
       SourceStatus::WaitForConnection},
      {"waiting for a connection, past it",
       [&] { return std::make_unique<FSS_WaitForConnection>(*s); }, 240001, false,
       SourceStatus::WaitForConnection},
      {"on queue too long", [&] { return std::make_unique<FSS_OnQueue>(*s, peer.get()); }, 600001,
       true, SourceStatus::Unasked},
      {"no needed parts sleeps", [&] { return std::make_unique<FSS_NoNeededParts>(*s); }, 1800000,
       true, SourceStatus::NoNeededParts},
      {"no needed parts wakes", [&] { return std::make_unique<FSS_NoNeededParts>(*s); }, 1800001,
       true, SourceStatus::Unasked},
      {"transfer idle too long",
       [&] {
         s->setWholeFileMap();
         return std::make_unique<FSS_Transfering>(*s, peer.get());
       },
       360001, true, SourceStatus::Unasked},
      {"bad source", [&] { return std::make_unique<FSS_BadSource>(*s); }, 0, false,
       SourceStatus::BadSource},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    s->setState(step.state());
    EXPECT_EQ(s->tick(step.ms), step.kept);
    EXPECT_EQ(s->getStatus(), step.status);
  }
  // An idle transfer gave its ranges back: nothing is left marked requested.
  s->setState(std::make_unique<FSS_Unasked>(*s));
  for (const GapCounter& c : d->progress().counters())
    EXPECT_LT(c.count, GapCounterList::kRequested);
  EXPECT_EQ(pool.transferringCount(), 0);
}

TEST_F(DownloadTest, APartThatFailsItsCheckIsAskedForAgainAtOnce) {
  // Two parts with a known hash set: the first part's data is checked as it completes.
  const int64_t size = kPart + 1000;
  Ref<Download> d = start(size);
  peer = bench.greeted();
  FileSource* s = downloadingWithSource(*d, *peer);
  ASSERT_NE(s, nullptr);
  BitField all(2);
  all.setAll(true);
  s->setPartMap(&all);
  d->lock();
  s->setState(std::make_unique<FSS_Transfering>(*s, peer.get()));
  d->unlock();
  auto first = requests(*peer);
  ASSERT_EQ(first.size(), 1u);
  auto slot = first[0][0];
  // Every block of the part arrives, yet the part's data is wrong: the source asks for the
  // range again without waiting for its idle limit.
  auto* t = static_cast<FSS_Transfering*>(&s->state());
  d->lock();
  t->rangeFailed(0, kPart);
  d->unlock();
  auto again = requests(*peer);
  ASSERT_EQ(again.size(), 1u);
  bool asked = false;
  for (auto r : again[0]) asked |= r == slot;
  EXPECT_TRUE(asked);
}

TEST_F(DownloadTest, SourceListingLinesAreBounded) {
  Ref<Download> d = start(1000);
  peer = bench.greeted();
  FileSource* s = downloadingWithSource(*d, *peer);
  ASSERT_NE(s, nullptr);
  // A remote file name far longer than a line.
  d->fileNameReceived(std::string(2000, 'r').c_str(), peer.get());
  std::vector<std::string> lines = d->sourceLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Showing user, filename, and status for 1 sources");
  EXPECT_EQ(lines[1].size(), 511u);
  EXPECT_EQ(lines[1].rfind("1) user: bob\t\tstatus: ", 0), 0u);
}

}  // namespace
