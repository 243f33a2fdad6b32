// The real client shares its incoming directory and offers every file to the test index server,
// each with the hash and size computed here from the bytes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>

#include "foundation/Md4.h"
#include "support/binary_driver.h"
#include "support/fake_index_server.h"
#include "support/fake_uploader.h"
#include "support/fake_wire.h"
#include "support/temp_dir.h"

namespace {

using testsupport::BinaryDriver;
using testsupport::FakeIndexServer;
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

  FakeIndexServer server;
  BinaryDriver client(QUORVEX_BINARY, dir.path());
  ASSERT_TRUE(client.waitForOutput("> "));
  client.type("n 127.0.0.1 " + std::to_string(server.tcpPort()) + "\nc 1\n");
  ASSERT_TRUE(client.waitForOutput("Connected to: 127.0.0.1"));
  ASSERT_TRUE(testsupport::waitFor([&] { return server.published().size() >= files.size(); },
                                   std::chrono::seconds(60)));

  std::map<std::string, testsupport::WireFile> offered;
  for (const auto& file : server.published()) offered[file.name()] = file;
  ASSERT_EQ(offered.size(), files.size());
  for (const auto& [name, data] : files) {
    SCOPED_TRACE(name);
    ASSERT_EQ(offered.count(name), 1u);
    EXPECT_EQ(offered[name].hash, fileHash(data));
    EXPECT_EQ(offered[name].size(), data.size());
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

}  // namespace
