// The upload pool serving a fake downloader over a real loopback connection: the exact bytes of
// the slot grant and of every data block, blocks clocked by their sending, and the uses of the
// connection given back when the upload ends.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/loopback.h"
#include "support/pool_helpers.h"
#include "support/temp_dir.h"
#include "support/upload_client.h"
#include "transfers/uploads/UploadPool.h"

namespace {

using namespace peertest;
using wire::packet;
using wire::u32;

TEST(UploadLoopback, AFakeDownloaderGetsTheGrantAndEveryBlockByteForByte) {
  Client c(kOwnId);
  ASSERT_NE(c.port, 0);
  testsupport::TempDir dir;
  std::string content(20000, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 13 + (i >> 8));
  ASSERT_TRUE(testsupport::writeFile(dir.file("file.bin"), content));
  ServedDownloader served(c, dir.file("file.bin"), wire::hash(0x5A), 0x42);
  UploadPool& uploads = served.uploads;
  FakePeer* fake = served.fake.get();
  const std::string& hash = served.files.hash;
  Peer* peer = nullptr;
  ASSERT_TRUE(c.until([&] {
    return (peer =
                c.b.list.findPeerByHash(reinterpret_cast<const uint8_t*>(wire::hash(0x42).data())));
  }));
  const int uses = peer->getRefCount();
  PeerFrame frame;
  ASSERT_TRUE(served.askSlot(&frame));
  EXPECT_EQ(frameBytes(frame), packet(0x55));

  fake->sendPacket(0x47, hash + u32(0) + u32(3000) + u32(5000) + u32(3000) + u32(3100) + u32(6000));
  std::vector<std::string> expected;
  auto block = [&](uint32_t s, uint32_t e) {
    expected.push_back(packet(0x46, hash + u32(s) + u32(e) + content.substr(s, e - s)));
  };
  for (uint32_t s = 0; s < 3000; s += 512) block(s, std::min<uint32_t>(s + 512, 3000));
  block(3000, 3100);
  block(5000, 5512);
  block(5512, 6000);
  std::vector<std::string> got;
  EXPECT_TRUE(c.until([&] {
    while (fake->poll(&frame)) got.push_back(frameBytes(frame));
    return got.size() >= expected.size();
  }));
  EXPECT_EQ(got, expected);
  // Nothing more was asked: the upload ends and every use it took of the connection is back.
  EXPECT_TRUE(c.until(
      [&] { return !uploads.slots()[0]->hasUpload() && !uploads.slots()[1]->hasUpload(); }));
  EXPECT_EQ(peer->getRefCount(), uses);
  // The connections go (telling the pool) before the pool does.
  c.connector.reset();
  c.pool.reset();
}

}  // namespace

