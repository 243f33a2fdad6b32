// TCP connections, doors and the connect registry over real loopback sockets; the far end is a
// raw POSIX socket.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/ConnectRegistry.h"
#include "foundation/SocketPool.h"
#include "foundation/TCPConnection.h"
#include "foundation/TCPDoor.h"
#include "foundation/TaskThread.h"
#include "support/heap_usage.h"
#include "support/loopback.h"
#include "support/no_thread_registry.h"
#include "support/pool_helpers.h"
#include "support/temp_dir.h"
#include "v4oru/network/socket.h"

namespace {

using namespace std::chrono_literals;
using testsupport::frame;
using testsupport::runUntil;

// What the connections of one test saw; shared with the pool's connections, which it outlives.
struct Log {
  std::vector<std::pair<int, std::string>> packets;
  int firsts = 0;
  std::atomic<int> connected{0};
  std::atomic<int> failed{0};
  // Where the last failure was reported.
  std::atomic<std::thread::id> failedOn{};
  std::atomic<int> destroyed{0};
  std::vector<class Peerish*> live;
  // Bytes of the answer to each ping (opcode 0x30); none when 0.
  int answerBytes = 0;
  int pings = 0;
  // The connections read many frames a slice (TCPConnection::readsInBulk).
  bool bulk = false;
  // New connections keep their frames out of the pool's frame budget.
  bool outOfBudget = false;
  // The opcode of each frame a connection was asked whether it awaits.
  std::vector<int> awaitAsked;
};

std::unique_ptr<TCPPacket> answer(int n);

class Peerish : public TCPConnection {
 public:
  Peerish(Log* log, i4_socket* socket) : TCPConnection(socket), log_(log) {
    log_->live.push_back(this);
    if (log_->outOfBudget) keepOutOfFrameBudget();
  }
  Peerish(Log* log, uint32_t ip, int port) : TCPConnection(ip, port), log_(log) {}
  ~Peerish() override { log_->destroyed++; }
  bool onFirstPacket(uint8_t opcode, i4_file* body) override {
    log_->firsts++;
    return onPacket(opcode, body);
  }
  bool onPacket(uint8_t opcode, i4_file* body) override {
    if (opcode == 0x30 && log_->answerBytes > 0) {
      log_->pings++;
      sendPacket(answer(log_->answerBytes));
      return true;
    }
    if (opcode == 0x20) body->read_32();
    std::string rest(static_cast<size_t>(body->size() - body->tell()), '\0');
    if (!rest.empty()) body->readAll(rest.data(), static_cast<unsigned>(rest.size()));
    log_->packets.emplace_back(opcode, rest);
    return opcode != 0x66;
  }
  bool readsInBulk() const override { return log_->bulk; }
  bool awaitsFrame(uint8_t opcode, uint32_t length) const override {
    (void)length;
    log_->awaitAsked.push_back(opcode);
    return false;
  }
  void onConnected() override { log_->connected++; }
  void onConnectFailed() override {
    log_->failedOn.store(std::this_thread::get_id());
    log_->failed++;
    TCPConnection::onConnectFailed();
  }

 private:
  Log* log_;
};

class Door : public TCPDoor {
 public:
  Door(Log* log, int port) : TCPDoor(port), log_(log) {}
  Connection* makeConnection(i4_socket* socket) override { return new Peerish(log_, socket); }
  bool acceptsMore() override { return accepting; }
  bool accepting = true;

 private:
  Log* log_;
};

std::unique_ptr<TCPPacket> packet(const std::string& body, bool closeAfter = false) {
  auto p = std::make_unique<TCPPacket>(static_cast<int>(body.size()), kPacketProtocol, closeAfter);
  p->file()->write(body.data(), static_cast<int>(body.size()));
  return p;
}

std::unique_ptr<TCPPacket> answer(int n) {
  return packet("\x31" + std::string(static_cast<size_t>(n) - 1, 'a'));
}

// Frame bytes of an answer of n bytes (opcode 0x31).
std::string answerFrame(int n) {
  return frame("\x31" + std::string(static_cast<size_t>(n) - 1, 'a'));
}

class TCPLoopback : public ::testing::Test {
 protected:
  // The test drives the tasks by hand, standing in for the task thread.
  TaskThreadScope taskThread_;

