// Real clients exchanging files over loopback: each shares its incoming directory through its own
// door, the test index server names the sharer as the source, and the downloader's file must land
// byte-identical in its incoming directory. A third client that asks while the sharer's slots are
// taken waits in its queue and keeps the rank it was told on its source.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/FileMeta.h"
#include "core/MessageQ.h"
#include "foundation/Hash.h"
#include "foundation/ListLock.h"
#include "foundation/MetaTag.h"
#include "foundation/TaskThread.h"
#include "foundation/TypedList.h"
#include "support/binary_driver.h"
#include "support/dir_services.h"
#include "support/fake_index_server.h"
#include "support/fake_uploader.h"
#include "support/peer_client.h"
#include "support/temp_dir.h"
#include "support/upload_client.h"
#include "transfers/downloads/DLPool.h"
#include "transfers/downloads/Download.h"
#include "transfers/downloads/FileSource.h"
#include "transfers/peers/SourceList.h"
#include "transfers/uploads/UploadPool.h"

namespace {

using testsupport::BinaryDriver;
using testsupport::FakeIndexServer;
using testsupport::FakePeer;
using testsupport::PeerFrame;
using testsupport::TempDir;
using testsupport::WireSource;
namespace wire = testsupport::wire;

constexpr int64_t kPart = testsupport::kWirePartSize;
constexpr auto kTransferTimeout = std::chrono::seconds(180);

struct SharedFile {
  std::string name;
  std::string data;
  std::string hash;
};

SharedFile makeFile(const std::string& name, int64_t size, uint32_t seed) {
  SharedFile f{name, testsupport::testBytes(size, seed), ""};
  f.hash = testsupport::hashBytes(f.data).fileHash;
  return f;
}

// One real client in a directory of its own, its incoming directory (always shared) seeded with
// files, logged in to the test index server.
class RunningClient {
 public:
  RunningClient(FakeIndexServer& server, const std::vector<const SharedFile*>& shared) {
    ok_ = mkdir(dir_.file("incoming").c_str(), 0700) == 0;
    for (const SharedFile* f : shared)
      ok_ = ok_ && testsupport::writeFile(dir_.file("incoming/" + f->name), f->data);
    if (!ok_) return;
    driver_ = std::make_unique<BinaryDriver>(QUORVEX_BINARY, dir_.path());
    ok_ = driver_->started() && driver_->doorPort() != 0 && driver_->waitForOutput("> ");
    if (!ok_) return;
    driver_->type("n 127.0.0.1 " + std::to_string(server.tcpPort()) + "\nc 1\n");
    ok_ = driver_->waitForOutput("Connected to: 127.0.0.1");
  }
  ~RunningClient() {
    if (!driver_) return;
    driver_->type("q\ny\n");
    driver_->waitExit();
  }

  bool ok() const { return ok_; }
  uint16_t door() const { return driver_->doorPort(); }
  WireSource source() const { return {testsupport::kLoopbackId, door()}; }

  void download(const SharedFile& f) {
    driver_->type("dllink qvx4://|file|" + f.name + "|" + std::to_string(f.data.size()) + "|" +
                  testsupport::hexHash(f.hash) + "|\n");
  }
  bool received(const SharedFile& f) const {
    std::string got;
    return testsupport::readFile(dir_.file("incoming/" + f.name), &got) && got == f.data;
  }
  // For a failure message: the client's downloads, peers, upload slots and queue as it shows them
  // now, with the lines it printed before them.
  // Types the commands and returns what they printed, up to the end of the times-th line that
  // begins with the last text since (the views end with a known line).
  std::string view(const std::string& commands, const std::string& last, int times) {
    const size_t mark = driver_->output().size();
    const int before = driver_->count("\n" + last);
    driver_->type(commands + "\n");
    if (!driver_->waitForOutput("\n" + last, before + times)) return "";
    std::string out = driver_->output().substr(mark);
    size_t at = 0;
    for (int i = 0; i < times; ++i) at = out.find("\n" + last, at) + 1;
    return out.substr(0, out.find('\n', at) + 1);
  }
  void type(const std::string& line) { driver_->type(line + "\n"); }
  std::string state(const std::string& who) {
    driver_->type("vd\nvp\nvu\nvq\n");
    driver_->waitForOutput("Upload Queue (", 1, std::chrono::seconds(10));
    std::string out = driver_->output();
    constexpr size_t kTail = 3000;
    if (out.size() > kTail) out.erase(0, out.size() - kTail);
    return "\n--- " + who + " ---\n" + out;
  }

