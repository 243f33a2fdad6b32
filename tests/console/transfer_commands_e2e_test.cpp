// The real client shares a directory typed with "a", lists the shared directories and the hashed
// files, and stops sharing the directory again with "u".
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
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

// The README's own example: "a ~/music" shares the music directory of the home directory, and
// "temp ~/dl" makes the temp directory there, never a directory named "~" where the client runs.
TEST(TransferCommandsEndToEnd, ATildeTypedStandsForTheHomeDirectory) {
  TempDir dir;
  TempDir home;
  ASSERT_EQ(mkdir(home.file("music").c_str(), 0700), 0);
  ASSERT_TRUE(testsupport::writeFile(home.file("music/song.txt"), "a few bytes"));
  // The client inherits it; each test runs in a process of its own.
  ASSERT_EQ(setenv("HOME", home.path().c_str(), 1), 0);
  BinaryDriver client(QUORVEX_BINARY, dir.path());
  ASSERT_TRUE(client.waitForOutput("> "));
  ASSERT_TRUE(client.waitForOutput(kDone));

  std::string added = answer(client, "a ~/music");
  EXPECT_EQ(added.find("not valid"), std::string::npos) << added;
  ASSERT_TRUE(client.waitForOutput(kDone, 2));
  EXPECT_EQ(answer(client, "vs"),
            "(1) " + dir.file("incoming") + "\n(2) " + home.file("music") + "\n");
  EXPECT_EQ(answer(client, "vf"),
            "Name\tSize\tType\tFormat\tPriority\t\n(1) song.txt\t11\tDoc\ttxt\t0\t\n");
  EXPECT_EQ(answer(client, "temp ~/dl"), "Temp directory is now: " + home.file("dl") + "\n");
  EXPECT_EQ(answer(client, "temp ~dl"),
            "Type the full path instead of ~dl: only a leading ~ or ~/ stands for your home "
            "directory.\n");
  client.type("q\ny\n");
  EXPECT_EQ(client.waitExit(), 1);

  struct stat st;
  EXPECT_EQ(stat(home.file("dl").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_NE(lstat(dir.file("~").c_str(), &st), 0);
  EXPECT_NE(lstat(dir.file("~dl").c_str(), &st), 0);
}

// Sharing the working directory, where the client keeps its state, shares the user's files there
// but none of the state files (pref.met holds the passwords) nor their copies.
TEST(TransferCommandsEndToEnd, TheWorkingDirectorySharedLeavesTheStateFilesOut) {
  TempDir dir;
  BinaryDriver client(QUORVEX_BINARY, dir.path());
  ASSERT_TRUE(client.waitForOutput("> "));
  ASSERT_TRUE(client.waitForOutput(kDone));
  // The first pass wrote known.met and share.dat beside the seeded pref.met.
  for (const char* name : {"notes.txt", "server.met", "friend.met", "pref.met.bad",
                           "known.met.bad.1", "pref.met.tmp-0123456789ab"})
    ASSERT_TRUE(testsupport::writeFile(dir.file(name), "a few bytes"));
  std::string added = answer(client, "a+ " + dir.path());
  EXPECT_EQ(added.find("not valid"), std::string::npos) << added;
  ASSERT_TRUE(client.waitForOutput(kDone, 2));
  EXPECT_EQ(answer(client, "vf"),
            "Name\tSize\tType\tFormat\tPriority\t\n(1) notes.txt\t11\tDoc\ttxt\t0\t\n");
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