  void SetUp() override {
    testsupport::installPlainProtocol();
    pool = std::make_unique<SocketPool>(testsupport::protocols());
    door = new Door(&log, 0);
    if (!door->listen(testsupport::protocols().get(), 0)) {
      delete door;
      door = nullptr;
    }
    ASSERT_NE(door, nullptr);
    port = testsupport::boundPort(door->getSocket());
    EXPECT_FALSE(door->listen(testsupport::protocols().get(), 0));  // already listening
    pool->add(door);
    pool->run(1);
  }
  void TearDown() override {
    pool.reset();
    for (int fd : clients) ::close(fd);
  }
  // A raw client whose accepted connection is live in the pool.
  int accept() {
    int fd = testsupport::connectLoopback(port);
    clients.push_back(fd);
    size_t before = log.live.size();
    EXPECT_TRUE(runUntil(*pool, [&] { return log.live.size() > before; }));
    pool->run(1);  // the accepted connection is attached at the end of a slice
    return fd;
  }
  void send(int fd, const std::string& bytes) { ASSERT_TRUE(testsupport::sendAllFd(fd, bytes)); }

  Log log;
  std::unique_ptr<SocketPool> pool;
  Door* door = nullptr;
  uint16_t port = 0;
  std::vector<int> clients;
};

TEST_F(TCPLoopback, FramesOneByteAtATimeAndManyAtOnce) {
  int fd = accept();
  std::string first = frame("\x01hello");
  for (char byte : first) {
    send(fd, std::string(1, byte));
    pool->run(1);
  }
  ASSERT_TRUE(runUntil(*pool, [&] { return log.packets.size() == 1; }));
  send(fd, frame("\x02") + frame("\x03" + std::string(70000, 'z')) + frame("\x04!"));
  ASSERT_TRUE(runUntil(*pool, [&] { return log.packets.size() == 4; }));
  EXPECT_EQ(log.firsts, 1);
  EXPECT_EQ(log.packets[0], std::make_pair(1, std::string("hello")));
  EXPECT_EQ(log.packets[2].second.size(), 70000u);
  EXPECT_EQ(log.packets[3], std::make_pair(4, std::string("!")));
}

// Many frames in one burst, split anywhere by the reads of a bulk-reading connection, are each
// handled once and in order, and their answers (more than the socket takes at once) reach the
// far end whole and in order while it reads slowly. A connection that does not read in bulk
// handles at most two frames a slice, so requests whose answers come later cannot pile up.
TEST_F(TCPLoopback, FramesReadInBulkAndAnswersGatheredArriveWholeAndInOrder) {
  log.bulk = true;
  // More answer bytes than the socket buffers hold: most wait in the client until read.
  log.answerBytes = 2000;
  int fd = accept();
  // A small send buffer on the client's side, so that its writes fall short.
  auto* socket = dynamic_cast<i4_tcpip_sock*>(log.live.back()->getSocket());
  ASSERT_NE(socket, nullptr);
  int small = 4096;
  setsockopt(socket->descriptor(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  constexpr int kPings = 3000;
  std::string burst = frame("\x02") + frame("\x03" + std::string(70000, 'z'));
  for (int i = 0; i < kPings; ++i) burst += frame("\x30");
  burst += frame("\x04!");
  std::string expected;
  for (int i = 0; i < kPings; ++i) expected += answerFrame(2000);
  send(fd, burst);
  ASSERT_TRUE(runUntil(
      *pool, [&] { return log.packets.size() == 3 && log.pings == kPings; }, 60000ms));
  EXPECT_EQ(log.packets[1].second.size(), 70000u);
  EXPECT_EQ(log.packets[2], std::make_pair(4, std::string("!")));
  std::string received;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    testsupport::recvExactFd(fd, expected.size(), &received, 60000ms);
    done = true;
  });
  runUntil(
      *pool, [&] { return done.load(); }, 60000ms);
  reader.join();
  EXPECT_TRUE(received == expected) << received.size() << " of " << expected.size() << " bytes";

  log.bulk = false;
  int slow = accept();
  size_t before = log.packets.size();
  std::string ten;
  for (int i = 0; i < 10; ++i) ten += frame("\x05" + std::to_string(i));
  send(slow, ten);
  ASSERT_TRUE(runUntil(*pool, [&] { return log.packets.size() > before; }));
  EXPECT_LE(log.packets.size() - before, 2u);
  ASSERT_TRUE(runUntil(*pool, [&] { return log.packets.size() == before + 10; }));
  EXPECT_EQ(log.packets.back(), std::make_pair(5, std::string("9")));
}

TEST_F(TCPLoopback, HostileFramesDropOnlyTheirConnection) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"length 0", std::string("\xE3\x00\x00\x00\x00", 5)},
      {"length 0xFFFFFFFF", std::string("\xE3\xFF\xFF\xFF\xFF", 5)},
      {"wrong protocol byte", frame("\x01x", 0xC5)},
      {"refused by its handler", frame("\x66no")},
      {"handler reads past the body", frame(std::string("\x20\x01\x02", 3))},
  };
  testsupport::RecordingGateway gateway;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = accept();
    int before = log.destroyed;
    send(fd, c.bytes);
    ASSERT_TRUE(runUntil(*pool, [&] { return log.destroyed == before + 1; }));
    EXPECT_TRUE(testsupport::waitForClose(fd, 2000ms));
  }
  EXPECT_TRUE(gateway.contains("Exception in TCPConnection::doTask 0"));
  // The door and a new connection still work.
  int fd = accept();
  size_t before = log.packets.size();
  send(fd, frame("\x07ok"));
  ASSERT_TRUE(runUntil(*pool, [&] { return log.packets.size() == before + 1; }));
  EXPECT_EQ(log.packets.back(), std::make_pair(7, std::string("ok")));
}

