// The real client and its state files: a save that fails at quit is reported with the file's
// name, and what a killed save left behind is cleared at start, the client's own names only.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/binary_driver.h"
#include "support/fake_peer.h"
#include "support/fake_uploader.h"
#include "support/fake_wire.h"
#include "support/temp_dir.h"

namespace {

using testsupport::BinaryDriver;
using testsupport::TempDir;

constexpr const char* kHashDone = "Done loading shared files.\n";

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// A directory with something in it at path: no file can be renamed over it.
bool directoryInTheWay(const std::string& path) {
  if (exists(path) && ::unlink(path.c_str()) != 0) return false;
  return ::mkdir(path.c_str(), 0700) == 0 && testsupport::writeFile(path + "/x", "x");
}

TEST(StateFilesEndToEnd, EverySaveThatFailsAtQuitIsReportedWithItsFile) {
  TempDir dir;
  BinaryDriver client(QUORVEX_BINARY, dir.path());
  ASSERT_TRUE(client.started());
  ASSERT_TRUE(client.waitForOutput(kHashDone));
  ASSERT_TRUE(client.waitForOutput("> "));
  const std::string hash = testsupport::testHash(9);
  client.type("n 10.0.0.1 4661\nn 10.0.0.2 4661\ndllink qvx4://|file|f.bin|5000|" +
              testsupport::hexHash(hash) + "|\n");
  const std::string record = dir.file("temp/1.part.met");
  ASSERT_TRUE(testsupport::waitFor([&] { return exists(record); }));

  const std::vector<std::string> files = {"server.met", "friend.met", "known.met", "share.dat",
                                          "pref.met"};
  for (const std::string& name : files) ASSERT_TRUE(directoryInTheWay(dir.file(name))) << name;
  ASSERT_TRUE(directoryInTheWay(record));
  client.type("q\ny\n");
  EXPECT_EQ(client.waitExit(), 1);

  const std::string out = client.output();
  for (const char* name : {"server.met", "friend.met", "known.met", "share.dat"})
    EXPECT_NE(out.find("Error saving: " + dir.file(name) + "\n"), std::string::npos) << name;
  EXPECT_NE(out.find("ERROR: partial info not saved: " + record), std::string::npos);
  EXPECT_NE(out.find("Settings couldn't be saved: " + dir.file("pref.met")), std::string::npos);
}

TEST(StateFilesEndToEnd, StartRemovesTheLeftoversOfKilledSavesAndNothingElse) {
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.file("temp").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(dir.file("incoming").c_str(), 0700), 0);
  const std::string suffix = ".tmp-0123456789ab";
  const std::vector<std::string> leftovers = {
      "pref.met" + suffix,
      "server.met" + suffix,
      "known.met" + suffix,
      "friend.met" + suffix,
      "share.dat" + suffix,
      "temp/7.part.met" + suffix,
      // Copies into the incoming directory, or into the temp directory when it moved, from
      // another file system.
      "incoming/.i4move-0123456789ab",
      "temp/.i4move-0123456789ab",
  };
  const std::vector<std::string> others = {
      "server.met.tmp-0123456789a",    // a digit short
      "server.met.tmp-0123456789AB",   // not the saves' digits
      "server.met.tmp-0123456789abc",  // a digit more
      "notes.txt" + suffix,           "tempServer.met" + suffix,      "temp/7.part" + suffix,
      "temp/pref.met" + suffix,       "incoming/.i4move-0123456789a", "incoming/big.bin" + suffix,
      ".i4move-0123456789ab",
  };
  for (const auto& name : leftovers) ASSERT_TRUE(testsupport::writeFile(dir.file(name), "x"));
  for (const auto& name : others) ASSERT_TRUE(testsupport::writeFile(dir.file(name), "x"));

  BinaryDriver client(QUORVEX_BINARY, dir.path());
  ASSERT_TRUE(client.started());
  ASSERT_TRUE(client.waitForOutput(kHashDone));
  ASSERT_TRUE(client.waitForOutput("> "));
  client.type("vd\n");
  ASSERT_TRUE(client.waitForOutput("> ", 2));
  for (const auto& name : leftovers) EXPECT_FALSE(exists(dir.file(name))) << name;
  for (const auto& name : others) EXPECT_TRUE(exists(dir.file(name))) << name;
  client.type("q\ny\n");
  EXPECT_EQ(client.waitExit(), 1);
}

// Three low-ID friends (stored as ID 0 and port 0) differ by their user hashes alone: a start and
// a quit keep all four friends of the file, not one low-ID friend.
TEST(StateFilesEndToEnd, EveryFriendOfFriendMetIsKeptOverAStart) {
  namespace wire = testsupport::wire;
  TempDir dir;
  // Disk form: u32 client ID, u16 port, user hash, then one Name tag.
  auto friendRecord = [](uint32_t id, uint16_t port, uint8_t hashByte, const std::string& name) {
    return wire::u32(id) + wire::u16(port) + wire::hash(hashByte) + wire::u32(1) + "\x02" +
           wire::u16(1) + "\x01" + wire::str(name);
  };
  const std::string records =
      friendRecord(0, 0, 0x41, "friend0") + friendRecord(0, 0, 0x42, "friend1") +
      friendRecord(0, 0, 0x43, "friend2") + friendRecord(0x0200000A, 5000, 0x44, "highfriend");
  const std::string file = std::string("\x0E") + wire::u32(4) + records;
  ASSERT_TRUE(testsupport::writeFile(dir.file("friend.met"), file));

  BinaryDriver client(QUORVEX_BINARY, dir.path());
  ASSERT_TRUE(client.started());
  ASSERT_TRUE(client.waitForOutput(kHashDone));
  ASSERT_TRUE(client.waitForOutput("> "));
  client.type("q\ny\n");
  EXPECT_EQ(client.waitExit(), 1);
  std::string saved;
  ASSERT_TRUE(testsupport::readFile(dir.file("friend.met"), &saved));
  EXPECT_EQ(saved, file);
}

}  // namespace
