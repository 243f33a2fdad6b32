// The download pool, downloads and sources without sockets: a temp directory for the partial
// files, greeted peers whose queued packets the tests read back, and elapsed figures passed to
// the ticks.
#include "transfers/downloads/Download.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/Core.h"
#include "core/CoreOptions.h"
#include "core/FileMeta.h"
#include "core/MessageQ.h"
#include "core/NetworkGateway.h"
#include "core/UserMeta.h"
#include "foundation/MetaTag.h"
#include "foundation/TaskThread.h"
#include "foundation/UIGateway.h"
#include "support/capture_ui.h"
#include "support/dir_services.h"
#include "support/fake_peer.h"
#include "support/fake_uploader.h"
#include "support/fake_wire.h"
#include "support/peer_bench.h"
#include "support/temp_dir.h"
#include "transfers/TransferGateway.h"
#include "transfers/TransferHandler.h"
#include "transfers/downloads/DLPool.h"
#include "transfers/downloads/FileSource.h"
#include "transfers/downloads/detail/DownloadStates.h"
#include "transfers/downloads/detail/SourceStates.h"
#include "transfers/peers/PeerList.h"
#include "transfers/peers/SourceList.h"
#include "transfers/sharing/HashThread.h"
#include "v4oru/file/file.h"

namespace {

using testsupport::TempDir;

constexpr int64_t kPart = 9728000;

// Counts the end messages (11) and gives back the uses they carry.
class EndCounter : public MessageHandler {
 public:
  explicit EndCounter(MessageQ& queue) : queue_(queue) {
    queue_.registerHandler(this, MessageCode::DownloadEnded);
  }
  ~EndCounter() override { queue_.registerHandler(nullptr, MessageCode::DownloadEnded); }
  void handleMessage(Message* msg) override {
    if (takePayload<MessageCode::DownloadEnded>(msg)) ++ends;
  }
  int ends = 0;

 private:
  MessageQ& queue_;
};

bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// The server side as a download sees it: every source requester writes what it is asked into one
// log ("resumed", "due").
class RequestLog : public NetworkGateway {
 public:
  using NetworkGateway::NetworkGateway;
  class Requester : public DownloadSources {
   public:
    explicit Requester(std::vector<std::string>& log) : log_(log) {}
    void requestIfDue(const uint8_t* hash) override {
      (void)hash;
      if (resumed_) log_.push_back("due");
      resumed_ = false;
    }
    void resumed() override {
      log_.push_back("resumed");
      resumed_ = true;
    }

   private:
    std::vector<std::string>& log_;
    bool resumed_ = false;
  };
  void start() override {}
  void stop() override {}
  DownloadSources* createDownloadSources() override { return new Requester(log); }
  bool requestCallback(UserMeta* user) override {
    (void)user;
    ++callbacks;
    return true;
  }
  std::vector<std::string> log;
  // Call-back requests that went to the server.
  int callbacks = 0;
};

class DownloadTest : public ::testing::Test {
 protected:
  DownloadTest() : services(dir.path(), dir.path() + "/in"), queues([this] { return clockMs; }) {
    setup.services = &services;
    setup.sources = &queues;
    setup.connectionCount = [this] { return connections; };
    setup.freeSpace = [this](const char*) { return freeSpace; };
    setup.gateway = &serverSide;
    pool.configure(setup);
    // The verdicts of part checks come back as messages.
    core.messages.registerHandler(&handler, MessageCode::PartChecked);
  }
  ~DownloadTest() override {
    // A check in hand still posts its verdict, with a use of its download, and a verdict may hand
    // out more work: all of it is done or dropped while the pool is here.
    for (;;) {
      pool.diskWorker().stopAndDrop();
      pool.recordWorker().stopAndDrop();
      if (core.messages.pending() == 0) break;
      drainQueue();
    }
    core.messages.registerHandler(nullptr, MessageCode::PartChecked);
  }

  void drainQueue() {
    while (core.messages.pending() > 0) core.messages.run(0);
  }
  // A download is marked ended just before its end is posted: this waits for the posted end.
  bool waitForPostedEnd(const EndCounter& ends, std::chrono::seconds limit) {
    return testsupport::waitFor(
        [&] {
          drainQueue();
          return ends.ends > 0;
        },
        limit);
  }