// The unfinished frames of the pool's connections share its budget (here 300,000 bytes): past it
// the connection holding the largest goes, and its memory with it; one kept out is not counted.
TEST_F(TCPLoopback, UnfinishedFramesShareThePoolsBudget) {
  pool->frameBudget().setLimit(300000);
  int a = accept();
  int b = accept();
  log.outOfBudget = true;
  int kept = accept();
  // A frame of 1,000,000 bytes, opcode 0x10.
  const std::string head("\xE3\x40\x42\x0F\x00\x10", 6);
  FrameBudget& budget = pool->frameBudget();
  // Read 64 KiB at a time into a body that doubles: 200,000 bytes hold 262,144.
  send(a, head + std::string(200000 - 1, 'a'));
  ASSERT_TRUE(runUntil(*pool, [&] { return budget.total() == 262144; }));
  send(kept, head + std::string(500000 - 1, 'k'));
  // 100,000 bytes: past the limit at b's first 65,536, so a goes; b then holds 131,072.
  send(b, head + std::string(100000 - 1, 'b'));
  ASSERT_TRUE(runUntil(*pool, [&] { return log.destroyed == 1 && budget.total() == 131072; }));
  EXPECT_TRUE(testsupport::waitForClose(a, 2000ms));
  EXPECT_EQ(budget.holders(), 1u);
  // Under a limit that holds a whole frame, the others still take theirs.
  budget.setLimit(2000000);
  send(b, std::string(900000, 'b'));
  send(kept, std::string(500000, 'k'));
  ASSERT_TRUE(runUntil(*pool, [&] { return log.packets.size() == 2; }));
  EXPECT_EQ(log.destroyed, 1);
  EXPECT_EQ(budget.total(), 0);
}

// Whether a frame is awaited is asked once, as its body first takes memory, with the frame's
// opcode, whether the connection reads a frame at a time or many in one read.
TEST_F(TCPLoopback, WhetherAFrameIsAwaitedIsAskedOnceWithItsOpcode) {
  for (bool bulk : {false, true}) {
    SCOPED_TRACE(bulk ? "many frames a read" : "a frame at a time");
    log.bulk = bulk;
    log.awaitAsked.clear();
    int fd = accept();
    // 200,000 bytes of a frame of 1,000,000 with opcode 0x10: the body grows several times.
    send(fd, std::string("\xE3\x40\x42\x0F\x00\x10", 6) + std::string(200000 - 1, 'a'));
    TCPReadPacket& reading = log.live.back()->getReadPacket();
    ASSERT_TRUE(runUntil(*pool, [&] { return reading.getBodyBytesRead() == 200000; }));
    EXPECT_EQ(log.awaitAsked, std::vector<int>{0x10});
  }
}