 private:
  TempDir dir_;
  bool ok_ = false;
  std::unique_ptr<BinaryDriver> driver_;
};

// Every client the server logs in gets 127.0.0.1 as its (high) ID, so its address and door port
// are how other clients reach it.
class TwoClients : public ::testing::Test {
 protected:
  TwoClients() { server.setClientId(testsupport::kLoopbackId); }

  // True once the server was offered every file (its sharer hashed them).
  bool published(const std::vector<const SharedFile*>& files) {
    return testsupport::waitFor(
        [&] {
          auto offered = server.published();
          for (const SharedFile* f : files) {
            bool found = false;
            for (const auto& p : offered) found = found || p.hash == f->hash;
            if (!found) return false;
          }
          return true;
        },
        std::chrono::seconds(60));
  }

  // Client a shares fromA and b fromB; each downloads the other's, both at once.
  void downloadFromEachOther(const SharedFile& fromA, const SharedFile& fromB) {
    RunningClient a(server, {&fromA});
    RunningClient b(server, {&fromB});
    ASSERT_TRUE(a.ok() && b.ok());
    ASSERT_TRUE(published({&fromA, &fromB}));
    server.setSources(fromA.hash, {a.source()});
    server.setSources(fromB.hash, {b.source()});

    a.download(fromB);
    b.download(fromA);
    bool got = testsupport::waitFor([&] { return a.received(fromB) && b.received(fromA); },
                                    kTransferTimeout);
    EXPECT_TRUE(got) << a.state("a") << b.state("b");
  }