  // Makes the record "empty.bin", zero bytes under its real hash, and the incoming directory its
  // completion moves it to.
  void describeEmptyFile(FileMeta& record) {
    mkdir((dir.path() + "/in").c_str(), 0700);
    record.setFileName("empty.bin");
    int32_t zero = 0;
    record.setTagById(TagId::Size, &zero);
    std::string hash = testsupport::md4Of("");
    std::copy(hash.begin(), hash.end(), record.hash);
  }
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
  // A source of the greeted peer that has both parts and is transferring, so it asks for ranges.
  FileSource* transferringFromAGreetedPeer(Download& d) { return transferringFrom(d, *peer); }
  FileSource* transferringFrom(Download& d, Peer& p) {
    FileSource* s = downloadingWithSource(d, p);
    if (s == nullptr) return nullptr;
    BitField all(2);
    all.setAll(true);
    s->setPartMap(&all);
    d.lock();
    s->setState(std::make_unique<FSS_Transfering>(*s, &p));
    d.unlock();
    return s;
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
  // The opcodes of the packets the peer was asked to send, in order.
  static std::vector<int> sentOpcodes(Peer& peer) {
    std::vector<int> out;
    for (const std::string& bytes : peertest::sent(peer))
      if (bytes.size() > 5) out.push_back(static_cast<uint8_t>(bytes[5]));
    return out;
  }

  peertest::Bench bench;
  RequestLog serverSide{bench.options};
  TempDir dir;
  testsupport::DirServices services;
  // The source list's clock; a test that drives the sources' time moves it along.
  uint32_t clockMs = 0;
  SourceList queues;
  DLPoolSetup setup;
  int connections = 0;
  uint64_t freeSpace = UINT64_MAX / 2;
  // Takes the verdicts and checks that come back as messages.
  Core core;
  TransferGateway transfers{core, serverSide};
  TransferHandler handler{transfers};
  // Outlive the pool, whose sources may hold uses of them.
  std::unique_ptr<Peer> peer;
  std::unique_ptr<Peer> other;
  DLPool pool{bench.list, core.messages, bench.options};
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
    DLPool p{bench.list, core.messages, bench.options};
    DLPoolSetup setup;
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
  DLPool p{bench.list, core.messages, bench.options};
  DLPoolSetup setup;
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
  EndCounter ends(core.messages);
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

// A name from a server reaches the console with its control bytes replaced, so it cannot drive
// the user's terminal.
TEST_F(DownloadTest, NamesFromOutsideArePrintedWithoutControlBytes) {
  testsupport::CaptureUI ui;
  ASSERT_TRUE(start(100, 1, "a\x1b[2Jb.bin"));
  start(100, 1, "a\x1b[2Jb.bin");
  EXPECT_EQ(ui.out.find('\x1b'), std::string::npos) << ui.out;
  EXPECT_NE(ui.out.find("a?[2Jb.bin"), std::string::npos) << ui.out;
}

TEST_F(DownloadTest, AnEmptyFileIsFullyAvailable) {
  Ref<Download> d = start(0);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->getAvailability(), 1.0f);
}

TEST_F(DownloadTest, AnEmptyFileCompletesAtOnceWithoutSources) {
  EndCounter ends(core.messages);
  FileMeta record;
  describeEmptyFile(record);
  pool.startDownload(record);
  Ref<Download> d = pool.findDownload(record.hash);
  ASSERT_TRUE(d);
  pool.run(0);
  ASSERT_TRUE(waitForPostedEnd(ends, std::chrono::seconds(30)));
  EXPECT_TRUE(d->hasEnded());
  EXPECT_EQ(d->getStatus(), DownloadStatus::Complete);
  drainQueue();
  EXPECT_EQ(ends.ends, 1);
  struct stat st;
  ASSERT_EQ(stat((dir.path() + "/in/empty.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
}

// The completion thread holds the download while it runs: every other use may go meanwhile (an
// end posted by a cancel just before the last block came is handled while the file is checked),
// and the download lives on until the thread's own end message has been handled, on the task
// thread.
TEST_F(DownloadTest, ADownloadLetGoWhileItCompletesLivesUntilItsEndIsHandled) {
  // Stops the completion thread once the file is moved, until the use count falls below what it
  // was there.
  class GatedServices : public testsupport::DirServices {
   public:
    using DirServices::DirServices;
    bool updateSharedFile(const uint8_t*, const char*, uint32_t) override {
      entered = true;
      const int uses = watched->getRefCount();
      bool fell = testsupport::waitFor([&] { return watched->getRefCount() < uses; },
                                       std::chrono::seconds(60));
      left = watched->getRefCount();
      return fell;
    }
    Download* watched = nullptr;
    std::atomic<bool> entered{false};
    // The uses left once the others went (0: the download was being destroyed under the thread).
    std::atomic<int> left{-1};
  };
  GatedServices gated(dir.path(), dir.path() + "/in");
  setup.services = &gated;
  pool.configure(setup);
  EndCounter ends(core.messages);
  FileMeta record;
  describeEmptyFile(record);
  pool.startDownload(record);
  // Only the pool's list holds it from here.
  gated.watched = pool.findDownload(record.hash).get();
  ASSERT_NE(gated.watched, nullptr);
  pool.run(0);
  ASSERT_TRUE(testsupport::waitFor([&] { return gated.entered.load(); }, std::chrono::seconds(30)));
  pool.endDownload(gated.watched);
  // The end message arrives, carrying the last use, which goes on this (the task) thread.
  EXPECT_TRUE(testsupport::waitFor(
      [&] {
        drainQueue();
        return ends.ends > 0;
      },
      std::chrono::seconds(30)));
  EXPECT_EQ(gated.left.load(), 1);
  EXPECT_EQ(ends.ends, 1);
  EXPECT_TRUE(exists(dir.path() + "/in/empty.bin"));
}

// A quit while a finished file is checked and moved returns only once that is done: the process
// does not end under the completion thread.
TEST_F(DownloadTest, AQuitDuringTheCompletionWaitsForIt) {
  // Holds the completion thread until the pool has let the download go.
  class GatedServices : public testsupport::DirServices {
   public:
    using DirServices::DirServices;
    bool updateSharedFile(const uint8_t* hash, const char*, uint32_t) override {
      entered = true;
      return testsupport::waitFor([&] { return !pool->findDownload(hash); },
                                  std::chrono::seconds(60));
    }
    DLPool* pool = nullptr;
    std::atomic<bool> entered{false};
  };
  GatedServices gated(dir.path(), dir.path() + "/in");
  gated.pool = &pool;
  setup.services = &gated;
  pool.configure(setup);
  EndCounter ends(core.messages);
  FileMeta record;
  describeEmptyFile(record);
  pool.startDownload(record);
  pool.run(0);
  ASSERT_TRUE(testsupport::waitFor([&] { return gated.entered.load(); }, std::chrono::seconds(30)));
  pool.stopAll();
  // The thread has posted its end, carrying its use, before the stop returned.
  drainQueue();
  EXPECT_EQ(ends.ends, 1);
  EXPECT_TRUE(exists(dir.path() + "/in/empty.bin"));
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

// A source known by address only (as a server lists it) that another download of ours already
// waits on: it takes the user's record from that request, so its wait is found again on every
// tick instead of going back to Unasked and asking to start again.
TEST_F(DownloadTest, AQueuedSourceSharedWithAnotherDownloadTakesItsUserRecord) {
  Ref<Download> d = start(500000);
  Ref<Download> first = start(500000, 2);
  peer = bench.greeted();
  pool.run(0);
  UserMeta listed;
  listed.assign(&peer->user());
  std::fill(listed.hash, listed.hash + 16, 0);
  d->addSource(listed);
  auto* sources = d->getSources();
  ASSERT_TRUE(sources && !sources->empty());
  FileSource* s = sources->front().get();
  queues.requestUpload(peer.get(), first->hash());
  EXPECT_TRUE(s->tryStart());
  ASSERT_EQ(s->getStatus(), SourceStatus::OnQueue);
  EXPECT_TRUE(std::equal(peer->user().hash, peer->user().hash + 16, s->user().hash));
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(s->tick(1000));
    EXPECT_EQ(s->getStatus(), SourceStatus::OnQueue);
  }
}

// A user as an index server names it: client ID and port, and the server it came from.
std::unique_ptr<UserMeta> namedUser(uint32_t clientId, uint16_t port,
                                    uint32_t serverIp = 0x0100007F, uint16_t serverPort = 4661) {
  auto user = std::make_unique<UserMeta>();
  user->clientId = clientId;
  user->port = port;
  user->serverIp = serverIp;
  user->serverPort = serverPort;
  return user;
}

// What index servers can make the downloads keep: each download at most 1000 sources whatever users
// they name, and all downloads together 5000, past which a download still takes its first 100.
TEST_F(DownloadTest, ServersCanMakeTheDownloadsKeepOnlyABoundedNumberOfSources) {
  struct Shape {
    const char* name;
    std::unique_ptr<UserMeta> (*user)(uint32_t n);
  };
  const Shape shapes[] = {
      // 10.0.0.c with many ports.
      {"high IDs in one /24",
       [](uint32_t n) { return namedUser(0x0000000Au | ((n % 250 + 1) << 24), 1000 + n); }},
      // 10.a.b.1.
      {"high IDs in many /24 networks",
       [](uint32_t n) { return namedUser(0x0100000Au | (n << 8), 4662); }},
      {"low IDs behind one server", [](uint32_t n) { return namedUser(n + 1, 4662); }},
      {"low IDs behind many servers",
       [](uint32_t n) { return namedUser(7, 4662, 0x0000000Bu | (n << 8), 4661); }},
  };
  std::vector<Ref<Download>> downloads;
  for (uint8_t i = 1; i <= 7; ++i) downloads.push_back(start(500000, i));
  pool.run(0);
  for (auto& d : downloads) ASSERT_EQ(d->getStatus(), DownloadStatus::Looking);
  auto flood = [](Download& d, const Shape& shape, uint32_t from, uint32_t to) {
    for (uint32_t n = from; n < to; ++n) d.addSource(*shape.user(n));
  };

  for (size_t i = 0; i < std::size(shapes); ++i) {
    SCOPED_TRACE(shapes[i].name);
    Download& d = *downloads[i];
    flood(d, shapes[i], 0, 999);
    EXPECT_EQ(d.sourceCount(), 999);
    flood(d, shapes[i], 999, 1000);
    EXPECT_EQ(d.sourceCount(), 1000);
    flood(d, shapes[i], 1000, 1001);
    EXPECT_EQ(d.sourceCount(), 1000);
    flood(d, shapes[i], 1001, 3000);
    EXPECT_EQ(d.sourceCount(), 1000);
    // Named again, in any order.
    flood(d, shapes[i], 0, 3000);
    EXPECT_EQ(d.sourceCount(), 1000);
  }
  {
    SCOPED_TRACE("one user named over and over");
    Download& d = *downloads[4];
    for (int i = 0; i < 3000; ++i) d.addSource(*shapes[1].user(77));
    EXPECT_EQ(d.sourceCount(), 1);
    flood(d, shapes[0], 0, 3000);
    EXPECT_EQ(d.sourceCount(), 1000);
  }
  // 5000 sources are kept now: the others take their first 100 only.
  for (size_t i : {5u, 6u}) {
    SCOPED_TRACE(i);
    Download& d = *downloads[i];
    flood(d, shapes[2], 0, 99);
    EXPECT_EQ(d.sourceCount(), 99);
    flood(d, shapes[2], 99, 100);
    EXPECT_EQ(d.sourceCount(), 100);
    flood(d, shapes[2], 100, 101);
    EXPECT_EQ(d.sourceCount(), 100);
    flood(d, shapes[2], 101, 3000);
    EXPECT_EQ(d.sourceCount(), 100);
  }
  // A download that stops gives its share back.
  downloads[0]->pause();
  downloads[5]->addSource(*shapes[2].user(200));
  EXPECT_EQ(downloads[5]->sourceCount(), 101);
}

// The pool's count of all downloads' sources, which bounds what every download may take, counts
// only the sources still kept: whichever way a source goes, it is counted out, or after enough
// churn every download would be held to its first 100.
TEST_F(DownloadTest, ASourceThatGoesIsNoLongerCountedByThePool) {
  // The pool ends the downloads whose end is posted, as the transfer handler has it do.
  struct Ender : MessageHandler {
    explicit Ender(DLPool& p) : pool(p) {}
    void handleMessage(Message* msg) override {
      if (auto d = takePayload<MessageCode::DownloadEnded>(msg)) pool.endDownload(d.get());
    }
    DLPool& pool;
  } ender(pool);
  core.messages.registerHandler(&ender, MessageCode::DownloadEnded);
  mkdir((dir.path() + "/in").c_str(), 0700);
  // No dial is started: the sources stay as the cases put them.
  connections = 1000;
  uint32_t nextUser = 1;
  auto addUsers = [&](Download& d, int n) {
    for (int i = 0; i < n; ++i) d.addSource(*namedUser(0x0200000A + (nextUser++ << 24), 4662));
  };
  // A download of 3000 bytes under their real hash, with the given number of sources.
  uint8_t seed = 0;
  auto looking = [&](int n) {
    const std::string data = testsupport::testBytes(3000, ++seed);
    FileMeta record;
    record.setFileName("f.bin");
    int32_t size = 3000;
    record.setTagById(TagId::Size, &size);
    std::string hash = testsupport::md4Of(data);
    std::copy(hash.begin(), hash.end(), record.hash);
    pool.startDownload(record);
    Ref<Download> d = pool.findDownload(record.hash);
    pool.run(DLPool::kStartPaceMs);
    EXPECT_EQ(d->getStatus(), DownloadStatus::Looking);
    addUsers(*d, n);
    return std::make_pair(d, data);
  };
  auto [bystander, unused] = looking(2);
  ASSERT_EQ(pool.sourceCount(), 2);
  // Ticked after the others, so its sources do not take the start a new download needs.
  bystander->setPriority(Download::kLowPriority);

  auto dropFirst = [](Download& d) {
    d.lock();
    d.getSources()->front()->drop();
    d.unlock();
  };
  struct Case {
    const char* name;
    std::function<void(Ref<Download>&, const std::string&)> go;
    // The pool's count after that, with the bystander's 2.
    int count;
  };
  const Case cases[] = {
      {"dropped, gone at the next tick",
       [&](Ref<Download>& d, const std::string&) {
         dropFirst(*d);
         pool.run(0);
       },
       4},
      {"a dial that never completes",
       [&](Ref<Download>& d, const std::string&) {
         d->lock();
         FileSource& s = *d->getSources()->front();
         s.setState(std::make_unique<FSS_WaitForConnection>(s));
         d->unlock();
         pool.run(FSS_WaitForConnection::kTimeoutMs + 1);
       },
       4},
      {"paused", [](Ref<Download>& d, const std::string&) { d->pause(); }, 2},
      {"paused and resumed",
       [&](Ref<Download>& d, const std::string&) {
         d->pause();
         d->resume();
         pool.run(DLPool::kStartPaceMs);
       },
       5},
      {"the disk is full", [](Ref<Download>& d, const std::string&) { d->diskFull(); }, 2},
      {"cancelled",
       [&](Ref<Download>& d, const std::string&) {
         d->cancel();
         // Its last use goes once the pool has ended it.
         d = nullptr;
         drainQueue();
       },
       2},
      {"completed",
       [&](Ref<Download>& d, const std::string& data) {
         peer = bench.greeted();
         d->addSource(peer->user());
         d->lock();
         for (auto& s : *d->getSources()) {
           if (!s->isUser(&peer->user())) continue;
           s->setWholeFileMap();
           s->setState(std::make_unique<FSS_Transfering>(*s, peer.get()));
         }
         d->unlock();
         const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
         for (const auto& request : requests(*peer))
           for (auto [start, end] : request)
             if (end > start) d->blockReceived(start, end, bytes + start, peer.get());
         EXPECT_EQ(d->getStatus(), DownloadStatus::Completing);
         ASSERT_TRUE(testsupport::waitFor([&] { return d->hasEnded(); }, std::chrono::seconds(30)));
         EXPECT_EQ(d->getStatus(), DownloadStatus::Complete);
       },
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto [d, data] = looking(3);
      ASSERT_EQ(pool.sourceCount(), 5);
      c.go(d, data);
      EXPECT_EQ(pool.sourceCount(), c.count);
      if (d) d->cancel();
    }
    // The download goes with its last use, once the pool has handled its end.
    drainQueue();
    EXPECT_EQ(pool.sourceCount(), 2);
    peer.reset();
  }
  bystander = nullptr;
  pool.stopAll();
  EXPECT_EQ(pool.sourceCount(), 0);
  core.messages.registerHandler(nullptr, MessageCode::DownloadEnded);
}

// Sources are tried in a random order: a new one takes a random place, and the order of the others
// stays as it was.
TEST_F(DownloadTest, ANewSourceTakesARandomPlaceAmongTheOthers) {
  Ref<Download> d = start(500000);
  pool.run(0);
  ASSERT_EQ(d->getStatus(), DownloadStatus::Looking);
  auto order = [&] {
    std::vector<uint32_t> ids;
    for (const auto& s : *d->getSources()) ids.push_back(s->user().clientId);
    return ids;
  };
  std::vector<uint32_t> added;
  for (uint32_t n = 1; n <= 200; ++n) {
    d->addSource(*namedUser(n, 4662));
    added.push_back(n);
  }
  std::vector<uint32_t> before = order();
  EXPECT_NE(before, added);
  EXPECT_NE(before, std::vector<uint32_t>(added.rbegin(), added.rend()));
  std::vector<size_t> places;
  for (uint32_t n = 201; n <= 300; ++n) {
    d->addSource(*namedUser(n, 4662));
    std::vector<uint32_t> now = order();
    auto at = std::find(now.begin(), now.end(), n);
    ASSERT_NE(at, now.end());
    places.push_back(static_cast<size_t>(at - now.begin()));
    now.erase(at);
    ASSERT_EQ(now, before) << "after source " << n;
    before = order();
  }
  std::sort(places.begin(), places.end());
  EXPECT_GE(std::unique(places.begin(), places.end()) - places.begin(), 20);
}

// A source is known under each name it has: its address as listed, its own record once it
// connected, and its user hash behind another address.
TEST_F(DownloadTest, AKnownSourceIsFoundUnderEachNameItHas) {
  Ref<Download> d = start(500000);
  peer = bench.greeted("bob", 0x42, 0x0200000A, 5000);
  pool.run(0);
  const std::unique_ptr<UserMeta> listed = namedUser(0x0200000A, 5000);
  d->addSource(*listed);
  ASSERT_EQ(d->sourceCount(), 1);
  FileSource* s = d->getSources()->front().get();
  d->lock();
  s->setState(std::make_unique<FSS_WaitForConnection>(*s));
  d->unlock();
  d->peerConnected(peer.get());
  ASSERT_TRUE(std::equal(peer->user().hash, peer->user().hash + 16, s->user().hash));
  std::unique_ptr<UserMeta> behindAServer = namedUser(9, 4662, 0x0300000B, 4661);
  std::copy(peer->user().hash, peer->user().hash + 16, behindAServer->hash);
  struct Case {
    const char* name;
    const UserMeta* user;
  };
  const Case cases[] = {
      {"as listed", listed.get()},
      {"by its own record", &peer->user()},
      {"by its hash behind a server", behindAServer.get()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    d->addSource(*c.user);
    EXPECT_EQ(d->sourceCount(), 1);
  }
  // A peer that tells of itself for the file is taken like a listed user.
  other = bench.greeted("carol", 0x43, 0x0300000A, 5001);
  UserMeta carol(&other->user());
  pool.addSource(d->hash(), &carol);
  EXPECT_EQ(d->sourceCount(), 2);

  // Without a hash, neither client ID 0 nor a high ID without a port names one user or reaches
  // one: however often a server names them, they are no sources. The IDs and ports beside them
  // are.
  struct Named {
    const char* name;
    std::unique_ptr<UserMeta> user;
    int count;
  };
  const Named named[] = {
      {"client ID 0", namedUser(0, 4662), 2},
      {"a high ID without a port", namedUser(0x0400000A, 0), 2},
      {"client ID 1", namedUser(1, 4662), 3},
      {"a high ID with port 1", namedUser(0x0400000A, 1), 4},
  };
  for (const Named& n : named) {
    SCOPED_TRACE(n.name);
    for (int i = 0; i < 3; ++i) d->addSource(*n.user);
    EXPECT_EQ(d->sourceCount(), n.count);
  }
}

// A source that goes takes every name it was known by with it: the same user, named again by a
// server or offering itself, is a source again while the download runs. Each row's user is
// listed by a server, reached (over a connection it already has open, or by a dial) and then
// ends its source its own way.
TEST_F(DownloadTest, AUserWhoseSourceWentIsTakenAgainWhenNamedAgain) {
  Ref<Download> d = start(kPart + 500000);
  pool.run(0);
  ASSERT_EQ(d->getStatus(), DownloadStatus::Looking);
  // Takes the source from waiting for the map to transferring, as the user's map and then its
  // granted slot arrive.
  auto transfer = [&](FileSource& s) {
    BitField all(2);
    all.setAll(true);
    d->partMapReceived(peer.get(), all);
    ASSERT_EQ(s.getStatus(), SourceStatus::OnQueue);
    EXPECT_TRUE(d->offerConnection(peer.get()));
    ASSERT_EQ(s.getStatus(), SourceStatus::Transfering);
  };
  enum class Again { ByServer, ByItself, ByItselfFromElsewhere };
  struct Case {
    const char* name;
    // The user: its client ID and its hash's byte; it listens on port 5000.
    uint32_t id;
    uint8_t hashByte;
    // Whether it has a connection open when its source starts (else the source dials).
    bool connected;
    std::function<void(FileSource&)> end;
    Again again;
    // Whether the source stays to dial the user again (and so is not taken twice).
    bool stays = false;
  };
  const Case cases[] = {
      {"it has not the file", 0x0200000A, 0x42, true,
       [&](FileSource&) { d->fileNotFound(peer.get()); }, Again::ByServer},
      {"its connection closed before the map came", 0x0300000A, 0x43, true,
       [&](FileSource&) { d->connectionClosed(peer.get()); }, Again::ByItself, true},
      {"its connection closed during the transfer", 0x0400000A, 0x44, true,
       [&](FileSource& s) {
         transfer(s);
         d->connectionClosed(peer.get());
       },
       Again::ByItselfFromElsewhere, true},
      {"dropped for skipping to the end of each range", 0x0500000A, 0x45, true,
       [&](FileSource& s) {
         transfer(s);
         for (int round = 0; round < 5 && s.getStatus() == SourceStatus::Transfering; ++round) {
           const uint32_t end = requests(*peer).back()[0].second;
           std::string bytes(10240, '\x5A');
           i4_ram_file_class data(bytes.data(), static_cast<uint32_t>(bytes.size()), 0);
           pool.blockReceived(d->hash(), end - 10240, end, &data, peer.get());
         }
       },
       Again::ByItself},
      {"its dial never completed", 0x0600000A, 0x46, false, [&](FileSource&) { pool.run(240001); },
       Again::ByServer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.connected) peer = bench.greeted("bob", c.hashByte, c.id, 5000);
    d->addSource(*namedUser(c.id, 5000));
    ASSERT_EQ(d->sourceCount(), 1);
    FileSource* s = d->getSources()->front().get();
    pool.run(DLPool::kStartPaceMs);
    ASSERT_EQ(s->getStatus(),
              c.connected ? SourceStatus::WaitForChunksBQ : SourceStatus::WaitForConnection);
    c.end(*s);
    pool.run(0);
    ASSERT_EQ(d->sourceCount(), c.stays ? 1 : 0);

    switch (c.again) {
      case Again::ByServer:
        d->addSource(*namedUser(c.id, 5000));
        break;
      case Again::ByItself: {
        UserMeta itself(&peer->user());
        pool.addSource(d->hash(), &itself);
        break;
      }
      case Again::ByItselfFromElsewhere: {
        UserMeta moved(&peer->user());
        moved.clientId = 0x0700000A;
        pool.addSource(d->hash(), &moved);
        break;
      }
    }
    EXPECT_EQ(d->sourceCount(), 1);
    if (d->sourceCount() != 1) {
      peer.reset();
      continue;
    }
    s = d->getSources()->front().get();
    EXPECT_EQ(s->getStatus(), SourceStatus::Unasked);
    // Gone before the next row.
    d->lock();
    s->setState(std::make_unique<FSS_BadSource>(*s));
    d->unlock();
    pool.run(0);
    ASSERT_EQ(d->sourceCount(), 0);
    peer.reset();
  }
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

// The user gave our slot to another (0x57): the source waits in the user's queue on the request
// that got it that slot. When that wait runs out with no call, the source asks again over the
// connection it has and is served, however recent that request still is.
TEST_F(DownloadTest, ASourceWhoseQueueWaitRunsOutAsksAgainAndIsServed) {
  Ref<Download> d = start(kPart + 1000);
  peer = bench.greeted();
  FileSource* s = transferringFromAGreetedPeer(*d);
  ASSERT_NE(s, nullptr);
  queues.requestUpload(peer.get(), d->hash());
  peertest::sent(*peer);
  ASSERT_TRUE(d->outOfParts(peer.get()));
  ASSERT_EQ(s->getStatus(), SourceStatus::OnQueue);
  auto pass = [&](int ms) {
    clockMs += static_cast<uint32_t>(ms);
    pool.run(ms);
  };
  struct Step {
    const char* what;
    int ms;
    int status;
    std::vector<int> sent;
  };
  const Step steps[] = {
      {"waits the whole wait", FSS_OnQueue::kTimeoutMs, SourceStatus::OnQueue, {}},
      {"the wait ran out: asks again over its connection", 1, SourceStatus::OnQueue, {0x58, 0x54}},
      {"and waits on that request", 60000, SourceStatus::OnQueue, {}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    pass(step.ms);
    EXPECT_EQ(s->getStatus(), step.status);
    EXPECT_EQ(sentOpcodes(*peer), step.sent);
  }
  // The user calls it in turn: the transfer goes on.
  EXPECT_TRUE(d->offerConnection(peer.get()));
  EXPECT_EQ(s->getStatus(), SourceStatus::Transfering);
  EXPECT_EQ(requests(*peer).size(), 1u);
}

// The user gave our slot to another (0x57) and puts us back in its queue with this connection: it
// calls us over it at once when a slot is free, or tells our rank there and calls us later. The
// source keeps the connection until the call, so the call is not lost with a connection we closed.
TEST_F(DownloadTest, ASourceToldItsSlotWentToAnotherHearsItsTurnOnThatConnection) {
  struct Case {
    const char* name;
    std::vector<int> ranks;
  };
  const Case cases[] = {
      {"called at once", {}},
      {"told its rank, then called", {2}},
      {"told its rank twice, then called", {2, 1}},
  };
  uint8_t file = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ref<Download> d = start(kPart + 1000, file++);
    peer = bench.greeted();
    const int base = peer->getRefCount();
    FileSource* s = transferringFromAGreetedPeer(*d);
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(d->outOfParts(peer.get()));
    EXPECT_EQ(s->getStatus(), SourceStatus::OnQueue);
    EXPECT_EQ(peer->getRefCount(), base + 1);
    for (int rank : c.ranks) {
      d->queueRank(peer.get(), rank);
      EXPECT_EQ(s->getRank(), rank);
      EXPECT_EQ(peer->getRefCount(), base + 1);
    }
    peertest::sent(*peer);
    EXPECT_TRUE(d->offerConnection(peer.get()));
    EXPECT_EQ(s->getStatus(), SourceStatus::Transfering);
    EXPECT_EQ(requests(*peer).size(), 1u);
    d->cancel();
    pool.run(0);
    peer.reset();
  }
}

// At quit a source whose user granted it a slot, and which waits for the user's part map, lets go
// as any drop does: its queue entry is forgotten and the connection is offered on (message 23);
// no download takes it any more, so the user hears that we do not want the slot (0x56).
TEST_F(DownloadTest, AtQuitASourceWaitingForTheMapOfAGrantedSlotGivesTheSlotBack) {
  struct Offers : MessageHandler {
    explicit Offers(DLPool& p) : pool(p) {
      pool.queue().registerHandler(this, MessageCode::PeerAvailable);
    }
    ~Offers() override { pool.queue().registerHandler(nullptr, MessageCode::PeerAvailable); }
    void handleMessage(Message* msg) override {
      pool.offerConnection(takePayload<MessageCode::PeerAvailable>(msg));
    }
    DLPool& pool;
  } offers(pool);
  Ref<Download> d = start(500000);
  peer = bench.greeted();
  FileSource* s = downloadingWithSource(*d, *peer);
  ASSERT_NE(s, nullptr);
  queues.requestUpload(peer.get(), d->hash());
  d->lock();
  s->setState(std::make_unique<FSS_WaitForChunks>(*s, peer.get()));
  d->unlock();
  peertest::sent(*peer);
  pool.stopAll();
  drainQueue();
  EXPECT_EQ(peertest::sent(*peer), std::vector<std::string>{testsupport::wire::packet(0x56, "")});
  EXPECT_FALSE(queues.findRecent(&peer->user()));
}

// A user may grant a second slot over a connection that already carries one of our transfers
// (its queue still held us for another file, or the grant crossed our next request). When no
// other download wants it, it is let go quietly: a refusal (0x56) ends the upload running on
// that connection at the user's end, and the source would wait for ranges that never come.
TEST_F(DownloadTest, AGrantRepeatedOverAConnectionThatCarriesOurTransferIsNotRefused) {
  struct Case {
    const char* name;
    int status;
  };
  const Case cases[] = {
      {"transferring", SourceStatus::Transfering},
      {"waiting for the map of the first grant", SourceStatus::WaitForChunks},
  };
  // Each row its own connection: a source may hold a use of it until the pool goes.
  std::unique_ptr<Peer>* connections[] = {&peer, &other};
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    std::unique_ptr<Peer>& p = *connections[i];
    p = bench.greeted(i == 0 ? "bob" : "carol", static_cast<uint8_t>(0x42 + i),
                      static_cast<uint32_t>(0x0200000A + i));
    Ref<Download> d = start(2 * kPart, static_cast<uint8_t>(10 + i));
    FileSource* s = transferringFrom(*d, *p);
    ASSERT_NE(s, nullptr);
    if (c.status == SourceStatus::WaitForChunks) {
      d->lock();
      s->setState(std::make_unique<FSS_WaitForChunks>(*s, p.get()));
      d->unlock();
    }
    peertest::sent(*p);
    pool.offerConnection(PeerHandle::acquired(p.get()));
    EXPECT_EQ(sentOpcodes(*p), std::vector<int>{});
    EXPECT_EQ(s->getStatus(), c.status);
    // Once the transfer is over, a grant no download takes is refused as before.
    d->cancel();
    drainQueue();
    peertest::sent(*p);
    pool.offerConnection(PeerHandle::acquired(p.get()));
    EXPECT_EQ(sentOpcodes(*p), std::vector<int>{0x56});
  }
}

// Crossing greetings replace the registered connection a source of a two-part file holds and has
// asked over (part map, slot or ranges, and the part hashes): the connection opened by the lower
// user hash stays, at both ends. The one that gives way closes with those requests, or their
// answers, unread, so the source must ask again over the one that stays, after the greeting
// there: nothing ends its wait for a map, and without the part hashes the file cannot finish.
TEST_F(DownloadTest, ASourceMovedByCrossingGreetingsAsksAgainOverTheConnectionThatStays) {
  bench.list.addListener(&pool);
  using testsupport::wire::packet;
  // Each waiting state as its source enters it, with what it asked over the connection it holds.
  struct Case {
    const char* name;
    std::function<void(FileSource&, Peer*)> enter;
    int status;
    std::vector<int> asks;
  };
  auto askMap = [](FileSource& s, Peer* p) {
    p->sendFileStatusRequest(s.download().hash(), 2 * kPart);
  };
  const Case cases[] = {
      {"waiting for the map before asking for a slot",
       [&](FileSource& s, Peer* p) {
         askMap(s, p);
         s.setState(std::make_unique<FSS_WaitForChunksBQ>(s, p));
       },
       SourceStatus::WaitForChunksBQ,
       {0x4F, 0x51}},
      {"waiting for the map of a granted slot",
       [&](FileSource& s, Peer* p) {
         askMap(s, p);
         s.setState(std::make_unique<FSS_WaitForChunks>(s, p));
       },
       SourceStatus::WaitForChunks,
       {0x4F, 0x51}},
      {"waiting in the user's queue",
       [&](FileSource& s, Peer* p) {
         queues.requestUpload(p, s.download().hash());
         s.setState(std::make_unique<FSS_OnQueue>(s, p));
       },
       SourceStatus::OnQueue,
       {0x54}},
      {"transferring",
       [&](FileSource& s, Peer* p) {
         BitField all(2);
         all.setAll(true);
         s.setPartMap(&all);
         s.setState(std::make_unique<FSS_Transfering>(s, p));
       },
       SourceStatus::Transfering,
       {0x47, 0x51}},
  };
  const uint32_t id = 0x0500000A;
  const uint16_t port = 6100;
  uint8_t file = 0x20;
  for (bool ourDialStays : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (ourDialStays ? ", our dial stays" : ", theirs stays"));
      // Above or below our own hash (which is random), whatever it is.
      std::string hash(16, ourDialStays ? '\xFF' : '\x00');
      hash[15] = static_cast<char>(++file);
      std::string record = testsupport::wire::userRecord(hash, id, port, "bob");
      const std::string hello = packet(
          0x01, testsupport::wire::hello(record, peertest::kServerIp, peertest::kServerPort));
      const std::string answer = packet(
          0x4C, testsupport::wire::helloAnswer(record, peertest::kServerIp, peertest::kServerPort));
      Ref<Download> d = start(kPart + 1000, file);
      ASSERT_TRUE(d);
      // The connection the source holds, and the one that replaces it: the user's own and our
      // dial, in the order that makes the second one stay.
      auto held = std::make_unique<Peer>(bench.list, id, port);
      ASSERT_TRUE(peertest::feed(*held, ourDialStays ? hello : answer));
      peertest::sent(*held);
      FileSource* s = downloadingWithSource(*d, *held);
      ASSERT_NE(s, nullptr);
      d->lock();
      c.enter(*s, held.get());
      d->unlock();
      d->tick(1);
      ASSERT_EQ(sentOpcodes(*held), c.asks);

      auto stays = std::make_unique<Peer>(bench.list, id, port);
      ASSERT_TRUE(peertest::feed(*stays, ourDialStays ? answer : hello));
      ASSERT_TRUE(held->isClosing());
      ASSERT_EQ(s->state().heldPeer(), stays.get());
      d->tick(1);
      std::vector<int> expected = c.asks;
      if (!ourDialStays) expected.insert(expected.begin(), 0x4C);
      EXPECT_EQ(sentOpcodes(*stays), expected);
      // The map that answers over the connection that stays moves the source on.
      if (c.asks[0] == 0x4F) {
        BitField all(2);
        all.setAll(true);
        d->partMapReceived(stays.get(), all);
        EXPECT_NE(s->getStatus(), c.status);
      }
      d->cancel();
    }
  }
}

// An attempt to reach the source's user that ends without a connection: the connect failed
// (refused, or no ephemeral port left), or the dial ended before its greeting (told after the
// registry's grace). Two clients that dial each other at once can both end so, and the server
// names the user again only many minutes later: the source dials again itself a few seconds
// later, past the hold that keeps a server from naming a target again and again, yet within the
// two dials a minute of an address that never answered; it gives the user up after the third such
// attempt in a row. A greeting from the user starts the count anew. Failures go the registry's
// way (a dial of the user failing), which the dial guard hears; the guard's clock is the
// registry's slice.
TEST_F(DownloadTest, ASourceWhoseAttemptEndsWithoutAConnectionDialsAgainSoon) {
  bench.list.addListener(&pool);
  Ref<Download> d = start(kPart + 1000);
  ASSERT_TRUE(d);
  pool.run(0);
  UserMeta user;
  user.clientId = 0x0300000A;
  user.port = 5002;
  auto pass = [&](int ms) {
    bench.list.run(ms);
    pool.run(ms);
  };
  // Our dial to the user fails after reaching it (refused), as the socket pool tells it.
  auto refused = [&] {
    Peer dial(bench.list, user.clientId, user.port);
    bench.list.dialFailed(&dial, user.clientId, user.port);
  };
  d->addSource(user);
  ASSERT_EQ(d->sourceCount(), 1);
  FileSource* s = d->getSources()->front().get();
  auto status = [&] { return d->sourceCount() == 1 ? s->getStatus() : -1; };
  // A failure is told, or a pass is given the elapsed figure; then the source's status is read.
  struct Step {
    const char* what;
    bool failed;
    int ms;
    int status;
  };
  const Step steps[] = {
      {"first dial", false, 500, SourceStatus::WaitForConnection},
      {"it was refused", true, 0, SourceStatus::Unasked},
      {"waits", false, 4999, SourceStatus::Unasked},
      {"dials again, though a server naming it would be held back", false, 1,
       SourceStatus::WaitForConnection},
      {"that failed too", true, 0, SourceStatus::Unasked},
      {"the address had its two dials at 500 ms and 5,500 ms", false, 5000, SourceStatus::Unasked},
      {"at 60,499 ms", false, 49999, SourceStatus::Unasked},
      {"at 60,500 ms it dials a third time", false, 1, SourceStatus::WaitForConnection},
      {"the third failure gives the user up", true, 0, SourceStatus::BadSource},
      {"and the source goes", false, 0, -1},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.failed) {
      refused();
    } else {
      pass(step.ms);
    }
    EXPECT_EQ(status(), step.status);
  }

  // Two failures, then the user is reached, whichever way: only data from it makes the next
  // failure the first of a new count; a greeting alone does not (a user that greets and closes at
  // once is given up like one that never answers). Each row's user is at an address of its own.
  uint32_t nextId = 0x0400000A;
  auto greet = [&] { peer = bench.greeted("carol", 0x43, user.clientId, user.port); };
  struct Reach {
    const char* name;
    std::function<void()> reach;
    // The status once reached, then the wait for the next dial, and the status after its failure.
    int reached;
    int waitMs;
    int after;
  };
  const Reach reaches[] = {
      {"our dial was refused (the user cannot listen) and its own connection greets: taken at once",
       [&] { greet(); }, SourceStatus::WaitForChunksBQ, 5000, SourceStatus::BadSource},
      {"the third dial, a minute after the first, completes",
       [&] {
         pass(55000);
         greet();
       },
       SourceStatus::WaitForChunksBQ, 5000, SourceStatus::BadSource},
      {"the user's own connection brings data, then closes",
       [&] {
         greet();
         BitField all(2);
         all.setAll(true);
         d->partMapReceived(peer.get(), all);
         EXPECT_TRUE(d->offerConnection(peer.get()));
         auto asked = requests(*peer);
         ASSERT_FALSE(asked.empty());
         const uint32_t from = asked.back()[0].first;
         std::string bytes(10240, '\x5A');
         d->blockReceived(from, from + 10240, reinterpret_cast<const uint8_t*>(bytes.data()),
                          peer.get());
         peer.reset();
       },
       SourceStatus::Unasked, 5000, SourceStatus::Unasked},
      {"no greeting: a state set by hand",
       [&] {
         d->lock();
         s->setState(std::make_unique<FSS_OnQueue>(*s, nullptr));
         d->unlock();
       },
       // The address never answered: its third dial waits for the minute.
       SourceStatus::OnQueue, 55000, SourceStatus::BadSource},
  };
  for (const Reach& r : reaches) {
    SCOPED_TRACE(r.name);
    user.clientId = nextId;
    nextId += 0x01000000;
    d->addSource(user);
    ASSERT_EQ(d->sourceCount(), 1);
    s = d->getSources()->front().get();
    for (int i = 0; i < 2; ++i) {
      pass(5000);
      ASSERT_EQ(status(), SourceStatus::WaitForConnection);
      refused();
    }
    r.reach();
    ASSERT_EQ(status(), r.reached);
    d->lock();
    s->setState(std::make_unique<FSS_Unasked>(*s, SourceStatus::Unasked, true));
    d->unlock();
    peer.reset();
    pass(r.waitMs);
    ASSERT_EQ(status(), SourceStatus::WaitForConnection);
    refused();
    EXPECT_EQ(status(), r.after);
    // Gone before the next row.
    d->lock();
    s->setState(std::make_unique<FSS_BadSource>(*s));
    d->unlock();
    pool.run(0);
    ASSERT_EQ(d->sourceCount(), 0);
  }
}

// Dials at one address are shared between downloads: another download's sources at dead ports of
// an honest user's address (refused, or taken and closed without a greeting), named 2 s before the
// user is named for its own download, do not keep the user from the address's next free dial.
// Failures go the registry's way, which the dial guard hears.
TEST_F(DownloadTest, AUserGetsItsAddressNextDialWhateverAnotherDownloadsSourcesThereDo) {
  bench.list.addListener(&pool);
  struct Case {
    const char* name;
    int deadPorts;
    bool closedAfterAccept;
  };
  const Case cases[] = {
      {"10 ports that refuse", 10, false},
      {"10 ports that take the dial and close", 10, true},
      {"100 ports that refuse", 100, false},
      {"100 ports that take the dial and close", 100, true},
  };
  uint8_t file = 40;
  uint32_t address = 0x0500000A;  // 10.0.0.5, then one of its own for each row
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    address += 0x01000000;
    Ref<Download> other = start(kPart + 1000, ++file);
    Ref<Download> own = start(kPart + 1000, ++file);
    ASSERT_TRUE(other && own);
    pool.run(500);
    UserMeta user;
    user.clientId = address;
    for (int n = 0; n < c.deadPorts; ++n) {
      user.port = static_cast<uint16_t>(7000 + n);
      other->addSource(user);
    }
    // The dials under way at the dead ports, by port: each fails once.
    std::vector<uint16_t> ended;
    int deadDials = 0;
    auto failDials = [&] {
      std::vector<std::unique_ptr<FileSource>>* sources = other->getSources();
      if (sources == nullptr) return;
      std::vector<uint16_t> dialled;
      for (const auto& s : *sources)
        if (s->getStatus() == SourceStatus::WaitForConnection) dialled.push_back(s->user().port);
      for (uint16_t port : dialled) {
        if (std::find(ended.begin(), ended.end(), port) != ended.end()) continue;
        ++deadDials;
        Peer dial(bench.list, address, port);
        if (c.closedAfterAccept) {
          ended.push_back(port);
          bench.list.dialEnded(&dial, address, port);
        } else {
          bench.list.dialFailed(&dial, address, port);
        }
      }
      // A source told of its failure dials again later: its next dial is a new one.
      ended.erase(std::remove_if(ended.begin(), ended.end(),
                                 [&](uint16_t port) {
                                   return std::find(dialled.begin(), dialled.end(), port) ==
                                          dialled.end();
                                 }),
                  ended.end());
    };
    auto pass = [&](int ms) {
      bench.list.run(ms);
      pool.run(ms);
      failDials();
    };
    for (int ms = 0; ms < 2000; ms += 100) pass(100);
    user.port = 6000;
    own->addSource(user);
    ASSERT_EQ(own->sourceCount(), 1);
    FileSource* honest = own->getSources()->front().get();
    int waitedMs = 0;
    while (waitedMs < 420000 && honest->getStatus() != SourceStatus::WaitForConnection) {
      pass(100);
      waitedMs += 100;
    }
    std::printf("%s: the honest user %s after %d ms; %d dials at the dead ports\n", c.name,
                honest->getStatus() == SourceStatus::WaitForConnection ? "dialled" : "not dialled",
                waitedMs, deadDials);
    EXPECT_EQ(honest->getStatus(), SourceStatus::WaitForConnection);
    EXPECT_LE(waitedMs, 60000);
    other->cancel();
    own->cancel();
    drainQueue();
    pool.run(0);
  }
}

// The pool's one start per 500 ms goes to a source that can start: a source the dial guard holds
// back lets the other sources of its download and the sources of other downloads start.
TEST_F(DownloadTest, ASourceHeldBackByTheDialGuardLeavesTheStartToOthers) {
  Ref<Download> first = start(kPart + 1000, 60);
  Ref<Download> second = start(kPart + 1000, 61);
  ASSERT_TRUE(first && second);
  pool.run(500);
  const uint32_t busy = 0x0700000A, free = 0x0800000A, elsewhere = 0x0900000A;
  // The busy address had its two dials of the minute.
  for (uint16_t port : {1, 2})
    ASSERT_EQ(bench.list.dialGuard().ask(busy, port, DialGuard::Asker::Callback).verdict,
              DialGuard::Verdict::Go);
  UserMeta user;
  user.clientId = busy;
  user.port = 5000;
  first->addSource(user);
  user.clientId = free;
  first->addSource(user);
  user.clientId = elsewhere;
  second->addSource(user);
  // The held source first in its download's list, whatever the shuffle made of it.
  std::vector<std::unique_ptr<FileSource>>* sources = first->getSources();
  ASSERT_EQ(sources->size(), 2u);
  if (sources->front()->user().clientId != busy) std::swap(sources->front(), sources->back());
  auto statusOf = [](Download& d, uint32_t id) {
    for (const auto& s : *d.getSources())
      if (s->user().clientId == id) return s->getStatus();
    return -1;
  };
  struct Step {
    int ms;
    int held, sameDownload, otherDownload;
  };
  const Step steps[] = {
      {500, SourceStatus::Unasked, SourceStatus::WaitForConnection, SourceStatus::Unasked},
      {499, SourceStatus::Unasked, SourceStatus::WaitForConnection, SourceStatus::Unasked},
      {1, SourceStatus::Unasked, SourceStatus::WaitForConnection, SourceStatus::WaitForConnection},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.ms);
    bench.list.run(step.ms);
    pool.run(step.ms);
    EXPECT_EQ(statusOf(*first, busy), step.held);
    EXPECT_EQ(statusOf(*first, free), step.sameDownload);
    EXPECT_EQ(statusOf(*second, elsewhere), step.otherDownload);
  }
}

// A source whose connection closes while it needs it (transferring, or waiting for the part map
// before or after a granted slot) dials the user again a few seconds later, as after a failed
// dial: the user may be back at once (a restart), and a server names it again only many minutes
// later. The slot granted on that connection went with it, so the source dials rather than waits
// for it. A connection that brought data starts the count of attempts anew; one that brought none
// is an attempt without data, so a user that greets and closes at once, again and again, is given
// up at the third. The user's own connection is taken at once while the source waits to dial, and
// a source waiting in the user's queue keeps its place. Closes and greetings go the registry's
// way (the connection is destroyed, a hello is read), which the dial guard hears.
TEST_F(DownloadTest, ASourceWhoseConnectionClosesDialsTheUserAgainSoon) {
  bench.list.addListener(&pool);
  auto pass = [&](int ms) {
    bench.list.run(ms);
    pool.run(ms);
  };
  enum Op { Pass, Greet, Map, Slot, Block, GrantedMapWait, Close };
  struct Step {
    Op op;
    int ms;
    int status;
  };
  const int Gone = -1, Unasked = SourceStatus::Unasked, Dialling = SourceStatus::WaitForConnection,
            MapWait = SourceStatus::WaitForChunksBQ, OnQueue = SourceStatus::OnQueue,
            Transfering = SourceStatus::Transfering, Bad = SourceStatus::BadSource;
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"transferring, after data",
       {{Pass, 500, Dialling},
        {Greet, 0, MapWait},
        {Slot, 0, Transfering},
        {Block, 0, Transfering},
        {Close, 0, Unasked},
        {Pass, 4999, Unasked},
        {Pass, 1, Dialling}}},
      {"transferring, before any data",
       {{Pass, 500, Dialling},
        {Greet, 0, MapWait},
        {Slot, 0, Transfering},
        {Close, 0, Unasked},
        {Pass, 4999, Unasked},
        {Pass, 1, Dialling}}},
      {"waiting for the map before asking for a slot",
       {{Pass, 500, Dialling}, {Greet, 0, MapWait}, {Close, 0, Unasked}, {Pass, 5000, Dialling}}},
      {"waiting for the map of a granted slot",
       {{Pass, 500, Dialling},
        {Greet, 0, MapWait},
        {Map, 0, OnQueue},
        {GrantedMapWait, 0, SourceStatus::WaitForChunks},
        {Close, 0, Unasked},
        {Pass, 5000, Dialling}}},
      {"waiting in the user's queue keeps its place",
       {{Pass, 500, Dialling},
        {Greet, 0, MapWait},
        {Map, 0, OnQueue},
        {Close, 0, OnQueue},
        {Pass, 5000, OnQueue}}},
      {"greets and closes at once, again and again",
       {{Pass, 500, Dialling},
        {Greet, 0, MapWait},
        {Close, 0, Unasked},
        {Pass, 5000, Dialling},
        {Greet, 0, MapWait},
        {Close, 0, Unasked},
        {Pass, 5000, Dialling},
        {Greet, 0, MapWait},
        {Close, 0, Bad},
        {Pass, 0, Gone}}},
      // With the user's map known, a reached user is asked for a slot at once.
      {"data starts the count anew",
       {{Pass, 500, Dialling},   {Greet, 0, MapWait},    {Close, 0, Unasked},
        {Pass, 5000, Dialling},  {Greet, 0, MapWait},    {Slot, 0, Transfering},
        {Block, 0, Transfering}, {Close, 0, Unasked},    {Pass, 5000, Dialling},
        {Greet, 0, OnQueue},     {Slot, 0, Transfering}, {Close, 0, Unasked},
        {Pass, 5000, Dialling},  {Greet, 0, OnQueue},    {Slot, 0, Transfering},
        {Close, 0, Unasked},     {Pass, 5000, Dialling}, {Greet, 0, OnQueue},
        {Slot, 0, Transfering},  {Close, 0, Bad}}},
      {"the user's own connection greets while the source waits to dial",
       {{Pass, 500, Dialling},
        {Greet, 0, MapWait},
        {Slot, 0, Transfering},
        {Block, 0, Transfering},
        {Close, 0, Unasked},
        {Greet, 0, OnQueue},
        {Slot, 0, Transfering}}},
  };
  uint32_t id = 0x0300000A;
  uint8_t file = 0x40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row a user at an address of its own, and a download of its own.
    id += 0x01000000;
    Ref<Download> d = start(kPart + 1000, ++file);
    ASSERT_TRUE(d);
    pass(DLPool::kStartPaceMs);
    ASSERT_EQ(d->getStatus(), DownloadStatus::Looking);
    d->addSource(*namedUser(id, 5002));
    ASSERT_EQ(d->sourceCount(), 1);
    FileSource* s = d->getSources()->front().get();
    auto status = [&] { return d->sourceCount() == 1 ? s->getStatus() : Gone; };
    int n = 0;
    for (const Step& step : c.steps) {
      SCOPED_TRACE(++n);
      switch (step.op) {
        case Pass:
          pass(step.ms);
          break;
        case Greet:
          peer = bench.greeted("carol", static_cast<uint8_t>(id >> 24), id, 5002);
          break;
        case Map: {
          BitField all(2);
          all.setAll(true);
          d->partMapReceived(peer.get(), all);
          break;
        }
        case Slot: {
          BitField all(2);
          all.setAll(true);
          d->partMapReceived(peer.get(), all);
          d->offerConnection(peer.get());
          break;
        }
        case Block: {
          auto asked = requests(*peer);
          ASSERT_FALSE(asked.empty());
          const uint32_t from = asked.back()[0].first;
          std::string bytes(10240, '\x5A');
          d->blockReceived(from, from + 10240, reinterpret_cast<const uint8_t*>(bytes.data()),
                           peer.get());
          break;
        }
        case GrantedMapWait:
          d->lock();
          s->setState(std::make_unique<FSS_WaitForChunks>(*s, peer.get()));
          d->unlock();
          break;
        case Close:
          peer.reset();
          break;
      }
      EXPECT_EQ(status(), step.status);
      if (status() != step.status) break;
    }
    d->cancel();
    drainQueue();
    peer.reset();
  }
}