// A slice in which no socket is ready serves no connection, yet it is a slice of each: whether a
// connection's read was held back is what that slice's receive budget says, not what the last
// slice that served it said.
TEST_F(TCPLoopback, ASliceThatServesNoConnectionStillTellsWhetherItsReadWasHeldBack) {
  accept();
  Peerish* c = log.live.back();
  // The far end reads nothing: the connection writes until its socket would block, and from then
  // on no socket is ready.
  for (int i = 0; i < 64; ++i) c->sendPacket(packet("\x24" + std::string(1 << 20, 'f')));
  ASSERT_TRUE(runUntil(*pool, [&] {
    pool->waitIdle(0, -1);
    return pool->getSocketSet()->ready_count() == 0;
  }));
  struct Case {
    const char* name;
    int budget;  // the receive budget of the slices that follow
    bool heldBack;
  };
  const Case cases[] = {{"the budget is back", kUnlimitedBudget, false},
                        {"the budget stays spent", 0, true}};
  const std::string unfinished = frame("\x05" + std::string(99, 'u')).substr(0, 50);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // A read step under a spent budget takes nothing of the body.
    i4_ram_file_class in(const_cast<char*>(unfinished.data()),
                         static_cast<uint32_t>(unfinished.size()), 0);
    receiveBudget = 0;
    c->readPacketFrom(&in);
    ASSERT_TRUE(c->readHeldBack());
    receiveBudget = k.budget;
    pool->waitIdle(0, -1);
    pool->run(1);
    const bool heldBack = c->readHeldBack();
    receiveBudget = kUnlimitedBudget;
    EXPECT_EQ(pool->getSocketSet()->ready_count(), 0) << "the slice served the connection";
    EXPECT_EQ(heldBack, k.heldBack);
  }
}

// A connection's frames are counted in one budget from the first byte of a body to its release:
// debug builds stop a caller that would move a held body to another budget, or take a connection
// out once the pool counts it.
TEST_F(TCPLoopback, FrameBudgetChangesOnlyWhileNoBodyIsHeldAndBeforeAttach) {
#ifdef NDEBUG
  GTEST_SKIP() << "the checks are of debug builds";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  FrameBudget other(1 << 20);
  Peerish outgoing(&log, testsupport::loopbackIP(), 1);
  outgoing.keepOutOfFrameBudget();  // not attached: allowed
  outgoing.setFrameBudget(&other);  // nothing held: allowed
  const std::string whole = frame("\x05" + std::string(99, 'u'));
  std::string begun = whole.substr(0, 50);
  i4_ram_file_class in(begun.data(), static_cast<uint32_t>(begun.size()), 0);
  outgoing.readPacketFrom(&in);
  ASSERT_GT(outgoing.getReadPacket().getBodyCapacity(), 0u);
  EXPECT_EQ(other.total(), outgoing.getReadPacket().getBodyCapacity());
  EXPECT_DEATH(outgoing.setFrameBudget(nullptr), "setFrameBudget while a frame body is held");
  outgoing.getReadPacket().reset();
  EXPECT_EQ(other.total(), 0);
  outgoing.setFrameBudget(nullptr);

  accept();
  Peerish* attached = log.live.back();
  EXPECT_DEATH(attached->keepOutOfFrameBudget(), "keepOutOfFrameBudget after attach");
#endif
}

TEST_F(TCPLoopback, PacketsGoOutInOrderAndCloseAfterMarkerEndsTheLink) {
  int fd = accept();
  Peerish* c = log.live.back();
  std::string big(200000, 'q');
  c->sendPacket(packet("\x11" + big));
  c->sendPacket(packet("\x12two"));
  c->sendPacket(packet("\x13never sent", true));
  std::string expected = frame("\x11" + big) + frame("\x12two");
  std::string got;
  bool closed = false;
  std::thread reader(
      [&] { got = testsupport::recvUpTo(fd, expected.size() + 100, 5000ms, &closed); });
  EXPECT_TRUE(runUntil(*pool, [&] { return log.destroyed == 1; }));
  reader.join();
  EXPECT_TRUE(closed);
  EXPECT_EQ(got, expected);
}

// With no slice left to run, the pool's last flush sends what is queued, whatever the budget,
// and stops at a close-after marker; a far end that does not read cannot make it wait.
TEST_F(TCPLoopback, TheLastFlushSendsWhatIsQueuedWithoutWaiting) {
  int fd = accept();
  Peerish* c = log.live.back();
  c->sendPacket(packet("\x21last words"));
  c->sendPacket(packet(std::string("\x22") + "end", true));
  c->sendPacket(packet(std::string("\x23") + "after the end"));
  accept();
  Peerish* full = log.live.back();
  // Far more than the socket buffers hold, and nobody reads it.
  for (int i = 0; i < 64; ++i)
    full->sendPacket(packet(std::string("\x24") + std::string(1 << 20, 'f')));
  sendBudget = 0;
  pool->flushOutput();
  EXPECT_EQ(sendBudget, 0);
  sendBudget = kUnlimitedBudget;
  EXPECT_GT(full->sendQueue().size(), 0);
  // The marker ended the first connection; it closes when the pool applies its changes.
  pool->applyChanges();
  bool closed = false;
  EXPECT_EQ(testsupport::recvUpTo(fd, 100, 5000ms, &closed), frame("\x21last words"));
  EXPECT_TRUE(closed);
}

