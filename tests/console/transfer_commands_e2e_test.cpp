// The real client shares a directory typed with "a", lists the shared directories and the hashed
// files, and stops sharing the directory again with "u".
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "support/binary_driver.h"
#include "support/temp_dir.h"

namespace {

using testsupport::BinaryDriver;
using testsupport::TempDir;

constexpr const char* kDone = "Done loading shared files.\n";

// Types the line and returns what the client printed for it, up to its next prompt.
std::string answer(BinaryDriver& client, const std::string& line) {
  size_t mark = client.output().size();
  int prompts = client.count("> ");
  client.type(line + "\n");
  if (!client.waitForOutput("> ", prompts + 1)) return "(no prompt)";
  std::string out = client.output().substr(mark);
  return out.substr(0, out.find("> "));
}

TEST(TransferCommandsEndToEnd, ADirectoryIsSharedListedAndUnshared) {
  TempDir dir;
  ASSERT_EQ(mkdir(dir.file("music").c_str(), 0700), 0);
  ASSERT_TRUE(testsupport::writeFile(dir.file("music/song.txt"), "a few bytes"));
  BinaryDriver client(QUORVEX_BINARY, dir.path());
  ASSERT_TRUE(client.waitForOutput("> "));
  ASSERT_TRUE(client.waitForOutput(kDone));

  // Each command is answered by its prompt before the next is typed; the hashing pass it starts
  // reports when it is done, before or after that prompt.
  answer(client, "a music");
  ASSERT_TRUE(client.waitForOutput(kDone, 2));
  EXPECT_EQ(answer(client, "vs"),
            "(1) " + dir.file("incoming") + "\n(2) " + dir.file("music") + "\n");
  EXPECT_EQ(answer(client, "vf"),
            "Name\tSize\tType\tFormat\tPriority\t\n(1) song.txt\t11\tDoc\ttxt\t0\t\n");

  answer(client, "u 2");
  ASSERT_TRUE(client.waitForOutput(kDone, 3));
  EXPECT_EQ(answer(client, "vs"), "(1) " + dir.file("incoming") + "\n");
  EXPECT_EQ(answer(client, "vf"), "None.\n");

  client.type("q\ny\n");
  EXPECT_EQ(client.waitExit(), 1);
}

// The options view shows the transfer settings in force, not the values loaded at start.
TEST(TransferCommandsEndToEnd, OptionsShowTheSettingsJustChanged) {
  TempDir dir;
  BinaryDriver client(QUORVEX_BINARY, dir.path());
  ASSERT_TRUE(client.waitForOutput("> "));
  ASSERT_TRUE(client.waitForOutput(kDone));
  EXPECT_EQ(answer(client, "save -"), "do not save corrupted\n");
  std::string options = answer(client, "vo");
  EXPECT_NE(options.find("SaveCorrupted:\t\t0\n"), std::string::npos) << options;
  EXPECT_NE(options.find("Door Port:\t\t" + std::to_string(client.doorPort()) + "\n"),
            std::string::npos)
      << options;
  client.type("q\ny\n");
  EXPECT_EQ(client.waitExit(), 1);
}

}  // namespace