// A user that cannot listen is reached by a call-back through its server. When its connection
// closes, the source asks the server again only after the wait a dialled user gets, however often
// the user delivers a block and closes, and gives it up at the third close in a row without data.
TEST_F(DownloadTest, ASourceReachedByCallBackAsksTheServerAgainOnlyAfterTheRetryWait) {
  bench.attach(nullptr, nullptr, &serverSide);
  bench.options.setOwnID(0x0900000A);
  bench.list.addListener(&pool);
  auto pass = [&](int ms) {
    bench.list.run(ms);
    pool.run(ms);
  };
  const uint32_t lowId = 0x00001234;
  struct Case {
    const char* name;
    bool block;
  };
  const Case cases[] = {{"a block before each close", true}, {"no data before each close", false}};
  uint8_t file = 0x60;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serverSide.callbacks = 0;
    Ref<Download> d = start(kPart + 1000, ++file);
    ASSERT_TRUE(d);
    pass(DLPool::kStartPaceMs);
    d->addSource(*namedUser(lowId + file, 5002, peertest::kServerIp, peertest::kServerPort));
    FileSource* s = d->getSources()->front().get();
    pass(500);
    ASSERT_EQ(serverSide.callbacks, 1);
    for (int round = 1; round <= 4; ++round) {
      SCOPED_TRACE(round);
      peer = bench.greeted("dave", file, lowId + file, 5002);
      BitField all(2);
      all.setAll(true);
      d->partMapReceived(peer.get(), all);
      d->offerConnection(peer.get());
      ASSERT_EQ(s->getStatus(), SourceStatus::Transfering);
      if (c.block) {
        auto asked = requests(*peer);
        ASSERT_FALSE(asked.empty());
        const uint32_t from = asked.back()[0].first;
        std::string bytes(10240, '\x5A');
        d->blockReceived(from, from + 10240, reinterpret_cast<const uint8_t*>(bytes.data()),
                         peer.get());
      }
      peer.reset();
      if (!c.block && round == 3) {
        EXPECT_EQ(d->sourceCount() == 1 ? s->getStatus() : -1, SourceStatus::BadSource);
        pass(5000);
        EXPECT_EQ(serverSide.callbacks, 3);
        break;
      }
      pass(4999);
      EXPECT_EQ(serverSide.callbacks, round);
      pass(1);
      pass(1);
      EXPECT_EQ(serverSide.callbacks, round + 1);
      EXPECT_EQ(s->getStatus(), SourceStatus::WaitForConnection);
    }
    d->cancel();
    drainQueue();
    peer.reset();
  }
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