  FakeIndexServer server;
};

TEST_F(TwoClients, AMultiPartFileSharedByOneArrivesByteIdenticalAtTheOther) {
  const SharedFile big = makeFile("big.bin", 2 * kPart + 123457, 11);
  const SharedFile small = makeFile("small.txt", 4000, 12);
  RunningClient b(server, {&big, &small});
  ASSERT_TRUE(b.ok());
  ASSERT_TRUE(published({&big, &small}));
  RunningClient a(server, {});
  ASSERT_TRUE(a.ok());
  server.setSources(big.hash, {b.source()});
  server.setSources(small.hash, {b.source()});

  // Both at once from the one user: the second waits in the queue place of the first and asks
  // again once that transfer is over.
  a.download(big);
  a.download(small);
  bool got =
      testsupport::waitFor([&] { return a.received(big) && a.received(small); }, kTransferTimeout);
  EXPECT_TRUE(got) << "big " << a.received(big) << ", small " << a.received(small)
                   << a.state("downloader") << b.state("sharer");
}

TEST_F(TwoClients, BothDownloadFromEachOtherAtOnce) {
  const SharedFile fromA = makeFile("from-a.bin", kPart + 700001, 21);
  const SharedFile fromB = makeFile("from-b.bin", kPart + 300003, 22);
  downloadFromEachOther(fromA, fromB);
}

// Two fresh clients each share a two-part file and ask for the other's at once; the server answers
// both only once both asked, so both sources dial at the same moment and the greetings cross
// while the part-map and hash-set requests of the multi-part files are on their way. A stalled
// side never receives a byte. Rare, so run it many times by hand (--gtest_repeat).
TEST_F(TwoClients, CrossingDownloadsOfTwoPartFilesBothArrive) {
  const SharedFile fromA = makeFile("from-a.bin", kPart + 700001, 51);
  const SharedFile fromB = makeFile("from-b.bin", kPart + 700001, 52);
  server.holdSourceAnswers(2);
  downloadFromEachOther(fromA, fromB);
}

// The sharer's upload view as typed at one moment: its rows and its total, and whether the peers
// listed right after it still held the downloader.
struct UploadView {
  double at = 0;  // seconds since the download was asked for
  std::vector<std::string> rows;
  double total = -1;
  bool peerAfter = false;
  std::string text;
};

// Parses the output of "vu", "vp" and "vu" typed at once.
UploadView uploadView(const std::string& output, double at) {
  UploadView v;
  v.at = at;
  v.text = output;
  const std::string head = "File Name\t\tWho\t\tSpeed\n";
  size_t from = output.find(head);
  if (from == std::string::npos) return v;
  size_t line = from + head.size();
  bool peers = false;
  while (line < output.size()) {
    size_t end = output.find('\n', line);
    if (end == std::string::npos) break;
    std::string text = output.substr(line, end - line);
    line = end + 1;
    if (text.find(head.substr(0, head.size() - 1)) != std::string::npos) break;
    if (peers) {
      v.peerAfter = v.peerAfter || text.rfind("(1) ", 0) == 0;
    } else if (text.rfind("Total: ", 0) == 0) {
      v.total = std::strtod(text.c_str() + 7, nullptr);
      peers = true;
    } else if (text.rfind("(", 0) == 0) {
      v.rows.push_back(text);
    }
  }
  return v;
}

// The rate of a row showing that file and user, or -1 when none does.
double rowRate(const UploadView& v, const std::string& file, const std::string& user) {
  for (const std::string& row : v.rows) {
    size_t name = row.find(") " + file + "\t" + user + "\t");
    if (name != std::string::npos)
      return std::strtod(row.c_str() + name + file.size() + user.size() + 4, nullptr);
  }
  return -1;
}

// Another client downloads from the sharer at its own download limit, with no upload limit at the
// sharer: its requested blocks go into the socket far faster than the downloader reads them, so
// the sharer's upload has long sent all it was asked for when the next request comes. Its view,
// taken at any moment of the download, still shows that upload with a rate, and the total is what
// is being sent.
TEST_F(TwoClients, TheSharersUploadViewShowsTheDownloadAtEveryMoment) {
  const SharedFile file = makeFile("viewed.bin", 3 * 1024 * 1024, 61);
  RunningClient b(server, {&file});
  ASSERT_TRUE(b.ok());
  ASSERT_TRUE(published({&file}));
  RunningClient a(server, {});
  ASSERT_TRUE(a.ok());
  server.setSources(file.hash, {b.source()});
  a.type("dumax 250 0");

  const auto start = std::chrono::steady_clock::now();
  auto seconds = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  a.download(file);
  std::vector<UploadView> views;
  while (!a.received(file) && seconds() < kTransferTimeout.count()) {
    // The peers listed after the view tell whether the downloader was still there when it was
    // taken: once it has all the file it may leave before its copy is in place.
    views.push_back(uploadView(b.view("vu\nvp\nvu", "Total: ", 2), seconds()));
    // The views are spread over the download.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
  }
  const double done = seconds();
  ASSERT_TRUE(a.received(file)) << a.state("downloader") << b.state("sharer");

  auto first = std::find_if(views.begin(), views.end(), [&](const UploadView& v) {
    return rowRate(v, file.name, "tester") >= 0;
  });
  ASSERT_TRUE(first != views.end())
      << "none of " << views.size() << " views over " << done << " s showed the upload; the last:\n"
      << (views.empty() ? "" : views.back().text);
  const double began = first->at;
  // What was actually sent, in bytes per millisecond, from the first view that showed it.
  const double sent = static_cast<double>(file.data.size()) / ((done - began) * 1000);
  // Views taken after the first sample of the rate while the downloader was there.
  int judged = 0;
  for (auto v = first; v != views.end(); ++v) {
    SCOPED_TRACE(testing::Message()
                 << "view at " << v->at << " s (upload shown from " << began << " s, done at "
                 << done << " s, " << sent << " bytes/ms sent):\n"
                 << v->text);
    if (!v->peerAfter) continue;
    const double rate = rowRate(*v, file.name, "tester");
    ASSERT_GE(rate, 0);
    // One sample of the rate takes two seconds.
    if (v->at < began + 2.5) continue;
    ++judged;
    EXPECT_GT(rate, 0);
    // The total is taken from the bytes that went out, not from the rows, whose rates lag.
    EXPECT_GT(v->total, sent / 4);
    EXPECT_LT(v->total, sent * 4);
  }
  EXPECT_GT(judged, 0) << "the download lasted " << done - began << " s from its first view";
}

// Three clients download one file from a fourth at a download limit each, with no upload limit at
// the sharer and its two slots: the sharer's socket takes each request's ranges long before the
// downloader reads them, so the slot is free and goes to the next waiting user before that
// downloader asks again. Each such user waits its turn again, and all three are done within about
// the time the slots allow: two at a time, each at its limit.
TEST_F(TwoClients, MoreDownloadersThanSlotsAreAllServedInTurn) {
  constexpr int kRateKBs = 200;
  const SharedFile file = makeFile("turns.bin", 2 * 1024 * 1024, 71);
  RunningClient sharer(server, {&file});
  ASSERT_TRUE(sharer.ok());
  ASSERT_TRUE(published({&file}));
  server.setSources(file.hash, {sharer.source()});
  std::vector<std::unique_ptr<RunningClient>> downloaders;
  for (int i = 0; i < 3; ++i) {
    downloaders.push_back(
        std::make_unique<RunningClient>(server, std::vector<const SharedFile*>{}));
    ASSERT_TRUE(downloaders.back()->ok());
    downloaders.back()->type("dumax " + std::to_string(kRateKBs) + " 0");
  }
  const auto start = std::chrono::steady_clock::now();
  for (auto& d : downloaders) d->download(file);
  // One downloader alone at its limit takes this long. Two slots at that rate move three files in
  // 1.5 times it; the handovers and the waits for the calls add to that, well within twice it.
  const double alone = static_cast<double>(file.data.size()) / (kRateKBs * 1024.0);
  const auto limit = std::chrono::duration<double>(3 * alone + 5);
  const bool all = testsupport::waitFor(
      [&] {
        for (auto& d : downloaders)
          if (!d->received(file)) return false;
        return true;
      },
      std::chrono::duration_cast<std::chrono::milliseconds>(limit));
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::string states;
  if (!all) {
    for (size_t i = 0; i < downloaders.size(); ++i)
      states += downloaders[i]->state("downloader " + std::to_string(i + 1));
    states += sharer.state("sharer");
  }
  ASSERT_TRUE(all) << "not all three within " << limit.count() << " s (one alone takes " << alone
                   << " s)" << states;
  std::printf("all three downloaders done in %.1f s (one alone at the limit: %.1f s)\n", took,
              alone);
}

// A downloader on raw bytes that greets the client's door and asks for a place in its queue.
std::unique_ptr<FakePeer> askForSlot(uint16_t door, uint8_t user, const std::string& hash) {
  auto fake = std::make_unique<FakePeer>(door);
  if (!fake->connected()) return nullptr;
  fake->sendPacket(
      0x01, wire::hello(peertest::fakeRecord(user), peertest::kServerIp, peertest::kServerPort));
  fake->sendPacket(0x54, hash);
  return fake;
}

// The first frame of that opcode the fake receives within the time-out.
bool nextOf(FakePeer& fake, uint8_t opcode, PeerFrame* frame) {
  return testsupport::waitFor([&] { return fake.poll(frame) && frame->opcode == opcode; },
                              std::chrono::seconds(15));
}

// A client's download side on loopback: its registry, socket pool and door, and a download pool
// that hears the registry's peers and the download messages of their packets.
struct ThirdClient {
  ThirdClient() : files(dir.path(), dir.path()), asked([] { return 0u; }) {
    DLPoolSetup setup;
    setup.services = &files;
    setup.sources = &asked;
    setup.connectionCount = [this] { return client.pool->connectionCount(); };
    downloads.configure(setup);
    client.serveWith([&](PeerServices& services) { services.downloads = &downloads; }, &downloads);
  }
  // The connections go while the download pool still hears of them.
  ~ThirdClient() {
    client.connector.reset();
    client.pool.reset();
    downloads.stopAll();
    while (queue.pending() > 0) queue.run(0);
  }

