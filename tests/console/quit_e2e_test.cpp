// The real client quit in the middle of its work: two downloads receiving, an upload sending and
// a hash pass over a large shared file. Whichever way it is told to stop ("q" then "y", SIGTERM,
// the end of its input), it ends on its own with status 1, and each uploader hears that its
// transfer is over (0x49) before the connection goes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "support/binary_driver.h"
#include "support/fake_index_server.h"
#include "support/fake_peer.h"
#include "support/fake_uploader.h"
#include "support/fake_wire.h"
#include "support/peer_client.h"
#include "support/temp_dir.h"

namespace {

using testsupport::BinaryDriver;
using testsupport::FakePeer;
using testsupport::FakeUploader;
using testsupport::PeerFrame;
using testsupport::TempDir;
using testsupport::waitFor;
namespace wire = testsupport::wire;

constexpr auto kLong = std::chrono::seconds(60);
constexpr const char* kHashStart = "Loading shared files...\n";
constexpr const char* kHashDone = "Done loading shared files.\n";
// Each uploader serves this much of its file, then holds the rest, so the download stays in the
// middle of its transfer.
constexpr int64_t kServedFirst = 100000;

bool receivedOpcode(const FakeUploader& uploader, uint8_t opcode) {
  auto seen = uploader.opcodes();
  return std::find(seen.begin(), seen.end(), opcode) != seen.end();
}

// A file of `size` zero bytes that takes no disk space: long to hash, quick to make.
bool sparseFile(const std::string& path, off_t size) {
  int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  if (fd < 0) return false;
  bool ok = ::ftruncate(fd, size) == 0;
  ::close(fd);
  return ok;
}

struct QuitWay {
  const char* name;
  std::function<void(BinaryDriver&)> quit;
};

TEST(QuitEndToEnd, QuittingDuringTransfersAndHashingEndsCleanly) {
  const QuitWay ways[] = {
      {"q then y", [](BinaryDriver& c) { c.type("q\ny\n"); }},
      {"SIGTERM", [](BinaryDriver& c) { ::kill(c.pid(), SIGTERM); }},
      {"end of input", [](BinaryDriver& c) { c.closeInput(); }},
  };
  for (const QuitWay& way : ways) {
    SCOPED_TRACE(way.name);
    const std::string one = testsupport::testBytes(2000000, 1);
    const std::string two = testsupport::testBytes(3000000, 2);
    const std::string up = testsupport::testBytes(3000000, 3);
    const std::string upHash = testsupport::hashBytes(up).fileHash;
    FakeUploader first(one, "one.bin", 0x71);
    FakeUploader second(two, "two.bin", 0x72);
    first.holdAfter(kServedFirst);
    second.holdAfter(kServedFirst);
    testsupport::FakeIndexServer server;
    server.setSources(first.hashes().fileHash, {{testsupport::kLoopbackId, first.port()}});
    server.setSources(second.hashes().fileHash, {{testsupport::kLoopbackId, second.port()}});

    TempDir dir;
    ASSERT_EQ(mkdir(dir.file("incoming").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(dir.file("big").c_str(), 0700), 0);
    ASSERT_TRUE(testsupport::writeFile(dir.file("incoming/up.bin"), up));
    ASSERT_TRUE(sparseFile(dir.file("big/zeros.bin"), 1500000000));
    BinaryDriver client(QUORVEX_BINARY, dir.path());
    ASSERT_TRUE(client.waitForOutput("> "));
    ASSERT_TRUE(client.waitForOutput(kHashDone, 1, kLong));
    client.type("n 127.0.0.1 " + std::to_string(server.tcpPort()) + "\nc 1\n");
    ASSERT_TRUE(client.waitForOutput("Connected to: 127.0.0.1"));

    // Two downloads, each in the middle of its transfer.
    client.type(testsupport::fileLinkLine("one.bin", one.size(), first.hashes().fileHash));
    client.type(testsupport::fileLinkLine("two.bin", two.size(), second.hashes().fileHash));
    ASSERT_TRUE(waitFor(
        [&] { return first.bytesSent() >= kServedFirst && second.bytesSent() >= kServedFirst; },
        kLong));

    // An upload to a downloader that asks for three blocks and does not read them.
    FakePeer downloader(client.doorPort());
    ASSERT_TRUE(downloader.connected()) << std::strerror(downloader.connectError()) << "\n"
                                        << client.output();
    downloader.sendPacket(
        0x01, wire::hello(peertest::fakeRecord(0x61), peertest::kServerIp, peertest::kServerPort));
    downloader.sendPacket(0x54, upHash);
    PeerFrame frame;
    ASSERT_TRUE(waitFor([&] { return downloader.poll(&frame) && frame.opcode == 0x55; }, kLong));
    downloader.sendPacket(0x47, upHash + wire::u32(0) + wire::u32(184320) + wire::u32(368640) +
                                    wire::u32(184320) + wire::u32(368640) + wire::u32(552960));
    ASSERT_TRUE(waitFor([&] { return downloader.poll(&frame) && frame.opcode == 0x46; }, kLong));

    // A hash pass over a large file, still running when the quit comes.
    client.type("a big\n");
    ASSERT_TRUE(client.waitForOutput(kHashStart, 2, kLong));

    way.quit(client);
    EXPECT_EQ(client.waitExit(kLong), 1);
    EXPECT_EQ(client.endSignal(), 0);
    EXPECT_EQ(client.count(kHashDone), 1);
    // The pass cut short by the quit blames no file.
    EXPECT_EQ(client.count("ERROR: Couldn't hash"), 0);
    EXPECT_TRUE(waitFor([&] { return receivedOpcode(first, 0x49); }));
    EXPECT_TRUE(waitFor([&] { return receivedOpcode(second, 0x49); }));
  }
}

}  // namespace