// A part map that never comes (its answer lost) must not hold a source for good: after the wait a
// connection is given, the map is asked for once more; after a second such wait the source is
// given up as if its connection had closed.
TEST_F(DownloadTest, ASourceWhoseMapNeverComesAsksOnceMoreThenGivesUp) {
  struct Case {
    const char* name;
    std::function<std::unique_ptr<FileSourceState>(FileSource&, Peer*)> state;
    int status;
  };
  const Case cases[] = {
      {"before asking for a slot",
       [](FileSource& s, Peer* p) { return std::make_unique<FSS_WaitForChunksBQ>(s, p); },
       SourceStatus::WaitForChunksBQ},
      {"for a granted slot",
       [](FileSource& s, Peer* p) { return std::make_unique<FSS_WaitForChunks>(s, p); },
       SourceStatus::WaitForChunks},
  };
  auto mapRequests = [](Peer& p) { return std::ranges::count(sentOpcodes(p), 0x4F); };
  uint8_t file = 0x30;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ref<Download> d = start(kPart + 1000, ++file);
    ASSERT_TRUE(d);
    std::unique_ptr<Peer> held = bench.greeted();
    FileSource* s = downloadingWithSource(*d, *held);
    ASSERT_NE(s, nullptr);
    s->setState(c.state(*s, held.get()));
    peertest::sent(*held);
    const int wait = FSS_WaitForConnection::kTimeoutMs;
    struct Step {
      int ms;
      int asked;
      int status;
    };
    const Step steps[] = {{wait, 0, c.status},
                          {1, 1, c.status},
                          {wait, 0, c.status},
                          {1, 0, SourceStatus::BadSource}};
    for (const Step& step : steps) {
      s->tick(step.ms);
      EXPECT_EQ(mapRequests(*held), step.asked);
      EXPECT_EQ(s->getStatus(), step.status);
    }
    d->cancel();
  }
}