namespace {

uint32_t readU32(const std::string& s, size_t at) {
  return static_cast<uint32_t>(static_cast<uint8_t>(s[at])) |
         static_cast<uint32_t>(static_cast<uint8_t>(s[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[at + 3])) << 24;
}

// A downloader that takes only bytes it asked for and does not have yet: a block outside its
// current request, or one it already received, is refused.
struct StrictDownloader {
  std::string content;
  std::vector<bool> wanted, have;
  std::vector<std::string> refused;
  size_t largestBlock = 0;

  void ask(FakePeer& fake, const std::string& hash,
           const std::vector<std::pair<uint32_t, uint32_t>>& ranges) {
    std::fill(wanted.begin(), wanted.end(), false);
    // Always three ranges, the unused ones (0, 0): a shorter request is malformed and ends the
    // connection, taking with it whatever the upload queued on it.
    std::string starts, ends;
    for (size_t k = 0; k < 3; ++k) {
      auto [s, e] = k < ranges.size() ? ranges[k] : std::pair<uint32_t, uint32_t>{0, 0};
      for (uint32_t i = s; i < e; ++i) wanted[i] = !have[i];
      starts += wire::u32(s);
      ends += wire::u32(e);
    }
    fake.sendPacket(0x47, hash + starts + ends);
  }
  void take(const PeerFrame& frame) {
    if (frame.opcode != 0x46 || frame.payload.size() < 24) return;
    uint32_t s = readU32(frame.payload, 16), e = readU32(frame.payload, 20);
    std::string where = std::to_string(s) + "-" + std::to_string(e);
    if (s >= e || e > wanted.size() || frame.payload.size() != 24 + (e - s)) {
      refused.push_back(where + " malformed");
      return;
    }
    for (uint32_t i = s; i < e; ++i) {
      if (!wanted[i]) {
        refused.push_back(where + (have[i] ? " sent twice" : " not asked"));
        return;
      }
    }
    EXPECT_EQ(frame.payload.substr(24), content.substr(s, e - s));
    largestBlock = std::max<size_t>(largestBlock, e - s);
    for (uint32_t i = s; i < e; ++i) have[i] = true, wanted[i] = false;
  }
  bool hasAll(uint32_t s, uint32_t e) const {
    return std::all_of(have.begin() + s, have.begin() + e, [](bool b) { return b; });
  }
};

// A downloader of a file of `size` bytes asks for three ranges at a time, sliding the window by
// one range a round and asking each round only once the upload of the one before has ended;
// pauseMs passes on the pool's clock between its requests, while the slot has no upload.
void slideThreeRanges(size_t size, int pauseMs, StrictDownloader* down) {
  Client c(kOwnId);
  ASSERT_NE(c.port, 0);
  testsupport::TempDir dir;
  down->content.resize(size);
  for (size_t i = 0; i < size; ++i) down->content[i] = static_cast<char>(i * 7 + 3);
  down->wanted.assign(size, false);
  down->have.assign(size, false);
  ASSERT_TRUE(testsupport::writeFile(dir.file("file.bin"), down->content));
  ServedDownloader served(c, dir.file("file.bin"), wire::hash(0x5B), 0x43);
  UploadPool& uploads = served.uploads;
  FakePeer* fake = served.fake.get();
  const std::string& hash = served.files.hash;
  PeerFrame frame;
  ASSERT_TRUE(served.askSlot(&frame));
  ASSERT_EQ(frame.opcode, 0x55);
  auto idle = [&] {
    for (const auto& slot : uploads.slots())
      if (slot->hasUpload()) return false;
    return true;
  };
  const uint32_t r = 2000;
  for (uint32_t first = 0; first + 3 * r <= size; first += r) {
    down->ask(*fake, hash,
              {{first, first + r}, {first + r, first + 2 * r}, {first + 2 * r, first + 3 * r}});
    ASSERT_TRUE(c.until([&] {
      while (fake->poll(&frame)) down->take(frame);
      return down->hasAll(first, first + 3 * r) && idle();
    })) << "round at "
        << first;
    if (pauseMs > 0) uploads.run(pauseMs);
  }
  while (fake->poll(&frame)) down->take(frame);
  c.connector.reset();
  c.pool.reset();
}

// The next request of a downloader that keeps three ranges asked often arrives after the upload
// sent all three: the upload on that request goes on from the one that finished, so the two
// ranges already sent that the request repeats do not go out again.
TEST(UploadLoopback, ARequestAfterTheUploadFinishedSendsNoRangeTwice) {
  StrictDownloader down;
  ASSERT_NO_FATAL_FAILURE(slideThreeRanges(12000, 0, &down));
  EXPECT_TRUE(down.refused.empty()) << ::testing::PrintToString(down.refused);
}

// A downloader asks for its next three ranges as soon as the first of them is in, while the
// upload goes on with the others: by the time that request arrives the upload has often finished
// two or three of the ranges it repeats. None of them goes out again.
TEST(UploadLoopback, ARequestThatCrossedSeveralFinishedRangesSendsNoRangeTwice) {
  Client c(kOwnId);
  ASSERT_NE(c.port, 0);
  testsupport::TempDir dir;
  const uint32_t r = 1500, count = 60;
  StrictDownloader down;
  down.content.resize(size_t{r} * count);
  for (size_t i = 0; i < down.content.size(); ++i) down.content[i] = static_cast<char>(i * 5 + 1);
  down.wanted.assign(down.content.size(), false);
  down.have.assign(down.content.size(), false);
  ASSERT_TRUE(testsupport::writeFile(dir.file("file.bin"), down.content));
  ServedDownloader served(c, dir.file("file.bin"), wire::hash(0x5C), 0x44);
  FakePeer* fake = served.fake.get();
  PeerFrame frame;
  ASSERT_TRUE(served.askSlot(&frame));
  ASSERT_EQ(frame.opcode, 0x55);
  auto window = [&](uint32_t first) {
    std::vector<std::pair<uint32_t, uint32_t>> ranges;
    for (uint32_t k = first; k < first + 3 && k < count; ++k)
      ranges.emplace_back(k * r, (k + 1) * r);
    return ranges;
  };
  uint32_t first = 0;
  down.ask(*fake, served.files.hash, window(first));
  EXPECT_TRUE(c.until([&] {
    while (fake->poll(&frame)) {
      down.take(frame);
      if (first < count && down.hasAll(first * r, (first + 1) * r)) {
        ++first;
        if (first < count) down.ask(*fake, served.files.hash, window(first));
      }
    }
    return first == count || !down.refused.empty();
  })) << "at range "
      << first;
  EXPECT_TRUE(down.refused.empty()) << ::testing::PrintToString(down.refused);
  c.connector.reset();
  c.pool.reset();
}

// Uploads that each end before the pool's next tick still have their rate measured: the slot
// samples it, so the block size grows with the rate instead of staying at its first size.
TEST(UploadLoopback, TheBlockSizeFollowsTheRateOfUploadsShorterThanASample) {
  StrictDownloader down;
  ASSERT_NO_FATAL_FAILURE(slideThreeRanges(40000, 2100, &down));
  EXPECT_GT(down.largestBlock, 512u);
}

// Over loopback on a driven clock, one downloader has the line alone for eight samples, then a
// second comes to share it: each asks for three ranges a round and takes them all before the
// pool's slice, so the pool's total after each slice is what the downloaders received in its
// samples (frames whole, headers included) over their time.
TEST(UploadLoopback, TheUploadTotalIsWhatTheDownloadersReceived) {
  Client c(kOwnId);
  ASSERT_NE(c.port, 0);
  testsupport::TempDir dir;
  // A round's bytes, and a round of the pool's clock: one sample.
  constexpr uint32_t kRound = 90000;
  constexpr int kRoundMs = Upload::kSampleMs + 1;
  constexpr int kAlone = 8, kShared = 8;
  std::string content(size_t{kRound} * (kAlone + kShared), '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 3 + (i >> 10));
  ASSERT_TRUE(testsupport::writeFile(dir.file("file.bin"), content));
  ServedDownloader served(c, dir.file("file.bin"), wire::hash(0x5E), 0x45);
  UploadPool& uploads = served.uploads;
  PeerFrame frame;
  ASSERT_TRUE(served.askSlot(&frame));
  ASSERT_EQ(frame.opcode, 0x55);
  struct Downloader {
    FakePeer* fake;
    uint32_t next = 0;
    uint64_t asked = 0, received = 0, wireBytes = 0;
  };
  std::vector<Downloader> downs = {{served.fake.get()}};
  std::unique_ptr<FakePeer> second;
  // Bytes on the wire in each round.
  std::vector<uint64_t> rounds;
  double highest = 0, lowest = 2;
  for (int round = 0; round < kAlone + kShared; ++round) {
    if (round == kAlone) {
      second = greet(c, 0x46);
      ASSERT_TRUE(second);
      second->sendPacket(0x54, served.files.hash);
      ASSERT_TRUE(c.until([&] {
        uploads.run(0);
        return second->poll(&frame);
      }));
      ASSERT_EQ(frame.opcode, 0x55);
      // The first one's finished upload is still shown: the second got the other slot.
      int shown = 0;
      for (const UploadSlotView& v : uploads.slotViews()) shown += v.hasUser ? 1 : 0;
      ASSERT_EQ(shown, 2);
      downs.push_back({second.get(), static_cast<uint32_t>(content.size() / 2)});
    }
    const uint32_t range = kRound / 3 / static_cast<uint32_t>(downs.size());
    for (Downloader& d : downs) {
      std::string starts, ends;
      for (int k = 0; k < 3; ++k, d.next += range) {
        starts += u32(d.next);
        ends += u32(d.next + range);
      }
      d.fake->sendPacket(0x47, served.files.hash + starts + ends);
      d.asked += 3 * range;
    }
    uint64_t before = 0;
    for (const Downloader& d : downs) before += d.wireBytes;
    ASSERT_TRUE(c.until([&] {
      bool all = true;
      for (Downloader& d : downs) {
        while (d.fake->poll(&frame)) {
          if (frame.opcode != 0x46 || frame.payload.size() < 24) continue;
          d.received += frame.payload.size() - 24;
          d.wireBytes += frameBytes(frame).size();
        }
        all = all && d.received == d.asked;
      }
      return all;
    })) << "round "
        << round;
    uint64_t after = 0;
    for (const Downloader& d : downs) after += d.wireBytes;
    rounds.push_back(after - before);
    uploads.run(kRoundMs);
    uint64_t window = 0;
    const size_t from =
        rounds.size() > Upload::kRateSamples ? rounds.size() - Upload::kRateSamples : 0;
    for (size_t i = from; i < rounds.size(); ++i) window += rounds[i];
    const double received =
        static_cast<double>(window) / (static_cast<double>(rounds.size() - from) * kRoundMs);
    const double ratio = c.b.options.getUploadRate() / received;
    highest = std::max(highest, ratio);
    lowest = std::min(lowest, ratio);
  }
  std::printf("[ figure   ] the pool's total read %.4f to %.4f of what the downloaders received\n",
              lowest, highest);
  EXPECT_LE(highest, 1.0001);
  EXPECT_GE(lowest, 0.9999);
  second.reset();
  c.connector.reset();
  c.pool.reset();
}

// A downloader with a receive buffer of the given size that asks for a slot from its own address,
// and once granted asks for three long ranges, then reads one byte a second and asks for the part
// map every 30 s: it takes next to nothing and keeps its connection busy. It acknowledges what its
// socket takes at once. The driven clock runs far ahead of the system's timers: a segment its
// buffer has no room for waits for a resend that those timers make, so the buffer must hold the
// sender's segments (large on loopback unless an upload limit keeps them small).
struct SlowReader {
  SlowReader(uint16_t door, const std::string& from, uint8_t hashByte, const std::string& file,
             int receiveBuffer) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in local = testsupport::loopbackAddress(0);
    local.sin_addr.s_addr = inet_addr(from.c_str());
    sockaddr_in remote = testsupport::loopbackAddress(door);
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
      close(fd);
      fd = -1;
      return;
    }
    ackAtOnce();
    hash = file;
    const uint32_t id = testsupport::clientIdOf(from);
    sendAll(
        packet(0x01, wire::hello(wire::userRecord(wire::hash(hashByte), id, 6000, "slow"), 0, 0)) +
        packet(0x54, hash));
  }
  ~SlowReader() {
    if (fd >= 0) close(fd);
  }
  // The system leaves this mode on its own: set again after every read.
  void ackAtOnce() {
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
  }
  void sendAll(const std::string& bytes) {
    size_t done = 0;
    while (fd >= 0 && done < bytes.size()) {
      ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }
  // One driven second: before the grant, reads the frames that came (the grant among them); after
  // it, one byte.
  void second(int now) {
    char buffer[4096];
    if (!granted) {
      ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      ackAtOnce();
      if (n > 0) in.append(buffer, static_cast<size_t>(n));
      while (in.size() >= 6) {
        const size_t length = readU32(in, 1);
        if (in.size() < 5 + length) break;
        if (static_cast<uint8_t>(in[5]) == 0x55) granted = true;
        in.erase(0, 5 + length);
      }
      if (granted) {
        // Three ranges of 6,650,000 bytes, far more than the buffers on the way hold.
        constexpr uint32_t r = 6650000;
        sendAll(
            packet(0x47, hash + u32(0) + u32(r) + u32(2 * r) + u32(r) + u32(2 * r) + u32(3 * r)));
        grantedAt = now;
      }
      return;
    }
    if (recv(fd, buffer, 1, MSG_DONTWAIT) > 0) ++read;
    ackAtOnce();
    if ((now - grantedAt) % 30 == 0) sendAll(packet(0x4F, hash));
  }

  int fd = -1;
  std::string hash;
  std::string in;
  bool granted = false;
  int grantedAt = 0;
  int read = 0;
};

// Two slow readers hold both slots; a downloader queued behind them is granted once one of their
// uploads has moved less than one block in a minute, and gets the `asked` bytes it asks for. The
// pool's clock is driven (a second a round); the sockets are real. With an upload limit (KB/s)
// the bytes reach the sockets a little at a time.
void grantedBehindSlowReaders(float uploadLimit, int readerBuffer, uint32_t asked) {
  Client c(kOwnId, uploadLimit);
  ASSERT_NE(c.port, 0);
  testsupport::TempDir dir;
  std::string content(20000000, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 11 + (i >> 12));
  ASSERT_TRUE(testsupport::writeFile(dir.file("file.bin"), content));
  OneSharedFile files(wire::hash(0x5D), dir.file("file.bin"));
  // The line looks full to the slot tester, which then adds no slot for the one waiting.
  files.socketRate = 1e9f;
  if (uploadLimit == 0) c.b.options.setMaxUpload(1000000);
  UploadPool uploads(c.b.list, files, c.b.options);
  attachUploads(c, uploads);
  std::vector<std::unique_ptr<SlowReader>> slow;
  for (int i = 0; i < 2; ++i) {
    slow.push_back(std::make_unique<SlowReader>(c.port, "127.0.3." + std::to_string(1 + i),
                                                static_cast<uint8_t>(0x61 + i), files.hash,
                                                readerBuffer));
    ASSERT_GE(slow.back()->fd, 0);
  }
  int now = 0;
  auto driveSecond = [&] {
    ++now;
    for (int i = 0; i < 20; ++i) c.pool->run(50);
    uploads.run(1000);
    for (auto& reader : slow) reader->second(now);
  };
  while (now < 60 && !(slow[0]->granted && slow[1]->granted)) driveSecond();
  ASSERT_TRUE(slow[0]->granted && slow[1]->granted);

  // The downloader greets and asks for a place in the queue; the answers come as the driven
  // slices' budget allows.
  auto down = std::make_unique<FakePeer>(c.port);
  ASSERT_TRUE(down->connected());
  down->sendPacket(0x01, wire::hello(fakeRecord(0x42), kServerIp, kServerPort));
  down->sendPacket(0x54, files.hash);
  const int queuedAt = now;
  // Granted: a slot sent it 0x55 (the frame itself arrives in real time, not the pool's).
  auto grantedDown = [&] {
    for (const auto& slot : uploads.slots()) {
      UserMeta user;
      if (slot->getUser(user) && std::memcmp(user.hash, wire::hash(0x42).data(), 16) == 0)
        return true;
    }
    return false;
  };
  while (!grantedDown() && now < queuedAt + 200) driveSecond();
  std::string handed;
  for (const auto& slot : uploads.slots())
    if (Upload* u = slot->upload()) handed += " " + std::to_string(u->getBytesSent());
  ASSERT_TRUE(grantedDown()) << "not granted in " << now - queuedAt << " s; slow readers read "
                             << slow[0]->read << " and " << slow[1]->read
                             << " bytes; their uploads handed over" << handed << " bytes";
  std::printf("[ figure   ] granted %d s after it was queued (pool clock)\n", now - queuedAt);
  EXPECT_LE(now - queuedAt, 120);
  PeerFrame frame;
  EXPECT_TRUE(testsupport::runUntil(
      *c.pool, [&] { return down->poll(&frame) && frame.opcode == 0x55; }, std::chrono::seconds(20),
      10));

  // It gets every byte it asks for. Under a limit each slice moves what its elapsed time allows.
  const int sliceMs = uploadLimit > 0 ? 100 : 10;
  const uint32_t third = asked / 3;
  down->sendPacket(0x47, files.hash + u32(0) + u32(third) + u32(2 * third) + u32(third) +
                             u32(2 * third) + u32(3 * third));
  std::string got(3 * third, '\0');
  size_t received = 0;
  EXPECT_TRUE(testsupport::runUntil(
      *c.pool,
      [&] {
        uploads.run(sliceMs);
        while (down->poll(&frame)) {
          if (frame.opcode != 0x46 || frame.payload.size() < 24) continue;
          const uint32_t s = readU32(frame.payload, 16), e = readU32(frame.payload, 20);
          if (e > got.size() || s >= e) continue;
          got.replace(s, e - s, frame.payload.substr(24));
          received += e - s;
        }
        return received >= got.size();
      },
      std::chrono::seconds(20), sliceMs));
  EXPECT_TRUE(got == content.substr(0, got.size()));
  slow.clear();
  down.reset();
  c.connector.reset();
  c.pool.reset();
}

TEST(UploadLoopback, ADownloaderQueuedBehindSlowReadersIsGrantedAndServed) {
  grantedBehindSlowReaders(0, 65536, 300000);
}

// At 4 KB/s the buffers on the way (megabytes) go on taking bytes for many minutes after the
// readers stopped reading: what their uploads handed over says nothing of what they took.
TEST(UploadLoopback, UnderAnUploadLimitADownloaderQueuedBehindSlowReadersIsGrantedAndServed) {
  grantedBehindSlowReaders(4.0f, 2048, 12000);
}

}  // namespace

namespace {

// The upload pool of a loopback client with one small shared file, both slots held by two users
// told to start (on a clock that does not move), so everyone else who asks waits.
struct WaitingLine {
  WaitingLine() {
    if (c.port == 0) return;
    EXPECT_TRUE(testsupport::writeFile(dir.file("file.bin"), std::string(1000, 'f')));
    files = OneSharedFile(wire::hash(0x5E), dir.file("file.bin"));
    attachUploads(c, uploads);
    for (int i = 1; i <= 2; ++i) {
      const std::string from = "127.2.0." + std::to_string(i);
      holders.push_back(std::make_unique<FakePeer>(c.port, from));
      FakePeer& h = *holders.back();
      h.send(packet(0x01, wire::hello(wire::userRecord(userHash(++users),
                                                       testsupport::clientIdOf(from), 4662, "h"),
                                      0, 0)) +
             packet(0x54, files.hash));
      PeerFrame frame;
      EXPECT_TRUE(c.until([&] {
        uploads.run(0);
        while (h.poll(&frame))
          if (frame.opcode == 0x55) return true;
        return false;
      }));
    }
  }
  ~WaitingLine() {
    holders.clear();
    c.connector.reset();
    c.pool.reset();
  }
  // Each user its own hash.
  static std::string userHash(int n) {
    std::string h(16, '\x77');
    h[14] = static_cast<char>(n >> 8);
    h[15] = static_cast<char>(n & 0xFF);
    return h;
  }
  // Reads frames until the answer to a part-map request (0x50, or 0x48 when the sharing does not
  // know the file), which comes after everything asked before it on the connection; the rank
  // (0x5C) seen on the way, or 0.
  bool untilAnswered(FakePeer& fake, uint32_t* rank) {
    PeerFrame frame;
    return c.until([&] {
      while (fake.poll(&frame)) {
        if (frame.opcode == 0x5C && frame.payload.size() == 4) *rank = readU32(frame.payload, 0);
        if (frame.opcode == 0x50 || frame.opcode == 0x48) return true;
      }
      return false;
    });
  }
  // A user asks from that address, with that client ID and server (a high ID is the address
  // itself), and leaves: its rank, or 0 when it got none.
  uint32_t ask(const std::string& from, int user, uint32_t id = 0, uint32_t server = 0) {
    FakePeer fake(c.port, from);
    EXPECT_TRUE(fake.connected()) << from;
    fake.send(packet(0x01, wire::hello(wire::userRecord(
                                           userHash(user), id ? id : testsupport::clientIdOf(from),
                                           static_cast<uint16_t>(4000 + user % 1000), "u"),
                                       server, server ? kServerPort : 0)) +
              packet(0x54, files.hash) + packet(0x4F, files.hash));
    uint32_t rank = 0;
    EXPECT_TRUE(untilAnswered(fake, &rank)) << from;
    // The pool's slice sends the rank; a second request's answer comes after it.
    uploads.run(0);
    fake.sendPacket(0x4F, files.hash);
    EXPECT_TRUE(untilAnswered(fake, &rank)) << from;
    return rank;
  }

