// The upload pool serving a fake downloader over a real loopback connection: the exact bytes of
// the slot grant and of every data block, blocks clocked by their sending, and the uses of the
// connection given back when the upload ends.
#include <gtest/gtest.h>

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
  OneSharedFile files;
  files.hash = wire::hash(0x5A);
  files.path = dir.file("file.bin");
  UploadPool uploads(c.b.list, files, c.b.options);
  attachUploads(c, uploads);

  std::unique_ptr<FakePeer> fake = greet(c, 0x42);
  Peer* peer = nullptr;
  ASSERT_TRUE(c.until([&] {
    return (peer =
                c.b.list.findPeerByHash(reinterpret_cast<const uint8_t*>(wire::hash(0x42).data())));
  }));
  const int uses = peer->getRefCount();
  fake->sendPacket(0x54, files.hash);
  PeerFrame frame;
  ASSERT_TRUE(c.until([&] {
    uploads.run(0);
    return fake->poll(&frame);
  }));
  EXPECT_EQ(frameBytes(frame), packet(0x55));

  fake->sendPacket(0x47,
                   files.hash + u32(0) + u32(3000) + u32(5000) + u32(3000) + u32(3100) + u32(6000));
  std::vector<std::string> expected;
  auto block = [&](uint32_t s, uint32_t e) {
    expected.push_back(packet(0x46, files.hash + u32(s) + u32(e) + content.substr(s, e - s)));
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