TEST_F(DownloadTest, APartThatFailsItsCheckIsAskedForAgainAtOnce) {
  // Two parts with a known hash set: the first part's data is checked as it completes.
  const int64_t size = kPart + 1000;
  Ref<Download> d = start(size);
  peer = bench.greeted();
  FileSource* s = transferringFromAGreetedPeer(*d);
  ASSERT_NE(s, nullptr);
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

// Data blocks are written only when they come from a transferring source of the download, and
// only inside the ranges that source was asked for; everything else is dropped unwritten.
// Blocks are held back and written together when their range is in, or before anything else the
// download does (a tick, a pause): only then are they missing no more and counted received, and
// the source asks for its next range when the first is on disk, as it did block by block.
TEST_F(DownloadTest, HeldBlocksAreWrittenWhenTheirRangeIsInAndBeforeAnyOtherOperation) {
  const int64_t size = kPart + 1000;
  Ref<Download> d = start(size);
  peer = bench.greeted();
  ASSERT_NE(transferringFromAGreetedPeer(*d), nullptr);
  auto asked = requests(*peer);
  ASSERT_EQ(asked.size(), 1u);
  const auto range = asked[0][0];
  const auto next = asked[0][1];
  PartialFile* file = d->partialFile();
  ASSERT_NE(file, nullptr);
  constexpr uint32_t kSmall = 10240;
  auto bytesAt = [](uint32_t a, uint32_t b) {
    std::string out;
    for (uint32_t i = a; i < b; ++i) out.push_back(static_cast<char>(i * 7 + 3));
    return out;
  };
  auto push = [&](uint32_t a, uint32_t b) {
    std::string bytes = bytesAt(a, b);
    i4_ram_file_class data(bytes.data(), static_cast<uint32_t>(bytes.size()), 0);
    pool.blockReceived(d->hash(), a, b, &data, peer.get());
  };
  auto received = [&](int64_t a, int64_t b) {
    for (const GapCounter& c : d->progress().counters())
      if (c.start < b && c.end > a && c.count != GapCounterList::kReceived) return false;
    return !file->overlaps(a, b);
  };
  uint32_t at = range.first;
  for (; at + kSmall < range.second; at += kSmall) push(at, at + kSmall);
  EXPECT_TRUE(file->overlaps(range.first, at));
  EXPECT_TRUE(requests(*peer).empty());
  push(at, range.second);
  EXPECT_TRUE(received(range.first, range.second));
  EXPECT_EQ(requests(*peer).size(), 1u);

  // Part of the next range, then a tick: written and counted.
  push(next.first, next.first + kSmall);
  EXPECT_FALSE(received(next.first, next.first + kSmall));
  d->tick(0);
  EXPECT_TRUE(received(next.first, next.first + kSmall));
  // And before a pause, whose record then holds them.
  push(next.first + kSmall, next.first + 2 * kSmall);
  d->pause();
  EXPECT_TRUE(received(next.first, next.first + 2 * kSmall));
  std::string onDisk;
  ASSERT_TRUE(testsupport::readFile(file->getDataPath(), &onDisk));
  for (auto [a, b] : {std::make_pair(range.first, range.second),
                      std::make_pair(next.first, next.first + 2 * kSmall)})
    EXPECT_TRUE(onDisk.compare(a, b - a, bytesAt(a, b)) == 0) << a;
}

TEST_F(DownloadTest, DataIsTakenOnlyFromATransferringSourceInsideItsRequestedRanges) {
  const int64_t size = kPart + 1000;
  Ref<Download> d = start(size);
  peer = bench.greeted();
  std::unique_ptr<Peer> stranger = bench.greeted("eve", 0x66, 0x0300000A, 6000);
  FileSource* s = transferringFromAGreetedPeer(*d);
  ASSERT_NE(s, nullptr);
  auto asked = requests(*peer);
  ASSERT_EQ(asked.size(), 1u);
  // The ranges are picked from the parts in a random order: the lowest starts the first part.
  uint32_t first = asked[0][0].first;
  for (auto r : asked[0]) first = std::min(first, r.first);
  // The end of the last range asked for in the first part, where no other range starts.
  uint32_t edge = 0;
  for (auto r : asked[0]) {
    if (r.second < kPart) edge = std::max(edge, r.second);
  }
  for (auto r : asked[0]) {
    if (r.second != edge) {
      ASSERT_TRUE(r.second <= edge - 500 || r.first >= edge + 3000);
    }
  }
  PartialFile* file = d->partialFile();
  ASSERT_NE(file, nullptr);
  auto push = [&](Peer& from, uint32_t a, uint32_t b) {
    std::string bytes(b - a, '\x5A');
    i4_ram_file_class data(bytes.data(), static_cast<uint32_t>(bytes.size()), 0);
    pool.blockReceived(d->hash(), a, b, &data, &from);
  };
  // Bytes the file holds back count once they are written, which any other operation does first.
  auto written = [&](int64_t a, int64_t b) {
    d->lock();
    d->writeGathered();
    d->unlock();
    return !file->overlaps(a, b);
  };
  struct Case {
    const char* name;
    Peer* from;
    uint32_t start, end;
    // [keptStart, keptEnd) is written; the rest of the block is not.
    uint32_t keptStart, keptEnd;
  };
  const Case cases[] = {
      {"a stranger, inside a requested range", stranger.get(), first, first + 1000, 0, 0},
      {"the source, outside its ranges", peer.get(), edge + 1000, edge + 3000, 0, 0},
      {"the source, across the end of a range", peer.get(), edge - 500, edge + 500, edge - 500,
       edge},
      {"the source, inside a range", peer.get(), first + 1000, first + 2000, first + 1000,
       first + 2000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    push(*c.from, c.start, c.end);
    if (c.keptEnd == 0) {
      EXPECT_FALSE(written(c.start, c.end));
      continue;
    }
    EXPECT_TRUE(written(c.keptStart, c.keptEnd));
    if (c.keptEnd < c.end) {
      EXPECT_FALSE(written(c.keptEnd, c.end));
    }
  }
  // A source that no longer transfers is a stranger too.
  d->lock();
  s->setState(std::make_unique<FSS_OnQueue>(*s, peer.get()));
  d->unlock();
  push(*peer, first + 3000, first + 4000);
  EXPECT_FALSE(written(first + 3000, first + 4000));

  // The whole of a one-part download pushed by a stranger leaves it downloading, not corrupted.
  Ref<Download> small = start(5000, 2);
  pool.run(0);
  std::string garbage(5000, '\x5A');
  i4_ram_file_class data(garbage.data(), 5000, 0);
  pool.blockReceived(small->hash(), 0, 5000, &data, stranger.get());
  drainQueue();
  EXPECT_EQ(small->getStatus(), DownloadStatus::Looking);
  EXPECT_TRUE(small->partialFile()->overlaps(0, 5000));
}

// A source that sends the last block of each range first: the source moves on at that block,
// and the rest of the range, which it will not be asked for again, goes back to the free set for
// other sources. A source that keeps doing it is dropped instead of being asked again and again.
TEST_F(DownloadTest, ARangeGivenUpAtItsLastBlockIsFreeAgainAndASourceThatKeepsDoingItIsDropped) {
  Ref<Download> d = start(kPart + 500000);
  peer = bench.greeted();
  FileSource* s = transferringFromAGreetedPeer(*d);
  ASSERT_NE(s, nullptr);
  auto push = [&](uint32_t a, uint32_t b) {
    std::string bytes(b - a, '\x5A');
    i4_ram_file_class data(bytes.data(), static_cast<uint32_t>(bytes.size()), 0);
    pool.blockReceived(d->hash(), a, b, &data, peer.get());
  };
  std::pair<uint32_t, uint32_t> current = requests(*peer).at(0)[0];
  int rounds = 0;
  for (; rounds < 20 && s->getStatus() == SourceStatus::Transfering; ++rounds) {
    SCOPED_TRACE(rounds);
    const uint32_t last = std::max(current.first, current.second - 10240);
    push(last, current.second);
    ASSERT_GT(last, current.first);
    int64_t freeStart = 0, freeEnd = 0;
    EXPECT_TRUE(d->progress().findFreeRange(current.first, last, freeStart, freeEnd));
    EXPECT_EQ(freeStart, current.first);
    auto asked = requests(*peer);
    if (asked.empty()) break;
    current = asked.back()[0];
  }
  EXPECT_NE(s->getStatus(), SourceStatus::Transfering) << "still asked after " << rounds;
  EXPECT_LE(rounds, 5);
}

// Part hashes that do not combine to the file hash: the source is dropped, the user told once,
// and the set is asked of another source at once.
TEST_F(DownloadTest, AnInvalidHashSetDropsItsSourceAndAsksAnother) {
  testsupport::CaptureUI ui;
  Ref<Download> d = start(kPart + 1000);
  peer = bench.greeted("bob", 0x42, 0x0200000A, 5000);
  other = bench.greeted("carol", 0x43, 0x0300000A, 5001);
  FileSource* bad = transferringFromAGreetedPeer(*d);
  ASSERT_NE(bad, nullptr);
  d->addSource(other->user());
  FileSource* good = nullptr;
  for (auto& s : *d->getSources())
    if (s.get() != bad) good = s.get();
  ASSERT_NE(good, nullptr);
  d->lock();
  good->setState(std::make_unique<FSS_WaitForChunksBQ>(*good, other.get()));
  d->unlock();
  // The first request went to the transferring source.
  d->tick(1);
  peertest::sent(*other);
  ui.takeLines();

  const std::string wrong = testsupport::wire::u16(2) + std::string(16, 'a') + std::string(16, 'b');
  for (int i = 0; i < 2; ++i) {
    std::string bytes = wrong;
    i4_ram_file_class set(bytes.data(), static_cast<uint32_t>(bytes.size()), 0);
    d->hashSetReceived(&set, peer.get());
  }
  EXPECT_EQ(bad->getStatus(), SourceStatus::BadSource);
  auto lines = ui.takeLines();
  ASSERT_EQ(lines.size(), 1u) << ui.out;
  EXPECT_EQ(lines[0], "Invalid hash set from bob for f.bin: source dropped.");
  EXPECT_FALSE(d->partialFile()->isHashSetKnown());

  d->tick(1);
  EXPECT_GE(std::ranges::count(sentOpcodes(*other), 0x51), 1);
  // The dropped user is not taken back as a source, not even after a pause.
  EXPECT_EQ(d->sourceCount(), 1);
  d->addSource(peer->user());
  EXPECT_EQ(d->sourceCount(), 1);
  d->pause();
  d->resume();
  pool.run(DLPool::kStartPaceMs);
  ASSERT_EQ(d->getStatus(), DownloadStatus::Looking);
  d->addSource(peer->user());
  EXPECT_EQ(d->sourceCount(), 1);
}

// After a pause the download goes on with the users it knew, and asks the server at once.
TEST_F(DownloadTest, AResumedDownloadKeepsItsSourcesAndAsksTheServerAtOnce) {
  Ref<Download> d = start(500000);
  peer = bench.greeted("bob", 0x42, 0x0200000A, 5000);
  other = bench.greeted("carol", 0x43, 0x0300000A, 5001);
  ASSERT_NE(transferringFromAGreetedPeer(*d), nullptr);
  d->addSource(other->user());
  EXPECT_EQ(d->sourceCount(), 2);
  for (const char* stop : {"pause", "disk full"}) {
    SCOPED_TRACE(stop);
    serverSide.log.clear();
    if (std::string(stop) == "pause") {
      d->pause();
      d->resume();
    } else {
      d->diskFull();
      EXPECT_EQ(d->diskSpaceAvailable() > 0, true);
    }
    EXPECT_EQ(d->getStatus(), DownloadStatus::Queued);
    pool.run(DLPool::kStartPaceMs);
    ASSERT_EQ(d->getStatus(), DownloadStatus::Looking);
    EXPECT_EQ(d->sourceCount(), 2);
    d->lock();
    for (auto& s : *d->getSources()) EXPECT_EQ(s->getStatus(), SourceStatus::Unasked);
    d->unlock();
    EXPECT_EQ(serverSide.log, (std::vector<std::string>{"resumed", "due"}));
  }
}

// Files of this process may not grow beyond a size while it lives, as on a full disk: writes past
// it fail (SIGXFSZ ignored meanwhile).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &old_);
    handler_ = signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {bytes, old_.rlim_max};
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() { lift(); }
  void lift() {
    if (lifted_) return;
    lifted_ = true;
    setrlimit(RLIMIT_FSIZE, &old_);
    signal(SIGXFSZ, handler_);
  }

 private:
  struct rlimit old_;
  sighandler_t handler_;
  bool lifted_ = false;
};

// A disk that fills: the download says so once, in words, and is held; what it still needs counts
// its missing bytes (not the sparse data file's length); once there is room again it goes on by
// itself and completes.
TEST_F(DownloadTest, AFullDiskHoldsTheDownloadUntilThereIsRoomAgain) {
  testsupport::CaptureUI ui;
  EndCounter ends(core.messages);
  mkdir((dir.path() + "/in").c_str(), 0700);
  const int64_t size = 500000;
  const std::string data = testsupport::testBytes(size, 9);
  const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
  FileMeta record;
  record.setFileName("f.bin");
  int32_t size32 = static_cast<int32_t>(size);
  record.setTagById(TagId::Size, &size32);
  std::string hash = testsupport::md4Of(data);
  std::copy(hash.begin(), hash.end(), record.hash);
  pool.startDownload(record);
  Ref<Download> d = pool.findDownload(record.hash);
  ASSERT_TRUE(d);
  // The end of the file arrived first: the data file has its full length, most of it a hole.
  int64_t from = 0, to = 0;
  d->lock();
  d->partialFile()->writeData(size - 20000, size, bytes + size - 20000, from, to);
  d->unlock();
  EXPECT_EQ(d->getBytesRemaining(), size - 20000);

  peer = bench.greeted();
  ASSERT_NE(transferringFromAGreetedPeer(*d), nullptr);
  auto deliver = [&] {
    for (const auto& request : requests(*peer))
      for (auto [start, end] : request)
        if (end > start) d->blockReceived(start, end, bytes + start, peer.get());
  };
  ui.takeLines();
  FileSizeLimit full(100000);
  for (int i = 0; i < 3; ++i) deliver();
  EXPECT_EQ(d->getStatus(), DownloadStatus::DiskFull);
  auto lines = ui.takeLines();
  ASSERT_EQ(lines.size(), 1u) << ui.out;
  EXPECT_EQ(lines[0], "Cannot write f.bin: " + std::string(strerror(EFBIG)) +
                          ". The download is held until there is room for it.");
  EXPECT_EQ(d->getBytesRemaining(), size - 20000 - 100000);
  // Still full at the next check: held, nothing more said.
  pool.run(DLPool::kDiskCheckIntervalMs);
  freeSpace = 1000;
  pool.run(DLPool::kDiskCheckIntervalMs);
  EXPECT_EQ(d->getStatus(), DownloadStatus::DiskFull);
  EXPECT_TRUE(ui.takeLines().empty()) << ui.out;

  full.lift();
  freeSpace = UINT64_MAX / 2;
  pool.run(DLPool::kDiskCheckIntervalMs);
  ASSERT_EQ(d->getStatus(), DownloadStatus::Looking);
  d->lock();
  FileSource* again = d->getSources()->empty() ? nullptr : d->getSources()->front().get();
  d->unlock();
  ASSERT_NE(again, nullptr);
  BitField all(1);
  all.setAll(true);
  again->setPartMap(&all);
  d->lock();
  again->setState(std::make_unique<FSS_Transfering>(*again, peer.get()));
  d->unlock();
  for (int i = 0; i < 10 && d->getStatus() == DownloadStatus::Looking; ++i) deliver();
  ASSERT_TRUE(testsupport::waitFor([&] { return d->hasEnded(); }, std::chrono::seconds(30)));
  EXPECT_EQ(d->getStatus(), DownloadStatus::Complete);
  drainQueue();
  std::string got;
  EXPECT_TRUE(testsupport::readFile(dir.path() + "/in/f.bin", &got));
  EXPECT_TRUE(got == data);
}

// A finished file that cannot be moved to the incoming directory (there is no room there, or no
// directory at all) stays listed and says what it waits for: that the directory is missing while
// it is, else that there is no room; "space" counts its whole size as needed. Its data file and
// record stay, so a restart finds it; it moves by itself once the directory is back and the disk
// check finds room for all of it there.
TEST_F(DownloadTest, AFinishedFileWaitsInTheListUntilTheIncomingDiskHasRoomForIt) {
  testsupport::CaptureUI ui;
  EndCounter ends(core.messages);
  const std::string incoming = dir.path() + "/in";
  uint64_t incomingFree = freeSpace;
  setup.freeSpace = [&](const char* d) { return d == incoming ? incomingFree : freeSpace; };
  pool.configure(setup);
  const int64_t size = 3000;
  const std::string data = testsupport::testBytes(size, 4);
  FileMeta record;
  record.setFileName("f.bin");
  int32_t size32 = static_cast<int32_t>(size);
  record.setTagById(TagId::Size, &size32);
  std::string hash = testsupport::md4Of(data);
  std::copy(hash.begin(), hash.end(), record.hash);
  pool.startDownload(record);
  Ref<Download> d = pool.findDownload(record.hash);
  ASSERT_TRUE(d);
  const std::string dataPath = d->partialFile()->getDataPath();
  const std::string recordPath = d->partialFile()->getRecordPath();
  int64_t from = 0, to = 0;
  d->lock();
  d->partialFile()->writeData(0, size, reinterpret_cast<const uint8_t*>(data.data()), from, to);
  EXPECT_TRUE(d->partialFile()->savePartialInfo());
  d->unlock();
  std::string savedRecord;
  ASSERT_TRUE(testsupport::readFile(recordPath, &savedRecord));
  // The incoming disk filled meanwhile.
  incomingFree = 0;

  // Completes (the queued download has nothing left to fetch) and waits for the move, in the
  // pool's list; each round the download is ticked, as after a restart.
  auto completesAndWaits = [&](Ref<Download>& waiting) {
    ui.takeLines();
    pool.run(0);
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
          drainQueue();
          return waiting->getStatus() == DownloadStatus::DiskFull || waiting->hasEnded();
        },
        std::chrono::seconds(30)));
    EXPECT_EQ(waiting->getStatus(), DownloadStatus::DiskFull);
    EXPECT_EQ(waiting->statusText(), "Incoming directory missing.");
    // Nothing left to fetch, but the whole file still needs room (what "space" shows).
    EXPECT_EQ(waiting->getBytesRemaining(), 0);
    EXPECT_EQ(waiting->bytesNeeded(), 3000);
    EXPECT_EQ(ui.takeLines(),
              (std::vector<std::string>{dataPath + " could not be moved to " + incoming + "/f.bin",
                                        "that directory " + incoming + " does not exist."}));
    EXPECT_EQ(pool.findDownload(record.hash), waiting);
    EXPECT_FALSE(waiting->hasEnded());
    std::string now;
    EXPECT_TRUE(testsupport::readFile(dataPath, &now) && now == data);
    EXPECT_TRUE(testsupport::readFile(recordPath, &now) && now == savedRecord);
  };
  completesAndWaits(d);
  // Room, and still no directory: the move is tried again, the missing directory not said again.
  incomingFree = size;
  std::vector<std::string> retried;
  ASSERT_TRUE(testsupport::waitFor(
      [&] {
        pool.run(DLPool::kDiskCheckIntervalMs);
        d->waitForCompletion();
        drainQueue();
        retried = ui.takeLines();
        return !retried.empty();
      },
      std::chrono::seconds(30)));
  EXPECT_EQ(retried,
            std::vector<std::string>{dataPath + " could not be moved to " + incoming + "/f.bin"});
  EXPECT_EQ(d->getStatus(), DownloadStatus::DiskFull);
  // Still no room for the whole file there: nothing tried, nothing said; but it is needed.
  incomingFree = size - 1;
  pool.run(DLPool::kDiskCheckIntervalMs);
  drainQueue();
  EXPECT_EQ(d->getStatus(), DownloadStatus::DiskFull);
  EXPECT_EQ(pool.spaceNeeded(), 3000u);
  EXPECT_TRUE(ui.takeLines().empty()) << ui.out;

  pool.stopAll();
  d.reset();
  pool.resumeDownloads(dir.path());
  auto all = pool.snapshot();
  ASSERT_EQ(all.size(), 1u);
  d = all[0];
  completesAndWaits(d);

  mkdir(incoming.c_str(), 0700);
  // The directory is back, the room is not.
  incomingFree = size - 1;
  pool.run(DLPool::kDiskCheckIntervalMs);
  drainQueue();
  EXPECT_EQ(d->statusText(), "Insufficient Disk Space.");
  EXPECT_EQ(pool.spaceNeeded(), 3000u);
  EXPECT_TRUE(ui.takeLines().empty()) << ui.out;
  incomingFree = size;
  // A disk check that comes while the last completion thread is still on its way out leaves the
  // move to the next check, as the pool's periodic checks would.
  ASSERT_TRUE(testsupport::waitFor(
      [&] {
        pool.run(DLPool::kDiskCheckIntervalMs);
        drainQueue();
        return d->hasEnded();
      },
      std::chrono::seconds(30)));
  EXPECT_EQ(d->getStatus(), DownloadStatus::Complete);
  drainQueue();
  EXPECT_EQ(ends.ends, 1);
  std::string got;
  EXPECT_TRUE(testsupport::readFile(incoming + "/f.bin", &got) && got == data);
  EXPECT_FALSE(exists(dataPath));
  EXPECT_FALSE(exists(recordPath));
}