TEST_F(TCPLoopback, PartlySentPacketStaysAtTheHeadAndDisconnectCloses) {
  int fd = accept();
  Peerish* c = log.live.back();
  c->sendPacket(packet("\x01" + std::string(99, 'a')));
  c->sendPacket(packet("\x02b"));
  sendBudget = 40;
  EXPECT_FALSE(c->sendNext());
  EXPECT_EQ(sendBudget, 0);
  EXPECT_FALSE(c->sendNext());  // nothing left in the budget: nothing moves
  EXPECT_EQ(c->getBytesSent(), 40);
  EXPECT_EQ(c->sendQueue().size(), 2);
  sendBudget = 1000;
  EXPECT_TRUE(c->sendNext());
  EXPECT_TRUE(c->sendNext());
  sendBudget = kUnlimitedBudget;
  EXPECT_EQ(testsupport::recvUpTo(fd, 111, 2000ms),
            frame("\x01" + std::string(99, 'a')) + frame("\x02b"));
  c->disconnect();
  EXPECT_TRUE(runUntil(*pool, [&] { return log.destroyed == 1; }));
  EXPECT_TRUE(testsupport::waitForClose(fd, 2000ms));
}

// A far end that floods small requests, each answered with a large packet, and reads nothing.
// With a cap the connection stops reading once its answers fill the cap, so the client holds a
// bounded amount whatever the far end sends, and the connection is dropped once it has stayed over
// the cap for the stall time. Without the cap every request was read and answered into the queue.
TEST_F(TCPLoopback, ANonReaderIsHeldToTheSendQueueCapThenDropped) {
  constexpr int kAnswer = 16 * 1024;
  constexpr int kPings = 4000;  // 64 MB of answers if all were queued
  constexpr int64_t kCap = 256 * 1024;
  constexpr int kStallMs = 5000;
  log.answerBytes = kAnswer;
  int fd = accept();
  Peerish* c = log.live.back();
  c->setSendQueueCap(kCap, kStallMs);
  std::string pings;
  for (int i = 0; i < kPings; ++i) pings += frame("\x30");
  size_t heapBefore = testsupport::liveHeapBytes();
  send(fd, pings);  // 24 kB: the kernel holds all of it
  // Each slice reads at most two requests, so these slices would read all of them.
  for (int i = 0; i < kPings; ++i) pool->run(0);
  size_t heapAfter = testsupport::liveHeapBytes();
  EXPECT_LT(log.pings, kPings);
  // The cap, plus the answers of the one slice that crossed it.
  EXPECT_LE(c->queuedBytes(), kCap + 2 * (kAnswer + 5));
  EXPECT_LT(heapAfter, heapBefore + 2 * 1024 * 1024)
      << "heap grew from " << heapBefore << " to " << heapAfter << " bytes";
  EXPECT_EQ(log.destroyed, 0);  // no time has passed

  // Time passes in the slices' figures: dropped once over the cap for the stall time, not before.
  for (int i = 0; i < kStallMs / 1000 - 1; ++i) pool->run(1000);
  EXPECT_EQ(log.destroyed, 0);
  EXPECT_TRUE(runUntil(
      *pool, [&] { return log.destroyed == 1; }, 5000ms, 1000));
}

// The idle wait ends only for what a connection can act on: a socket with room but nothing to send,
// or with bytes that are not read over the send-queue cap, would end every wait at once.
TEST_F(TCPLoopback, TheIdleWaitWatchesWritingOnlyWithOutputAndReadingOnlyUnderTheCap) {
  accept();
  Peerish* c = log.live.back();
  linux_event_set* set = pool->getSocketSet();
  auto watchedFor = [&](int flags) {
    pool->waitIdle(0, -1);
    int n = 0;
    for (Connection* live : {static_cast<Connection*>(door), static_cast<Connection*>(c)}) {
      auto* socket = dynamic_cast<i4_tcpip_sock*>(live->getSocket());
      if (set->watched(socket->descriptor(), socket) & flags) ++n;
    }
    return n;
  };
  EXPECT_EQ(c->wantedEvents(), kReadyRead | kReadyError);
  EXPECT_EQ(watchedFor(kReadyWrite), 0);
  EXPECT_EQ(watchedFor(kReadyRead), 2);  // the door and the connection

  c->setSendQueueCap(64);
  c->sendPacket(answer(1000));
  EXPECT_EQ(c->wantedEvents(), kReadyWrite | kReadyError);
  EXPECT_EQ(watchedFor(kReadyWrite), 1);
  EXPECT_EQ(watchedFor(kReadyRead), 1);  // the door only
}

