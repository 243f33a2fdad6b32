// The real client shares its incoming directory and offers every file to the test index server,
// each with the hash and size computed here from the bytes; a fake peer then asks the client's
// door for one of them by hash and gets its name, part map, hash set and data.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <map>
#include <set>
#include <string>

#include "foundation/Md4.h"
#include "support/binary_driver.h"
#include "support/fake_index_server.h"
#include "support/fake_peer.h"
#include "support/fake_uploader.h"
#include "support/fake_wire.h"
#include "support/temp_dir.h"

namespace {

using testsupport::BinaryDriver;
using testsupport::FakeIndexServer;
using testsupport::FakePeer;
using testsupport::PeerFrame;
namespace wire = testsupport::wire;
using testsupport::TempDir;

constexpr size_t kPart = 9728000;

// The file hash: one part's MD4, or the MD4 of the parts' MD4s (an exact multiple of the part
// size ends with an empty part).
std::string fileHash(const std::string& data) {
  if (data.size() < kPart) return testsupport::md4Of(data);
  std::string parts;
  for (size_t at = 0; at <= data.size(); at += kPart)
    parts += testsupport::md4Of(data.substr(at, kPart));
  return testsupport::md4Of(parts);
}

TEST(SharingEndToEnd, EveryFileOfTheSharedDirectoryReachesTheServerWithItsHashAndSize) {
  TempDir dir;
  ASSERT_EQ(mkdir(dir.file("incoming").c_str(), 0700), 0);
  const std::map<std::string, std::string> files = {
      {"empty.dat", ""},
      {"note.txt", "a few bytes"},
      {"two parts.bin", testsupport::testBytes(kPart + 12345, 5)},
  };
  for (const auto& [name, data] : files)
    ASSERT_TRUE(testsupport::writeFile(dir.file("incoming/" + name), data));
  // Too large for the size field of the wire: said once, never offered.
  ASSERT_TRUE(testsupport::writeSparseFile(dir.file("incoming/huge.iso"), 0x100000000ull + 1000));

  FakeIndexServer server;
  BinaryDriver client(QUORVEX_BINARY, dir.path());
  ASSERT_TRUE(client.waitForOutput("> "));
  client.type("n 127.0.0.1 " + std::to_string(server.tcpPort()) + "\nc 1\n");
  ASSERT_TRUE(client.waitForOutput("Connected to: 127.0.0.1"));
  ASSERT_TRUE(testsupport::waitFor([&] { return server.published().size() >= files.size(); },
                                   std::chrono::seconds(60)));
  ASSERT_TRUE(client.waitForOutput("Done loading shared files."));
  EXPECT_NE(client.output().find("huge.iso: not shared, larger than 4294967295 bytes"),
            std::string::npos);

  std::map<std::string, testsupport::WireFile> offered;
  for (const auto& file : server.published()) offered[file.name()] = file;
  ASSERT_EQ(offered.size(), files.size());
  for (const auto& [name, data] : files) {
    SCOPED_TRACE(name);
    ASSERT_EQ(offered.count(name), 1u);
    EXPECT_EQ(offered[name].hash, fileHash(data));
    EXPECT_EQ(offered[name].size(), data.size());
    // The client's own Priority tag stays at home.
    EXPECT_EQ(testsupport::findTag(offered[name].tags, std::string("\x13", 1)), nullptr);
  }
  // Offered once each.
  EXPECT_EQ(server.published().size(), files.size());

  // known.met and share.dat were written at the end of the pass.
  client.type("q\ny\n");
  EXPECT_EQ(client.waitExit(), 1);
  std::string shareDat;
  ASSERT_TRUE(testsupport::readFile(dir.file("share.dat"), &shareDat));
  EXPECT_NE(shareDat.find("/incoming"), std::string::npos);
  struct stat st;
  EXPECT_EQ(stat(dir.file("known.met").c_str(), &st), 0);
}

// The next frame from the client, passing over queue-rank notices (0x5C), which may come or not
// depending on the time slice in which the upload slot takes the requester.
bool nextFrame(FakePeer& peer, PeerFrame* out) {
  return testsupport::waitFor([&] {
    while (peer.poll(out)) {
      if (out->opcode != 0x5C) return true;
    }
    return false;
  });
}

TEST(SharingEndToEnd, AFakePeerAsksTheDoorForASharedFileByHash) {
  TempDir dir;
  ASSERT_EQ(mkdir(dir.file("incoming").c_str(), 0700), 0);
  const std::string name = "two parts.bin";
  const std::string data = testsupport::testBytes(kPart + 4321, 9);
  ASSERT_TRUE(testsupport::writeFile(dir.file("incoming/" + name), data));
  const std::string hash = fileHash(data);

  FakeIndexServer server;
  BinaryDriver client(QUORVEX_BINARY, dir.path());
  ASSERT_TRUE(client.waitForOutput("> "));
  client.type("n 127.0.0.1 " + std::to_string(server.tcpPort()) + "\nc 1\n");
  ASSERT_TRUE(client.waitForOutput("Connected to: 127.0.0.1"));
  ASSERT_TRUE(testsupport::waitFor([&] { return server.published().size() >= 1; },
                                   std::chrono::seconds(60)));

  FakePeer peer(client.doorPort());
  ASSERT_TRUE(peer.connected());
  const std::string me = wire::hash(0x42);
  peer.sendPacket(0x01, wire::hello(wire::userRecord(me, 0x0100007F, 4662, "fake"), 0, 0));
  PeerFrame frame;
  ASSERT_TRUE(nextFrame(peer, &frame));
  EXPECT_EQ(frame.opcode, 0x4C);

  struct Ask {
    const char* name;
    uint8_t opcode;
    std::string payload;
    uint8_t answer;
    std::string answerPayload;
  };
  const std::string unshared = wire::hash(0x77);
  const Ask asks[] = {
      {"file name", 0x58, hash, 0x59, hash + wire::str(name)},
      // A complete file: an empty map, read as every part.
      {"part map", 0x4F, hash, 0x50, hash + wire::u16(0)},
      {"hash set", 0x51, hash, 0x52,
       hash + wire::u16(2) + testsupport::md4Of(data.substr(0, kPart)) +
           testsupport::md4Of(data.substr(kPart))},
      {"part map of an unshared file", 0x4F, unshared, 0x48, unshared},
      {"hash set of an unshared file", 0x51, unshared, 0x48, unshared},
  };
  for (const Ask& ask : asks) {
    SCOPED_TRACE(ask.name);
    peer.sendPacket(ask.opcode, ask.payload);
    ASSERT_TRUE(nextFrame(peer, &frame));
    EXPECT_EQ(frame.opcode, ask.answer);
    EXPECT_EQ(frame.payload, ask.answerPayload);
  }

  // A slot is asked for and granted, then three ranges (one across the part boundary) come back
  // in blocks whose bytes are the file's.
  peer.sendPacket(0x54, hash);
  ASSERT_TRUE(nextFrame(peer, &frame));
  ASSERT_EQ(frame.opcode, 0x55);
  const uint32_t ranges[3][2] = {
      {0, 600},
      {static_cast<uint32_t>(kPart - 700), static_cast<uint32_t>(kPart + 300)},
      {static_cast<uint32_t>(data.size() - 100), static_cast<uint32_t>(data.size())}};
  peer.sendPacket(0x47, hash + wire::u32(ranges[0][0]) + wire::u32(ranges[1][0]) +
                            wire::u32(ranges[2][0]) + wire::u32(ranges[0][1]) +
                            wire::u32(ranges[1][1]) + wire::u32(ranges[2][1]));
  std::set<uint32_t> missing;
  for (const auto& r : ranges)
    for (uint32_t at = r[0]; at < r[1]; ++at) missing.insert(at);
  while (!missing.empty()) {
    ASSERT_TRUE(nextFrame(peer, &frame)) << missing.size() << " bytes not sent";
    ASSERT_EQ(frame.opcode, 0x46);
    ASSERT_GE(frame.payload.size(), 24u);
    ASSERT_EQ(frame.payload.substr(0, 16), hash);
    uint32_t start = 0;
    uint32_t end = 0;
    std::memcpy(&start, frame.payload.data() + 16, 4);
    std::memcpy(&end, frame.payload.data() + 20, 4);
    ASSERT_LE(start, end);
    ASSERT_EQ(frame.payload.size(), 24u + (end - start));
    ASSERT_EQ(frame.payload.substr(24), data.substr(start, end - start)) << start;
    for (uint32_t at = start; at < end; ++at) ASSERT_EQ(missing.erase(at), 1u) << at;
  }
}

}  // namespace