// A finished file that waits for its move claims its whole size before the downloads after it in
// the order claim room: of two waiting files with room for one only the first tries its move, and
// beside a running download on the same disk the waiting files' bytes count first.
TEST_F(DownloadTest, DiskCheckCountsTheFilesWaitingForTheirMove) {
  testsupport::CaptureUI ui;
  const int64_t size = 3000;
  const int64_t need = 5000;
  // The incoming directory does not exist: every move fails and its file waits again.
  auto waitingFile = [&](uint32_t seed, const char* name) {
    const std::string data = testsupport::testBytes(size, seed);
    FileMeta record;
    record.setFileName(name);
    int32_t size32 = static_cast<int32_t>(size);
    record.setTagById(TagId::Size, &size32);
    std::string hash = testsupport::md4Of(data);
    std::copy(hash.begin(), hash.end(), record.hash);
    pool.startDownload(record);
    Ref<Download> d = pool.findDownload(record.hash);
    if (!d) return d;
    int64_t from = 0, to = 0;
    d->lock();
    d->partialFile()->writeData(0, size, reinterpret_cast<const uint8_t*>(data.data()), from, to);
    d->unlock();
    pool.run(0);
    EXPECT_TRUE(testsupport::waitFor([&] {
      drainQueue();
      return d->getStatus() == DownloadStatus::DiskFull;
    }));
    d->waitForCompletion();
    return d;
  };
  Ref<Download> first = waitingFile(4, "a.bin");
  Ref<Download> second = waitingFile(5, "b.bin");
  ASSERT_TRUE(first && second);
  // The second one's start checked the disk with the fixture's room, which retried the first
  // one's move on a completion thread nobody waited for: with no room left no check can start
  // another, and that move and its line end before the rows count theirs.
  freeSpace = 0;
  for (int i = 0; i < 2; ++i) {
    first->waitForCompletion();
    second->waitForCompletion();
    drainQueue();
  }
  ui.takeLines();
  Ref<Download> running;
  // One disk under both directories; the moves the check allowed have ended when it returns.
  uint64_t unplaced = 0;
  auto check = [&](uint64_t free) {
    freeSpace = free;
    ui.takeLines();
    unplaced = 0;
    uint64_t sum = pool.checkDiskSpace(&unplaced);
    first->waitForCompletion();
    second->waitForCompletion();
    drainQueue();
    return sum;
  };
  auto movesTried = [&] {
    auto lines = ui.takeLines();
    return std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.find(" could not be moved to ") != std::string::npos;
    });
  };
  struct Case {
    const char* name;
    bool withRunning;
    uint64_t free;
    uint64_t claimed;
    // The waiting files' bytes that found no room: "space" counts them as needed too.
    uint64_t unplaced;
    long moves;
    int runningStatus;
  };
  const Case cases[] = {
      {"room for one waiting file", false, 2 * size - 1, size, size, 1, 0},
      {"room for both, to the byte", false, 2 * size, 2 * size, 0, 2, 0},
      {"no room left for the running one", true, 2 * size + need - 1, 2 * size, 0, 2,
       DownloadStatus::DiskFull},
      {"room for all of them, to the byte", true, 2 * size + need, 2 * size + need, 0, 2,
       DownloadStatus::Queued},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.withRunning && !running) {
      running = start(need, 9, "r.bin");
      ASSERT_TRUE(running);
      // The start checked the disk too: the moves it allowed end first.
      first->waitForCompletion();
      second->waitForCompletion();
      drainQueue();
    }
    EXPECT_EQ(check(c.free), c.claimed);
    EXPECT_EQ(unplaced, c.unplaced);
    EXPECT_EQ(movesTried(), c.moves);
    EXPECT_EQ(first->getStatus(), DownloadStatus::DiskFull);
    EXPECT_EQ(second->getStatus(), DownloadStatus::DiskFull);
    if (c.withRunning) {
      EXPECT_EQ(running->getStatus(), c.runningStatus);
    }
  }
}