  // Slices of the socket pool and the download pool, each given the real time since the last,
  // until the predicate holds.
  bool runUntil(const std::function<bool()>& predicate) {
    auto last = std::chrono::steady_clock::now();
    return testsupport::waitFor(
        [&] {
          auto now = std::chrono::steady_clock::now();
          int ms = static_cast<int>(
              std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count());
          if (ms > 0) last = now;
          client.pool->run(ms);
          downloads.run(ms);
          return predicate();
        },
        std::chrono::seconds(15));
  }

  TempDir dir;
  peertest::Client client{testsupport::kLoopbackId};
  testsupport::DirServices files;
  SourceList asked;
  // What the downloads post; nothing handles it here.
  MessageQ queue;
  DLPool downloads{client.b.list, queue, client.b.options};
};

TEST_F(TwoClients, AThirdClientAskingWhileTheSlotsAreTakenWaitsWithItsRank) {
  const SharedFile file = makeFile("wanted.txt", 50000, 31);
  RunningClient b(server, {&file});
  ASSERT_TRUE(b.ok());
  ASSERT_TRUE(published({&file}));

  // Two users take B's two slots (granted, never asking for data) and a third waits first.
  PeerFrame frame;
  std::vector<std::unique_ptr<FakePeer>> waiting;
  for (uint8_t user : {0x51, 0x52}) {
    waiting.push_back(askForSlot(b.door(), user, file.hash));
    ASSERT_TRUE(waiting.back()) << std::strerror(errno) << b.state("sharer");
    ASSERT_TRUE(nextOf(*waiting.back(), 0x55, &frame));
  }
  waiting.push_back(askForSlot(b.door(), 0x53, file.hash));
  ASSERT_TRUE(waiting.back()) << std::strerror(errno) << b.state("sharer");
  ASSERT_TRUE(nextOf(*waiting.back(), 0x5C, &frame));
  EXPECT_EQ(frame.payload, wire::u32(1));

  // The third client: a download pool of its own on loopback, with B as the download's source.
  ThirdClient c;
  ASSERT_NE(c.client.port, 0);
  FileMeta record;
  record.setFileName(file.name.c_str());
  int32_t size = static_cast<int32_t>(file.data.size());
  record.setTagById(TagId::Size, &size);
  std::copy(file.hash.begin(), file.hash.end(), record.hash);
  c.downloads.startDownload(record);
  Ref<Download> d = c.downloads.findDownload(record.hash);
  ASSERT_TRUE(d);
  c.downloads.run(0);
  UserMeta sharer;
  sharer.clientId = testsupport::kLoopbackId;
  sharer.port = b.door();
  d->addSource(sharer);

  // Its source waits in B's queue, second behind the user already waiting there.
  auto source = [&]() -> FileSource* {
    auto* sources = d->getSources();
    return sources && !sources->empty() ? sources->front().get() : nullptr;
  };
  bool queued = c.runUntil([&] {
    FileSource* s = source();
    return s && s->getStatus() == SourceStatus::OnQueue && s->getRank() != 0;
  });
  ASSERT_TRUE(queued);
  EXPECT_EQ(source()->getRank(), 2);
}

// A whole client's transfer side on loopback in this process: registry, socket pool, door, a
// download pool and an upload pool serving one file, each client on a task thread of its own.
struct PoolClient {
  PoolClient(uint32_t ownId, const SharedFile& offered)
      : client(ownId), files(dir.path(), dir.path()), asked([] { return 0u; }) {
    ok = testsupport::writeFile(dir.file("offered.bin"), offered.data);
    served.hash = offered.hash;
    served.path = dir.file("offered.bin");
    DLPoolSetup setup;
    setup.services = &files;
    setup.sources = &asked;
    setup.connectionCount = [this] { return client.pool->connectionCount(); };
    downloads.configure(setup);
    client.serveWith(
        [&](PeerServices& services) {
          services.downloads = &downloads;
          services.uploads = &uploads;
        },
        &downloads);
    client.b.list.addListener(&uploads);
  }
  ~PoolClient() {
    client.connector.reset();
    client.pool.reset();
    downloads.stopAll();
    uploads.releaseSlots();
    while (queue.pending() > 0) queue.run(0);
  }

