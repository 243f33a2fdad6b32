// The upload pool serving a fake downloader over a real loopback connection: the exact bytes of
// the slot grant and of every data block, blocks clocked by their sending, and the uses of the
// connection given back when the upload ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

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
    std::string payload = hash;
    for (auto [s, e] : ranges) {
      for (uint32_t i = s; i < e; ++i) wanted[i] = !have[i];
      payload += wire::u32(s);
    }
    for (auto [s, e] : ranges) payload += wire::u32(e);
    fake.sendPacket(0x47, payload);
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

}  // namespace