// A far end that stops reading, then reads everything, is served to the end: its connection waits
// over the cap without reading and reads again once the queue has drained.
TEST_F(TCPLoopback, AReaderThatCatchesUpIsServedEveryAnswer) {
  constexpr int kAnswer = 16 * 1024;
  constexpr int kPings = 2000;  // 32 MB of answers: more than the kernel's buffers hold
  constexpr int64_t kCap = 64 * 1024;
  log.answerBytes = kAnswer;
  int fd = accept();
  Peerish* c = log.live.back();
  c->setSendQueueCap(kCap);
  std::string pings;
  for (int i = 0; i < kPings; ++i) pings += frame("\x30");
  send(fd, pings);
  for (int i = 0; i < kPings; ++i) pool->run(0);
  ASSERT_TRUE(c->isOverSendQueueCap());
  int paused = log.pings;
  for (int i = 0; i < 100; ++i) pool->run(0);
  EXPECT_EQ(log.pings, paused);
  ASSERT_LT(paused, kPings);

  std::string got;
  std::atomic<bool> done{false};
  const size_t expected = static_cast<size_t>(kPings) * (kAnswer + 5);
  std::thread reader([&] {
    got = testsupport::recvUpTo(fd, expected, 60000ms);
    done.store(true);
  });
  int64_t peak = 0;
  EXPECT_TRUE(runUntil(
      *pool,
      [&] {
        peak = std::max(peak, c->queuedBytes());
        return done.load();
      },
      60000ms, 0));
  reader.join();
  EXPECT_EQ(log.pings, kPings);
  EXPECT_EQ(got.size(), expected);
  EXPECT_TRUE(got.size() > kAnswer && got.substr(got.size() - kAnswer - 5) == answerFrame(kAnswer));
  EXPECT_LE(peak, kCap + 2 * (kAnswer + 5));
  EXPECT_EQ(log.destroyed, 0);
  EXPECT_EQ(c->queuedBytes(), 0);
}

// Threads other than the task thread queue packets (events, status lists) while the task thread
// sends: every byte is counted in and out exactly once, so the queue is back to zero at the end.
TEST_F(TCPLoopback, QueuedBytesAreExactWhileOtherThreadsQueue) {
  constexpr int kThreads = 4;
  constexpr int kPackets = 500;
  constexpr int kSize = 1000;
  int fd = accept();
  Peerish* c = log.live.back();
  c->setSendQueueCap(kThreads * kPackets * kSize);  // never reached: only the counting matters
  const size_t expected = static_cast<size_t>(kThreads) * kPackets * (kSize + 5);
  std::string got;
  std::thread reader([&] { got = testsupport::recvUpTo(fd, expected, 30000ms); });
  std::latch start(kThreads + 1);
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t)
    senders.emplace_back([&] {
      start.arrive_and_wait();
      for (int i = 0; i < kPackets; ++i) c->sendPacket(answer(kSize));
    });
  start.arrive_and_wait();
  std::atomic<bool> queued{false};
  std::thread joiner([&] {
    for (auto& s : senders) s.join();
    queued.store(true);
  });
  EXPECT_TRUE(runUntil(
      *pool, [&] { return queued.load() && c->sendQueue().size() == 0; }, 30000ms, 0));
  joiner.join();
  reader.join();
  EXPECT_EQ(c->queuedBytes(), 0);
  EXPECT_EQ(got.size(), expected);
}

TEST_F(TCPLoopback, DoorThatAcceptsNoMoreClosesAcceptedSockets) {
  door->accepting = false;
  int fd = testsupport::connectLoopback(port);
  clients.push_back(fd);
  bool closed = false;
  for (int i = 0; i < 100 && !closed; ++i) {
    pool->run(1);
    closed = testsupport::waitForClose(fd, 10ms);
  }
  EXPECT_TRUE(closed);
  EXPECT_TRUE(log.live.empty());
}

class ConnectTest : public ::testing::Test {
 protected:
  // The test drives the tasks by hand, standing in for the task thread.
  TaskThreadScope taskThread_;

  void SetUp() override {
    testsupport::installPlainProtocol();
    pool = std::make_unique<SocketPool>(testsupport::protocols());
  }
  void TearDown() override {
    registry.reset();
    pool.reset();
  }
  Log log;
  std::unique_ptr<SocketPool> pool;
  std::unique_ptr<ConnectRegistry> registry;
};