  // The download of the file, with the other client as its source.
  Ref<Download> startFrom(const SharedFile& f, PoolClient& sharer) {
    FileMeta record;
    record.setFileName(f.name.c_str());
    int32_t size = static_cast<int32_t>(f.data.size());
    record.setTagById(TagId::Size, &size);
    std::copy(f.hash.begin(), f.hash.end(), record.hash);
    downloads.startDownload(record);
    Ref<Download> d = downloads.findDownload(record.hash);
    if (!d) return d;
    downloads.run(0);
    UserMeta source;
    source.clientId = sharer.client.b.options.getOwnID();
    source.port = sharer.client.port;
    d->addSource(source);
    return d;
  }
  // One slice of every pool, given the real time since the last.
  void slice() {
    auto now = std::chrono::steady_clock::now();
    int ms =
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count());
    if (ms > 0) last = now;
    client.pool->run(ms);
    downloads.run(ms);
    uploads.run(ms);
  }
  bool received(const SharedFile& f) {
    std::string got;
    return testsupport::readFile(dir.file(f.name), &got) && got == f.data;
  }

  TempDir dir;
  peertest::Client client;
  testsupport::DirServices files;
  SourceList asked;
  // What the downloads post; nothing handles it here.
  MessageQ queue;
  DLPool downloads{client.b.list, queue, client.b.options};
  peertest::OneSharedFile served;
  UploadPool uploads{client.b.list, served, client.b.options};
  std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
  bool ok = false;
};