// Held bytes that cannot be written while the download is not downloading (here paused) are said
// as in the downloading state, once, and stay missing.
TEST_F(DownloadTest, AFailedWriteOfHeldBytesIsSaidInEveryState) {
  testsupport::CaptureUI ui;
  Ref<Download> d = start(500000);
  ASSERT_TRUE(d);
  d->pause();
  ASSERT_EQ(d->getStatus(), DownloadStatus::Paused);
  PartialFile* file = d->partialFile();
  ASSERT_NE(file, nullptr);
  const std::string bytes(20000, 'x');
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  std::vector<Gap> written;
  d->lock();
  ASSERT_TRUE(file->gatherData(200000, 220000, data, 200000, 300000, written));
  d->unlock();
  ASSERT_TRUE(written.empty());
  ui.takeLines();
  {
    FileSizeLimit full(100000);
    d->tick(0);
  }
  auto lines = ui.takeLines();
  ASSERT_EQ(lines.size(), 1u) << ui.out;
  EXPECT_EQ(lines[0], "Cannot write f.bin: " + std::string(strerror(EFBIG)) +
                          ". The download is held until there is room for it.");
  EXPECT_TRUE(file->overlaps(200000, 220000));
  EXPECT_EQ(d->getStatus(), DownloadStatus::Paused);
}

// A download of three parts whose data and part hashes the test knows, with one transferring
// source that offers part 0 only.
class PartCheckTest : public DownloadTest {
 protected:
  static constexpr int64_t kSize = 2 * kPart + 1000;

  PartCheckTest() : data(testsupport::testBytes(kSize, 5)) {
    std::string parts;
    for (int64_t at = 0; at < kSize; at += kPart)
      parts += testsupport::md4Of(data.substr(at, std::min(kPart, kSize - at)));
    hashSet = testsupport::wire::u16(3) + parts;
    FileMeta record;
    record.setFileName("f.bin");
    int32_t size = static_cast<int32_t>(kSize);
    record.setTagById(TagId::Size, &size);
    std::string hash = testsupport::md4Of(parts);
    std::copy(hash.begin(), hash.end(), record.hash);
    pool.startDownload(record);
    d = pool.findDownload(record.hash);
    i4_ram_file_class set(hashSet.data(), static_cast<uint32_t>(hashSet.size()), 0);
    if (d) d->hashSetReceived(&set);
    peer = bench.greeted();
    if (!d) return;
    source = downloadingWithSource(*d, *peer);
    if (source == nullptr) return;
    BitField first(3);
    first.set(0, true);
    transferWith(first);
  }

  // The source offers the parts of the map and transfers (asking for blocks at once).
  void transferWith(const BitField& map) {
    BitField copy = map;
    source->setPartMap(&copy);
    d->lock();
    source->setState(std::make_unique<FSS_Transfering>(*source, peer.get()));
    d->unlock();
  }

  // Sends every range the source asked for since the last call (with `bytes` in place of the
  // file's data when given); false when nothing was asked.
  bool deliver(const std::string* bytes = nullptr) {
    const std::string& from = bytes ? *bytes : data;
    bool any = false;
    for (const auto& request : requests(*peer))
      for (auto [start, end] : request) {
        if (end <= start) continue;
        any = true;
        std::string block = from.substr(start, end - start);
        i4_ram_file_class in(block.data(), static_cast<uint32_t>(block.size()), 0);
        pool.blockReceived(d->hash(), start, end, &in, peer.get());
      }
    return any;
  }
  // Delivers until every byte of part i is on disk; the other parts get what was asked meanwhile.
  bool fillPart(int i, const std::string* bytes = nullptr) {
    PartialFile* file = d->partialFile();
    for (int round = 0; round < 1000; ++round) {
      if (!file->overlaps(i * kPart, std::min(kSize, (i + 1) * kPart))) return true;
      if (!deliver(bytes)) return false;
    }
    return false;
  }

  std::string data;
  std::string hashSet;
  Ref<Download> d;
  FileSource* source = nullptr;
};

// The check of a finished part is not made on the task thread (this thread): when the part's
// last block has been written the part is not passed yet; its verdict comes back as a message.
TEST_F(PartCheckTest, AFinishedPartIsNotHashedOnTheTaskThread) {
  ASSERT_TRUE(d && source);
  ASSERT_TRUE(onTaskThread());
  ASSERT_TRUE(fillPart(0));
  EXPECT_FALSE(d->partialFile()->getPartMap().get(0));
  ASSERT_TRUE(testsupport::waitFor(
      [&] {
        drainQueue();
        return d->partialFile()->getPartMap().get(0);
      },
      std::chrono::seconds(60)));
}

// Holds the pool's disk worker in a job of its own until opened (at the latest when it goes).
class WorkerGate {
 public:
  explicit WorkerGate(DiskWorker& worker) : worker_(worker) {
    worker.post(makeDiskJob([opened = open_.get_future()] { opened.wait(); }));
  }
  ~WorkerGate() { open(); }
  void open() {
    if (!opened_.exchange(true)) open_.set_value();
  }
  // Opens the gate and waits until the worker has done everything queued before this call.
  void openAndWaitForQueued() {
    auto done = std::make_shared<std::atomic<bool>>(false);
    worker_.post(makeDiskJob([done] { done->store(true); }));
    open();
    EXPECT_TRUE(testsupport::waitFor([&] { return done->load(); }, std::chrono::seconds(60)));
  }

 private:
  DiskWorker& worker_;
  std::promise<void> open_;
  std::atomic<bool> opened_{false};
};

// A record waiting for its data to reach the disk holds up no part check: the records have a
// worker of their own.
TEST_F(PartCheckTest, APartIsCheckedWhileARecordWaitsForTheDisk) {
  ASSERT_TRUE(d && source);
  WorkerGate records(pool.recordWorker());
  d->saveProgress();
  ASSERT_TRUE(fillPart(0));
  EXPECT_TRUE(testsupport::waitFor(
      [&] {
        drainQueue();
        return d->partialFile()->getPartMap().get(0);
      },
      std::chrono::seconds(60)));
}

// While a finished part is checked the download goes on: other parts keep arriving, and the part
// is neither asked for again nor written over; its verdict then passes it.
TEST_F(PartCheckTest, WhileAPartIsCheckedTheDownloadGoesOnWithoutTouchingIt) {
  ASSERT_TRUE(d && source);
  PartialFile* file = d->partialFile();
  WorkerGate gate(pool.diskWorker());
  ASSERT_TRUE(fillPart(0));
  EXPECT_TRUE(file->isUnderCheck(0));
  EXPECT_FALSE(file->getPartMap().get(0));
  const int64_t missing = file->missingBytesIn(0, kSize);
  BitField all(3);
  all.setAll(true);
  transferWith(all);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(deliver());
  // None of the part is free to ask for.
  for (const GapCounter& c : d->progress().counters()) {
    if (c.start < kPart) {
      EXPECT_EQ(c.count, GapCounterList::kReceived) << c.start;
    }
  }
  EXPECT_LT(file->missingBytesIn(0, kSize), missing);
  // Bytes from elsewhere over the part under check are not written.
  const std::string other(1000, 'x');
  int64_t from = 0, to = 0;
  d->lock();
  file->writeData(0, 1000, reinterpret_cast<const uint8_t*>(other.data()), from, to);
  d->unlock();
  std::vector<uint8_t> back(1000);
  int64_t count = 0;
  ASSERT_EQ(file->readPresent(back.data(), 0, 1000, count), PartialFile::kRead);
  ASSERT_EQ(count, 1000);
  EXPECT_TRUE(std::string(back.begin(), back.end()) == data.substr(0, 1000));

  gate.openAndWaitForQueued();
  drainQueue();
  EXPECT_TRUE(file->getPartMap().get(0));
  EXPECT_FALSE(file->isUnderCheck(0));
}

// A part that fails its check is missing again as before: said once, its bytes no longer counted,
// free to ask for; a source that had nothing else to ask for keeps its connection meanwhile and
// asks for the part again at once.
TEST_F(PartCheckTest, APartThatFailsItsCheckIsMissingAgainAndItsSourceAsksAgain) {
  ASSERT_TRUE(d && source);
  testsupport::CaptureUI ui;
  PartialFile* file = d->partialFile();
  std::string corrupt = data;
  corrupt[1234] ^= 1;
  WorkerGate gate(pool.diskWorker());
  ASSERT_TRUE(fillPart(0, &corrupt));
  deliver(&corrupt);
  // Nothing of part 0 is left to ask for while it is checked.
  EXPECT_FALSE(deliver(&corrupt));
  EXPECT_EQ(source->getStatus(), SourceStatus::Transfering);
  const int64_t transferred = file->getTransferred();
  ui.takeLines();

  gate.openAndWaitForQueued();
  drainQueue();
  EXPECT_EQ(ui.takeLines(), std::vector<std::string>{"Corruption found in f.bin at 0"});
  EXPECT_FALSE(file->getPartMap().get(0));
  EXPECT_EQ(file->missingBytesIn(0, kPart), kPart);
  EXPECT_EQ(file->getTransferred(), transferred - kPart);
  auto again = requests(*peer);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0][0].first, 0u);
  // A source that went to sleep without parts to ask for starts over when one of its parts fails;
  // one whose part begins where the failed range ends sleeps on.
  struct Case {
    const char* name;
    int part;
    int status;
  };
  const Case cases[] = {
      {"its part begins where the failed one ends", 1, SourceStatus::NoNeededParts},
      {"its part failed", 0, SourceStatus::Unasked},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BitField map(3);
    map.set(c.part, true);
    d->lock();
    source->setPartMap(&map);
    source->setState(std::make_unique<FSS_NoNeededParts>(*source));
    d->state().partFailed(0, kPart);
    d->unlock();
    EXPECT_EQ(source->getStatus(), c.status);
  }
}