TEST_F(ConnectTest, SuccessfulConnectJoinsThePoolWithOnConnected) {
  testsupport::EchoServer echo;
  registry = std::make_unique<ConnectRegistry>(pool.get());
  auto* c = new Peerish(&log, testsupport::loopbackIP(), echo.port());
  ASSERT_TRUE(registry->connectAsync(c));
  ASSERT_TRUE(runUntil(*pool, [&] { return log.connected == 1; }));
  EXPECT_EQ(pool->connectionCount(), 1);
  c->sendPacket(
      packet("\x05"
             "echo"));
  ASSERT_TRUE(runUntil(*pool, [&] { return log.packets.size() == 1; }));
  EXPECT_EQ(log.packets[0], std::make_pair(5, std::string("echo")));
  EXPECT_TRUE(testsupport::waitFor([&] { return registry->pendingCount() == 0; }));
}

// The connect thread's own failure reaches the connection's owner in the pool's next slice, on
// the task thread, not on the connect thread.
TEST_F(ConnectTest, RefusedConnectIsReportedInTheNextSliceOnTheTaskThread) {
  registry = std::make_unique<ConnectRegistry>(pool.get());
  testsupport::HeldPort closed;
  const uint16_t closedPort = closed.port();
  ASSERT_TRUE(registry->connectAsync(new Peerish(&log, testsupport::loopbackIP(), closedPort)));
  ASSERT_TRUE(testsupport::waitFor([&] { return registry->pendingCount() == 0; }));
  EXPECT_EQ(log.failed, 0);
  pool->run(0);
  EXPECT_EQ(log.failed, 1);
  EXPECT_EQ(log.destroyed, 1);
  EXPECT_EQ(log.failedOn.load(), std::this_thread::get_id());
  // The destination is free again.
  EXPECT_TRUE(registry->connectAsync(new Peerish(&log, testsupport::loopbackIP(), closedPort)));
  EXPECT_TRUE(runUntil(*pool, [&] { return log.failed == 2; }));
}

// Dials while holding its own lock, as the download and upload pools do, and takes that lock
// again when it hears that a connect failed.
class LockedDialer {
 public:
  explicit LockedDialer(ConnectRegistry* registry) : registry_(registry) {}
  bool dial(TCPConnection* connection) {
    std::lock_guard<std::mutex> hold(lock_);
    dialing_ = true;
    bool started = registry_->connectAsync(connection);
    dialing_ = false;
    return started;
  }
  void connectFailed() {
    // On the dialer's own stack the lock is held: taking it again would never return.
    if (dialing_.load()) {
      ++failedWhileDialing;
      return;
    }
    std::lock_guard<std::mutex> hold(lock_);
    ++failed;
    failedOn = std::this_thread::get_id();
  }
  std::atomic<int> failed{0};
  std::atomic<int> failedWhileDialing{0};
  std::thread::id failedOn;

 private:
  ConnectRegistry* registry_;
  std::mutex lock_;
  std::atomic<bool> dialing_{false};
};

class DialedConnection : public TCPConnection {
 public:
  DialedConnection(LockedDialer* dialer, int port)
      : TCPConnection(testsupport::loopbackIP(), port), dialer_(dialer) {}
  void onConnectFailed() override {
    dialer_->connectFailed();
    TCPConnection::onConnectFailed();
  }

 private:
  LockedDialer* dialer_;
};

// An attempt whose thread cannot be created fails like any other: in the next slice, on the task
// thread, with no lock of the dialer held.
TEST_F(ConnectTest, AConnectThreadThatCannotBeCreatedFailsInTheNextSlice) {
  registry = std::make_unique<testsupport::NoThreadRegistry>(pool.get());
  LockedDialer dialer(registry.get());
  testsupport::HeldPort closed;
  EXPECT_TRUE(dialer.dial(new DialedConnection(&dialer, closed.port())));
  EXPECT_EQ(dialer.failedWhileDialing, 0);
  EXPECT_EQ(dialer.failed, 0);
  EXPECT_EQ(registry->pendingCount(), 0);
  pool->run(0);
  EXPECT_EQ(dialer.failedWhileDialing, 0);
  EXPECT_EQ(dialer.failed, 1);
  EXPECT_EQ(dialer.failedOn, std::this_thread::get_id());
  EXPECT_EQ(pool->connectionCount(), 0);
}

// Its connect threads stop before their last step, leaving the registry, until the gate opens:
// a thread the scheduler holds up there on a loaded machine. The gate outlives the registry.
class HeldRegistry : public ConnectRegistry {
 public:
  HeldRegistry(SocketPool* pool, std::atomic<bool>* gate) : ConnectRegistry(pool) {
    beforeThreadLeaves_ = [gate] { gate->wait(false); };
  }
};