  Client c{kOwnId};
  testsupport::TempDir dir;
  OneSharedFile files;
  UploadPool uploads{c.b.list, files, c.b.options};
  std::vector<std::unique_ptr<FakePeer>> holders;
  int users = 0;
};

// Users that ask for a place from the addresses of a few /24 networks, then of many, and leave at
// once, as a flood does: one network holds a bounded share of the queue, one address a few places,
// and a newcomer from another network still gets its place and rank, even once the queue is full.
// Users behind one index server with low IDs each count at their own address.
TEST(UploadLoopback, AFloodFromFewNetworksLeavesANewcomerItsPlaceAndRank) {
  WaitingLine line;
  ASSERT_NE(line.c.port, 0);
  ASSERT_EQ(line.holders.size(), 2u);
  UploadPool& uploads = line.uploads;
  int& users = line.users;
  auto ask = [&](const std::string& from, int user, uint32_t id = 0, uint32_t server = 0) {
    return line.ask(from, user, id, server);
  };

  // One address: three places, not four; re-asking keeps the place it has.
  std::vector<uint32_t> got;
  const int first = ++users;
  got.push_back(ask("127.0.5.1", first));
  for (int i = 0; i < 3; ++i) got.push_back(ask("127.0.5.1", ++users));
  EXPECT_EQ(got, (std::vector<uint32_t>{1, 2, 3, 0}));
  // One network: 32 places, not 33.
  got.clear();
  for (int a = 2; a <= 31; ++a) got.push_back(ask("127.0.5." + std::to_string(a), ++users));
  std::vector<uint32_t> expected;
  for (uint32_t r = 4; r <= 32; ++r) expected.push_back(r);
  expected.push_back(0);
  EXPECT_EQ(got, expected);
  EXPECT_EQ(ask("127.0.5.1", first), 1u);
  // Three users with low IDs given by one index server, each at its own address, get a place
  // each: they are not counted at the server's address.
  got.clear();
  for (int a = 1; a <= 3; ++a)
    got.push_back(
        ask("127.0.6." + std::to_string(a), ++users, static_cast<uint32_t>(100 + a), kServerIp));
  EXPECT_EQ(got, (std::vector<uint32_t>{33, 34, 35}));

  // Eight more networks ask from every address they have, 2,000 users in all.
  for (int net = 10; net < 18; ++net)
    for (int a = 1; a <= 250; ++a)
      ask("127.0." + std::to_string(net) + "." + std::to_string(a), ++users);
  EXPECT_EQ(uploads.queue().userCount(), 35 + 8 * 32);
  // A newcomer from another network gets its place and rank at once.
  EXPECT_EQ(ask("127.1.0.1", ++users), 35u + 8 * 32 + 1);
  // Then 70 networks of 32 users each: the queue is full and the newest of the networks that
  // hold the most give their places up; a newcomer from yet another network gets its place, last
  // in line, on its first request, and the first user asked for still holds its own.
  for (int net = 0; net < 70; ++net)
    for (int a = 1; a <= 32; ++a)
      ask("127.3." + std::to_string(net) + "." + std::to_string(a), ++users);
  EXPECT_EQ(uploads.queue().userCount(), 2000);
  EXPECT_EQ(ask("127.1.1.1", ++users), 2000u);
  EXPECT_EQ(uploads.queue().userCount(), 2000);
  EXPECT_EQ(ask("127.0.5.1", first), 1u);
}

// One host claims a new low ID for every user it makes up (1, 2, 3...), each of which names an
// address and a /24 network of its own: its users count where their connections come from, three
// places at its address and 32 in its network, whatever IDs they claim. Unclaimed (high) IDs of
// other hosts of that network share the network's places.
TEST(UploadLoopback, UsersCountWhereTheirConnectionsComeFromNotByTheIdsTheyClaim) {
  WaitingLine line;
  ASSERT_NE(line.c.port, 0);
  ASSERT_EQ(line.holders.size(), 2u);
  uint32_t claimed = 0;
  std::vector<uint32_t> got;
  for (int i = 0; i < 4; ++i)
    got.push_back(line.ask("127.0.8.1", ++line.users, ++claimed, kServerIp));
  EXPECT_EQ(got, (std::vector<uint32_t>{1, 2, 3, 0}));
  // Ten more hosts of that network, three made-up users each, then one with its own address.
  got.clear();
  for (int a = 2; a <= 11; ++a)
    for (int i = 0; i < 3; ++i)
      got.push_back(line.ask("127.0.8." + std::to_string(a), ++line.users, ++claimed, kServerIp));
  got.push_back(line.ask("127.0.8.12", ++line.users));
  std::vector<uint32_t> expected;
  for (uint32_t r = 4; r <= 32; ++r) expected.push_back(r);
  expected.push_back(0);
  expected.push_back(0);
  EXPECT_EQ(got, expected);
  EXPECT_EQ(line.uploads.queue().userCount(), 32);
  // A host of another network still gets its place.
  EXPECT_EQ(line.ask("127.0.9.1", ++line.users), 33u);
}

}  // namespace

namespace {

// Two called users hold both slots: each was told to start (0x55) over the connection it asked on,
// asks for nothing, and every 9 s of the pool's clock closes its connection and greets again on a
// new one (so the slot gives it back to the head of its line and calls it again there). A third
// user waits, connected. The slots give both up 10 s after their first 0x55, not later, and call
// the one that waited.
TEST(UploadLoopback, CalledUsersThatComeBackEveryNineSecondsGiveTheirSlotsUpAfterTen) {
  Client c(kOwnId);
  ASSERT_NE(c.port, 0);
  testsupport::TempDir dir;
  ASSERT_TRUE(testsupport::writeFile(dir.file("file.bin"), std::string(1000, 'f')));
  OneSharedFile files(wire::hash(0x5F), dir.file("file.bin"));
  // The line looks full to the slot tester, which then adds no slot for the one waiting.
  files.socketRate = 1e9f;
  c.b.options.setMaxUpload(1000000);
  UploadPool uploads(c.b.list, files, c.b.options);
  attachUploads(c, uploads);
  struct User {
    std::string from;
    std::string hash;
    std::unique_ptr<FakePeer> fake;
  };
  std::vector<User> called(2);
  called[0] = {"127.0.20.1", std::string(16, '\x61'), nullptr};
  called[1] = {"127.0.21.1", std::string(16, '\x62'), nullptr};
  User waiting{"127.0.22.1", std::string(16, '\x63'), nullptr};
  auto registered = [&](const User& u) {
    return c.b.list.findPeerByHash(reinterpret_cast<const uint8_t*>(u.hash.data())) != nullptr;
  };
  auto greet = [&](User& u) {
    u.fake = std::make_unique<FakePeer>(c.port, u.from);
    ASSERT_TRUE(u.fake->connected()) << u.from;
    u.fake->sendPacket(
        0x01,
        wire::hello(wire::userRecord(u.hash, testsupport::clientIdOf(u.from), 4662, "u"), 0, 0));
    ASSERT_TRUE(c.until([&] { return registered(u); })) << u.from;
  };
  // Slices of the socket pool (no time passes) until the user received the frame.
  auto receives = [&](User& u, uint8_t opcode) {
    PeerFrame frame;
    return c.until([&] {
      while (u.fake->poll(&frame))
        if (frame.opcode == opcode) return true;
      return false;
    });
  };
  for (User& u : called) {
    ASSERT_NO_FATAL_FAILURE(greet(u));
    u.fake->sendPacket(0x54, files.hash);
    ASSERT_TRUE(c.until([&] { return uploads.queue().userCount() == 1; }));
    uploads.run(0);
    ASSERT_TRUE(receives(u, 0x55)) << u.from;
  }
  ASSERT_NO_FATAL_FAILURE(greet(waiting));
  waiting.fake->sendPacket(0x54, files.hash);
  ASSERT_TRUE(c.until([&] { return uploads.queue().userCount() == 1; }));

  // Whether the waiting user was told to start: a part-map request (0x4F) is answered after
  // everything queued on its connection before it.
  auto waitingCalled = [&] {
    waiting.fake->sendPacket(0x4F, files.hash);
    PeerFrame frame;
    bool got = false;
    EXPECT_TRUE(c.until([&] {
      while (waiting.fake->poll(&frame)) {
        got |= frame.opcode == 0x55;
        if (frame.opcode == 0x50 || frame.opcode == 0x48) return true;
      }
      return false;
    }));
    return got;
  };
  int calledAt = -1;
  int now = 0;
  for (int at : {1000, 2000, 3000, 4000, 5000, 6000, 7000, 8000, 9000, 10000, 10001, 11000, 18000,
                 27000, 36000, 45000}) {
    uploads.run(at - now);
    now = at;
    if (now % 9000 == 0) {
      for (User& u : called) {
        u.fake.reset();
        ASSERT_TRUE(c.until([&] { return !registered(u); })) << u.from;
        ASSERT_NO_FATAL_FAILURE(greet(u));
      }
      uploads.run(0);
      for (User& u : called) EXPECT_TRUE(receives(u, 0x55)) << u.from << " at " << now;
    }
    uploads.run(0);
    if (waitingCalled()) {
      calledAt = now;
      break;
    }
  }
  EXPECT_EQ(calledAt, 10001);
  called.clear();
  waiting.fake.reset();
  c.connector.reset();
  c.pool.reset();
}

}  // namespace