// Every registered connection of that client, for a failure message: who it is and which way.
std::string describePeers(PeerList& list, PoolClient& other) {
  uint8_t otherHash[16];
  other.client.b.options.getUserHash(otherHash);
  std::string text;
  ListLock lock(list.getPeers());
  for (Peer* p : ListView<Peer>(*list.getPeers())) {
    char line[512];
    i4_string hex = hashToHex(p->user().hash);
    std::snprintf(line, sizeof line, "  %s %s:%d user port %d name '%s' hash %s%s\n",
                  p->isOutgoing() ? "out" : "in", p->getIPText(), p->getPort(), p->user().port,
                  p->getName(), hex.c_str(),
                  std::memcmp(p->user().hash, otherHash, 16) == 0 ? " (the other client)" : "");
    text += line;
  }
  return text;
}

// Two clients start a download from each other at the same moment: both sources dial before
// either client runs a slice, so the greetings cross. Each user keeps one connection, each source
// keeps it through the crossing, and both files arrive byte-identical.
TEST(TwoPoolClients, DownloadingFromEachOtherAtTheSameMomentBothArrive) {
  const SharedFile fromA = makeFile("from-a.bin", 300001, 41);
  const SharedFile fromB = makeFile("from-b.bin", 200003, 42);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // Both on 127.0.0.1, the address each one's connections come from, told apart by their ports.
    PoolClient a(testsupport::kLoopbackId, fromA);
    PoolClient b(testsupport::kLoopbackId, fromB);
    ASSERT_TRUE(a.ok && b.ok && a.client.port != 0 && b.client.port != 0);
    Ref<Download> atA = a.startFrom(fromB, b);
    Ref<Download> atB = b.startFrom(fromA, a);
    ASSERT_TRUE(atA && atB);

    std::atomic<int> ready{0};
    std::atomic<bool> stop{false};
    auto taskThread = [&](PoolClient& self) {
      return std::thread([&] {
        TaskThreadScope standIn;  // this client's task thread
        ready.fetch_add(1);
        while (ready.load() < 2) std::this_thread::yield();
        while (!stop.load()) self.slice();
      });
    };
    std::thread ta = taskThread(a);
    std::thread tb = taskThread(b);
    // Received, and the completion has run to its end (it reports the end with a use of the
    // download, which must not meet the download's teardown).
    bool done = testsupport::waitFor(
        [&] {
          return a.received(fromB) && b.received(fromA) && atA->hasEnded() && atB->hasEnded();
        },
        kTransferTimeout);
    stop = true;
    ta.join();
    tb.join();
    EXPECT_TRUE(done);
    EXPECT_EQ(a.client.b.list.peerCount(), 1) << "a (port " << a.client.port << "):\n"
                                              << describePeers(a.client.b.list, b);
    EXPECT_EQ(b.client.b.list.peerCount(), 1) << "b (port " << b.client.port << "):\n"
                                              << describePeers(b.client.b.list, a);
  }
}

}  // namespace