// Once an attempt has ended (handed to the pool, or failed), its destination takes a new attempt
// at once, however late its connect thread takes its last step: a server link that came up and
// dropped at once can be dialled again.
TEST_F(ConnectTest, AnEndedAttemptFreesItsDestinationBeforeItsThreadLeaves) {
  testsupport::EchoServer echo;
  testsupport::HeldPort closed;
  struct Row {
    const char* name;
    uint16_t port;
    bool connects;
  };
  std::atomic<bool> gate{false};
  // However the test ends, no thread stays held and none is left to touch the gate.
  struct Open {
    std::atomic<bool>& gate;
    std::unique_ptr<ConnectRegistry>& registry;
    ~Open() {
      gate.store(true);
      gate.notify_all();
      registry.reset();
    }
  } open{gate, registry};
  for (const Row& row :
       {Row{"connected", echo.port(), true}, Row{"refused", closed.port(), false}}) {
    SCOPED_TRACE(row.name);
    gate.store(false);
    std::atomic<int>& ended = row.connects ? log.connected : log.failed;
    const int endedBefore = ended.load();
    const int destroyedBefore = log.destroyed.load();
    registry = std::make_unique<HeldRegistry>(pool.get(), &gate);
    ASSERT_TRUE(registry->connectAsync(new Peerish(&log, testsupport::loopbackIP(), row.port)));
    ASSERT_TRUE(runUntil(*pool, [&] { return ended.load() == endedBefore + 1; }));
    EXPECT_TRUE(registry->connectAsync(new Peerish(&log, testsupport::loopbackIP(), row.port)));
    EXPECT_EQ(log.destroyed.load() - destroyedBefore, row.connects ? 0 : 1);
    // Both still count as under way until their threads are done: a caller that waits for none
    // under way sees every connection of them already in the pool.
    EXPECT_EQ(registry->pendingCount(), 2);
    gate.store(true);
    gate.notify_all();
    EXPECT_TRUE(runUntil(*pool, [&] { return ended.load() == endedBefore + 2; }));
    EXPECT_TRUE(testsupport::waitFor([&] { return registry->pendingCount() == 0; }));
    registry.reset();
  }
}

TEST_F(ConnectTest, ConnectTimesOutAndDuplicatesAreRefused) {
  testsupport::FullListener full;
  registry = std::make_unique<ConnectRegistry>(pool.get(), 600);
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(registry->connectAsync(new Peerish(&log, testsupport::loopbackIP(), full.port())));
  // Same address and port while pending: refused and deleted at once.
  EXPECT_FALSE(registry->connectAsync(new Peerish(&log, testsupport::loopbackIP(), full.port())));
  EXPECT_EQ(log.destroyed, 1);
  // Another port proceeds.
  testsupport::HeldPort other;
  EXPECT_TRUE(registry->connectAsync(new Peerish(&log, testsupport::loopbackIP(), other.port())));
  ASSERT_TRUE(runUntil(*pool, [&] { return log.failed == 2; }));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 500ms);
  EXPECT_LT(took, 4000ms);
  EXPECT_EQ(log.connected, 0);
}

TEST_F(ConnectTest, StoppingTheRegistryCancelsPendingWaits) {
  testsupport::FullListener full;
  registry = std::make_unique<ConnectRegistry>(pool.get());  // the full 8000 ms
  ASSERT_TRUE(registry->connectAsync(new Peerish(&log, testsupport::loopbackIP(), full.port())));
  std::this_thread::sleep_for(200ms);
  auto start = std::chrono::steady_clock::now();
  registry.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3000ms);
  EXPECT_EQ(log.failed, 0);
  pool->run(0);
  EXPECT_EQ(log.failed, 1);
  EXPECT_EQ(log.destroyed, 1);
}

TEST_F(ConnectTest, ConnectionThatHasASocketFailsAndLeavesThePendingList) {
  registry = std::make_unique<ConnectRegistry>(pool.get());
  auto* c = new Peerish(&log, new i4_tcpip_sock(I4_SOCKET_STREAM));
  ASSERT_TRUE(registry->connectAsync(c));
  EXPECT_TRUE(runUntil(*pool, [&] { return log.failed == 1; }));
  EXPECT_TRUE(testsupport::waitFor([&] { return registry->pendingCount() == 0; }));
  EXPECT_TRUE(registry->connectAsync(nullptr));
}

}  // namespace