// A verdict that comes back after the download was paused, cancelled or removed does not touch
// it; a paused download has the part checked again when it goes on.
TEST_F(PartCheckTest, AVerdictAfterTheDownloadStoppedIsNotApplied) {
  ASSERT_TRUE(d && source);
  testsupport::CaptureUI ui;
  std::string corrupt = data;
  corrupt[99] ^= 1;
  struct Case {
    const char* name;
    std::function<void()> stop;
  };
  Download* raw = d.get();
  const Case cases[] = {
      {"paused", [&] { d->pause(); }},
      {"cancelled and removed",
       [&] {
         d->cancel();
         pool.endDownload(raw);
         d.reset();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!d) break;
    PartialFile* file = d->partialFile();
    WorkerGate gate(pool.diskWorker());
    ASSERT_TRUE(fillPart(0, &corrupt));
    ASSERT_TRUE(file->isUnderCheck(0));
    const int64_t transferred = file->getTransferred();
    c.stop();
    ui.takeLines();
    gate.openAndWaitForQueued();
    drainQueue();
    EXPECT_EQ(ui.out, "");
    if (std::string(c.name) != "paused") continue;
    EXPECT_FALSE(file->isUnderCheck(0));
    EXPECT_FALSE(file->overlaps(0, kPart));
    EXPECT_EQ(file->getTransferred(), transferred);
    // Going on, the part is checked again, and now its verdict counts.
    d->resume();
    pool.run(DLPool::kStartPaceMs);
    ASSERT_EQ(d->getStatus(), DownloadStatus::Looking);
    EXPECT_TRUE(testsupport::waitFor(
        [&] {
          drainQueue();
          return file->overlaps(0, kPart);
        },
        std::chrono::seconds(60)));
    EXPECT_EQ(ui.takeLines(), std::vector<std::string>{"Corruption found in f.bin at 0"});
    // The next case starts downloading again from a transferring source.
    source = d->getSources()->empty() ? nullptr : d->getSources()->front().get();
    ASSERT_NE(source, nullptr);
    BitField first(3);
    first.set(0, true);
    transferWith(first);
  }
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

namespace {

// Holds the hash thread inside the check: a user message naming the file, printed on another
// thread than the test's, stops that thread until released. Every message is kept. The hash
// thread prints through it to the end of its pass ("Done loading shared files."), so it is
// stopped before the gate goes.
class GateUI : public UIGateway {
 public:
  explicit GateUI(HashThread& printer)
      : printer_(printer), previous_(getUIGatewayRaw()), test_(std::this_thread::get_id()) {
    setUIGateway(this);
  }
  ~GateUI() override {
    release();
    printer_.cancelAndStop();
    setUIGateway(previous_);
  }
  void vmessage(const char* format, va_list args) override {
    char line[512];
    std::vsnprintf(line, sizeof line, format, args);
    std::unique_lock<std::mutex> hold(mutex_);
    lines_.push_back(line);
    if (std::this_thread::get_id() == test_ || std::string(line).find("f.bin") == std::string::npos)
      return;
    held_ = true;
    opened_.wait(hold, [this] { return open_; });
  }
  bool held() {
    std::lock_guard<std::mutex> hold(mutex_);
    return held_;
  }
  void release() {
    std::lock_guard<std::mutex> hold(mutex_);
    open_ = true;
    opened_.notify_all();
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> hold(mutex_);
    return lines_;
  }

 private:
  HashThread& printer_;
  UIGateway* previous_;
  std::thread::id test_;
  std::mutex mutex_;
  std::condition_variable opened_;
  bool held_ = false;
  bool open_ = false;
  std::vector<std::string> lines_;
};

// A download that records whether it was destroyed on the task thread.
class WatchedDownload : public Download {
 public:
  enum Where { kAlive, kOnTaskThread, kElsewhere };
  WatchedDownload(DLPool& pool, std::atomic<Where>& where) : Download(pool), where_(where) {}
  ~WatchedDownload() override { where_.store(onTaskThread() ? kOnTaskThread : kElsewhere); }

 private:
  std::atomic<Where>& where_;
};

// A task-thread slice that holds a use of a download and gives it back when asked.
class HeldUse : public TimeSliceTask {
 public:
  void hold(Ref<Download> use) {
    std::lock_guard<std::mutex> lock(mutex_);
    use_ = std::move(use);
  }
  bool holds() {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<bool>(use_);
  }
  bool run(int32_t) override {
    if (!letGo_.exchange(false)) return false;
    Ref<Download> use;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      use = std::move(use_);
    }
    return true;
  }
  void letGo() { letGo_.store(true); }

 private:
  std::atomic<bool> letGo_{false};
  std::mutex mutex_;
  Ref<Download> use_;
};

// A view of the downloads (the console's list, the controller's status) holds a use on its own
// thread while the task thread runs; the task thread lets go of its own use first, so the view's
// is the last.
TEST(DownloadUses, TheLastUseGivenBackOffTheTaskThreadIsDestroyedOnIt) {
  constexpr int kRounds = 20;
  // Its queue runs the work handed to the task thread.
  Core core;
  TaskThread task;
  HeldUse held;
  core.messages.setWakeSignal(&task.wakeSignal());
  task.addTask(&core.messages);
  task.addTask(&held);
  task.start();
  CoreOptions options;
  PeerList peers{options};
  DLPool pool{peers, core.messages, options};
  int elsewhere = 0;
  for (int round = 0; round < kRounds; ++round) {
    std::atomic<WatchedDownload::Where> where{WatchedDownload::kAlive};
    Ref<Download> download(new WatchedDownload(pool, where));
    held.hold(download);
    std::thread view([use = download, &held, &task]() mutable {
      held.letGo();
      task.wake();
      EXPECT_TRUE(testsupport::waitFor([&] { return !held.holds(); }, std::chrono::seconds(60)));
      use.reset();
    });
    download.reset();
    view.join();
    ASSERT_TRUE(testsupport::waitFor([&] { return where.load() != WatchedDownload::kAlive; },
                                     std::chrono::seconds(60)));
    if (where.load() != WatchedDownload::kOnTaskThread) ++elsewhere;
  }
  task.stop();
  core.messages.setWakeSignal(nullptr);
  EXPECT_EQ(elsewhere, 0);
}

// A use still travelling in a queue when the process ends is given back as the task thread would.
TEST(DownloadUses, AUseLeftInAQueueThatGoesIsGivenBackAsOnTheTaskThread) {
  CoreOptions options;
  PeerList peers{options};
  MessageQ poolQueue;
  DLPool pool{peers, poolQueue, options};
  std::atomic<WatchedDownload::Where> where{WatchedDownload::kAlive};
  {
    MessageQ queue;
    queue.postMessage<MessageCode::DownloadEnded>(Ref<Download>(new WatchedDownload(pool, where)));
  }
  EXPECT_EQ(where.load(), WatchedDownload::kOnTaskThread);
}

// A hash thread with no shared directories: it only runs the queued checks.
class NoShares : public HashOwner {
 public:
  ~NoShares() override { known.clear(); }
  FileList* knownFiles() override { return &known; }
  void fileReady(std::unique_ptr<FileMeta> record) override { (void)record; }
  void directoryFailed(const std::string& directory) override { (void)directory; }
  void saveState() override {}
  void hashingFinished() override {}
  FileList known;
};

// Downloads resumed from their records, their files checked on a hash thread while this thread
// plays the task thread.
class ResumeTest : public DownloadTest {
 protected:
  static constexpr int64_t kSize = kPart + 1000;

  ResumeTest() : data(testsupport::testBytes(kSize, 3)) {
    std::string parts =
        testsupport::md4Of(data.substr(0, kPart)) + testsupport::md4Of(data.substr(kPart));
    hashSet = testsupport::wire::u16(2) + parts;
    fileHash = testsupport::md4Of(parts);
    setup.verifyPartial = [this](std::function<void()> check) {
      thread.verifyPartialFile(std::move(check));
    };
    pool.configure(setup);
    core.messages.registerHandler(&handler, MessageCode::ResumedFileChecked);
  }
  ~ResumeTest() override {
    thread.cancelAndStop();
    core.messages.registerHandler(nullptr, MessageCode::ResumedFileChecked);
  }

  // A download of the data with both parts written and checked, stopped with its record saved;
  // the data file's path.
  std::string stoppedDownload() {
    FileMeta record;
    record.setFileName("f.bin");
    int32_t size = static_cast<int32_t>(kSize);
    record.setTagById(TagId::Size, &size);
    std::copy(fileHash.begin(), fileHash.end(), record.hash);
    pool.startDownload(record);
    Ref<Download> d = pool.findDownload(record.hash);
    EXPECT_TRUE(d);
    if (!d) return "";
    i4_ram_file_class set(hashSet.data(), static_cast<uint32_t>(hashSet.size()), 0);
    d->hashSetReceived(&set);
    const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
    int64_t from = 0, to = 0;
    d->lock();
    d->partialFile()->writeData(0, kPart, bytes, from, to);
    d->partialFile()->writeData(kPart, kSize, bytes + kPart, from, to);
    d->startPartChecks();
    d->unlock();
    EXPECT_TRUE(testsupport::waitFor(
        [&] {
          drainQueue();
          BitField map = d->partialFile()->getPartMap();
          return map.get(0) && map.get(1);
        },
        std::chrono::seconds(60)));
    std::string path = d->partialFile()->getDataPath();
    pool.stopAll();
    return path;
  }
  // The file's time moved on, so the check reads every part.
  static void touch(const std::string& path) {
    struct timeval times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimes(path.c_str(), times), 0);
  }
  // The one download the pool resumed from the temp directory.
  Ref<Download> resumed() {
    pool.resumeDownloads(dir.path());
    auto all = pool.snapshot();
    return all.size() == 1 ? all[0] : nullptr;
  }

  std::string data;
  std::string hashSet;
  std::string fileHash;
  NoShares owner;
  HashThread thread{&owner};
};

TEST_F(ResumeTest, TheCheckLeavesTheTaskThreadFreeAndOnlyTheBadPartIsFetchedAgain) {
  std::string path = stoppedDownload();
  ASSERT_FALSE(path.empty());
  {
    std::unique_ptr<i4_file> raw(i4_open_file(path.c_str(), I4_FILE_READ | I4_FILE_WRITE));
    ASSERT_TRUE(raw);
    raw->seek(10);
    raw->write("XX", 2);
  }
  touch(path);

  GateUI ui(thread);
  Ref<Download> d = resumed();
  ASSERT_TRUE(d);
  // The hash thread stops at the report of the damaged part, in the middle of the check.
  ASSERT_TRUE(testsupport::waitFor([&] { return ui.held(); }, std::chrono::seconds(60)));
  EXPECT_TRUE(d->lock(2000));
  d->unlock();
  pool.run(10);
  EXPECT_EQ(d->getStatus(), DownloadStatus::Hashing);
  ui.release();

  // The result waits for the task thread.
  ASSERT_TRUE(
      testsupport::waitFor([&] { return core.messages.pending() > 0; }, std::chrono::seconds(60)));
  EXPECT_EQ(d->getStatus(), DownloadStatus::Hashing);
  drainQueue();
  EXPECT_EQ(d->getStatus(), DownloadStatus::Queued);
  auto lines = ui.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Corruption found in f.bin at 0"), lines.end());
  PartialFile* file = d->partialFile();
  EXPECT_FALSE(file->getPartMap().get(0));
  EXPECT_TRUE(file->getPartMap().get(1));
  EXPECT_EQ(file->missingBytesIn(0, kSize), kPart);

  // A source is asked for the damaged part only.
  peer = bench.greeted();
  ASSERT_NE(transferringFromAGreetedPeer(*d), nullptr);
  auto asked = requests(*peer);
  ASSERT_EQ(asked.size(), 1u);
  for (auto r : asked[0]) EXPECT_LE(r.second, static_cast<uint32_t>(kPart));
}

TEST_F(ResumeTest, AFileThatCannotBeReadEndsWithErrorHashing) {
  std::string path = stoppedDownload();
  ASSERT_FALSE(path.empty());
  EndCounter ends(core.messages);
  GateUI ui(thread);
  ui.release();
  // The file loses its data after the download was loaded and before its check runs.
  std::promise<void> loaded;
  thread.verifyPartialFile([future = loaded.get_future().share()] { future.wait(); });
  Ref<Download> d = resumed();
  ASSERT_TRUE(d);
  ASSERT_EQ(truncate(path.c_str(), 1000), 0);
  touch(path);
  loaded.set_value();
  ASSERT_TRUE(waitForPostedEnd(ends, std::chrono::seconds(60)));
  EXPECT_TRUE(d->hasEnded());
  EXPECT_EQ(d->getStatus(), DownloadStatus::ErrorHashing);
  drainQueue();
  EXPECT_EQ(ends.ends, 1);
}

// The check of a file that fails posts the download's end and then lets go of its own use; the
// task thread may end the download and drop every other use in between.
TEST_F(ResumeTest, ACheckThatHoldsTheLastUseLeavesTheDownloadToTheTaskThread) {
  std::string path = stoppedDownload();
  ASSERT_FALSE(path.empty());
  GateUI ui(thread);
  ui.release();
  // The check returns only once the task thread has ended the download.
  std::promise<void> endHandled;
  setup.verifyPartial = [this,
                         after = endHandled.get_future().share()](std::function<void()> check) {
    thread.verifyPartialFile([check = std::move(check), after] {
      check();
      after.wait();
    });
  };
  pool.configure(setup);
  std::promise<void> loaded;
  thread.verifyPartialFile([future = loaded.get_future().share()] { future.wait(); });
  Ref<Download> d = resumed();
  ASSERT_TRUE(d);
  Ref<PartialFile> file(d->partialFile());
  ASSERT_EQ(truncate(path.c_str(), 1000), 0);
  touch(path);
  loaded.set_value();

  // This thread ends it as the end message's handler does; only the check's use is left.
  class EndInPool : public MessageHandler {
   public:
    explicit EndInPool(DLPool& pool) : pool_(pool) {
      pool_.queue().registerHandler(this, MessageCode::DownloadEnded);
    }
    ~EndInPool() override { pool_.queue().registerHandler(nullptr, MessageCode::DownloadEnded); }
    void handleMessage(Message* msg) override {
      if (auto ended = takePayload<MessageCode::DownloadEnded>(msg)) pool_.endDownload(ended.get());
    }

   private:
    DLPool& pool_;
  } endInPool(pool);
  ASSERT_TRUE(testsupport::waitFor(
      [&] {
        drainQueue();
        return pool.snapshot().empty();
      },
      std::chrono::seconds(60)));
  EXPECT_EQ(d->getStatus(), DownloadStatus::ErrorHashing);
  d.reset();
  endHandled.set_value();

  // The check's use comes back here: the download is not destroyed on the hash thread.
  ASSERT_TRUE(
      testsupport::waitFor([&] { return core.messages.pending() > 0 || file->getRefCount() == 1; },
                           std::chrono::seconds(60)));
  EXPECT_EQ(file->getRefCount(), 2);
  drainQueue();
  EXPECT_EQ(file->getRefCount(), 1);
}

}  // namespace
