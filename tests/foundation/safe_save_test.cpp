// Whole-file saves: planted links, modes, failures and the numbering of copies kept aside.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "foundation/SafeSave.h"
#include "support/temp_dir.h"
#include "v4oru/file/file.h"

namespace {

using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

// Wraps saveWholeFile with a writer that succeeds only when write reports every byte of the text.
// A short or failed write makes the callback return false, so the save fails with it.
bool saveText(const std::string& path, const std::string& text,
              i4_file_secrecy secrecy = i4_file_secrecy::plain) {
  return saveWholeFile(
      path.c_str(),
      [&](i4_file* f) {
        return f->write(text.data(), static_cast<int>(text.size())) ==
               static_cast<int>(text.size());
      },
      secrecy);
}

// Uses lstat so that a symlink reports its own mode, not its target's. Masking with 07777 keeps
// the permission, set-id and sticky bits. A path that cannot be stat'ed gives 0, which matches no
// expected mode.
unsigned modeOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? static_cast<unsigned>(st.st_mode & 07777) : 0u;
}

// Sorted, so comparisons with the expected vectors do not depend on the order the directory is
// listed in.
std::vector<std::string> namesIn(const TempDir& dir) {
  std::vector<std::string> names;
  for (auto& e : std::filesystem::directory_iterator(dir.path()))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Each pass uses fresh directories, so a link planted in one pass cannot affect the next.
TEST(SafeSave, PlantedLinksAreNeverWrittenThrough) {
  // A link where the old save put its temporary file, and one at the target itself: the save
  // replaces the target's name, never the file a link points to.
  for (const char* planted : {"pref.met.tmp", "pref.met"}) {
    SCOPED_TRACE(planted);
    TempDir dir;
    TempDir elsewhere;
    const std::string victim = elsewhere.file("victim");
    ASSERT_TRUE(writeFile(victim, "precious"));
    // The link in dir points into another directory. Any save that wrote through it would change
    // "precious" in the victim file.
    ASSERT_EQ(::symlink(victim.c_str(), dir.file(planted).c_str()), 0);
    ASSERT_TRUE(saveText(dir.file("pref.met"), "new settings", i4_file_secrecy::secret));
    std::string bytes;
    ASSERT_TRUE(readFile(victim, &bytes));
    EXPECT_EQ(bytes, "precious");
    ASSERT_TRUE(readFile(dir.file("pref.met"), &bytes));
    EXPECT_EQ(bytes, "new settings");
    struct stat st;
    ASSERT_EQ(::lstat(dir.file("pref.met").c_str(), &st), 0);
    // lstat must find a regular file under the target's name: the link itself was replaced, and
    // nothing was written through it.
    EXPECT_TRUE(S_ISREG(st.st_mode));
  }
}

TEST(SafeSave, ModesOfNewAndReplacedFiles) {
  TempDir dir;
  // Fixes the umask so the expected modes are predictable: 0644 for a new plain file, and 0600 for
  // a new secret one whatever the umask allows.
  mode_t mask = ::umask(022);
  EXPECT_TRUE(saveText(dir.file("secret"), "a", i4_file_secrecy::secret));
  EXPECT_EQ(modeOf(dir.file("secret")), 0600u);
  EXPECT_TRUE(saveText(dir.file("plain"), "a"));
  EXPECT_EQ(modeOf(dir.file("plain")), 0644u);
  // The user's own choice survives the replacement, stricter or looser.
  ASSERT_EQ(::chmod(dir.file("secret").c_str(), 0400), 0);
  ASSERT_EQ(::chmod(dir.file("plain").c_str(), 0660), 0);
  EXPECT_TRUE(saveText(dir.file("secret"), "b", i4_file_secrecy::secret));
  EXPECT_TRUE(saveText(dir.file("plain"), "b"));
  EXPECT_EQ(modeOf(dir.file("secret")), 0400u);
  EXPECT_EQ(modeOf(dir.file("plain")), 0660u);
  ::umask(mask);
  // Only the two targets remain, so neither save left a temporary file or kept copy behind.
  EXPECT_EQ(namesIn(dir), (std::vector<std::string>{"plain", "secret"}));
}

TEST(SafeSave, AFailedSaveLeavesTheOldFileAndNoTemporaryFile) {
  TempDir dir;
  const std::string path = dir.file("list.met");
  ASSERT_TRUE(saveText(path, "old"));
  // A writer that reports failure without writing anything. It uses the default plain secrecy.
  EXPECT_FALSE(saveWholeFile(path.c_str(), [](i4_file*) { return false; }));
  {
    // The limit lives only inside this block, so the saves after the closing brace are not held to
    // it. Inside it, the save of 21 bytes is expected to fail.
    testsupport::FileSizeLimit limit(2);
    EXPECT_FALSE(saveText(path, "longer than the limit"));
  }
  std::string bytes;
  ASSERT_TRUE(readFile(path, &bytes));
  EXPECT_EQ(bytes, "old");
  EXPECT_EQ(namesIn(dir), std::vector<std::string>{"list.met"});
  // A parent directory that does not exist makes the save fail; it does not create the
  // directories.
  EXPECT_FALSE(saveText(dir.file("no/such/dir/x"), "x"));
}

// Each pass rewrites the target with new content before keeping it aside, so the second loop
// proves that no earlier copy was overwritten. The suffixes go .bad, then .bad.1, then .bad.2.
TEST(SafeSave, KeptCopiesAreNumberedAndNeverReplaced) {
  TempDir dir;
  const std::string path = dir.file("server.met");
  const char* const expected[] = {".bad", ".bad.1", ".bad.2"};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(writeFile(path, "copy " + std::to_string(i)));
    i4_string kept;
    ASSERT_TRUE(keepAside(path.c_str(), &kept));
    EXPECT_EQ(std::string(kept.c_str()), path + expected[i]);
  }
  for (int i = 0; i < 3; ++i) {
    std::string bytes;
    ASSERT_TRUE(readFile(path + expected[i], &bytes));
    EXPECT_EQ(bytes, "copy " + std::to_string(i));
  }
  i4_string kept;
  // The last keepAside moved the target away, so there is no file at the path to keep.
  EXPECT_FALSE(keepAside(path.c_str(), &kept));  // nothing left to move
}

// Leftovers of killed saves go; a save of this process still being written is not one of them,
// and completes.
TEST(SafeSave, LeftoversGoButASaveInProgressStays) {
  TempDir dir;
  const std::string path = dir.file("server.met");
  // A leftover named as a killed save would leave it: the target's name, ".tmp-", and twelve
  // characters.
  ASSERT_TRUE(writeFile(path + ".tmp-0123456789ab", "killed"));
  i4_replacement_file live;
  ASSERT_TRUE(live.open(path.c_str(), i4_file_secrecy::plain));
  ASSERT_TRUE(live.write("new", 3));
  // Runs while live's temporary file is still open and partly written. Only the leftover is
  // removed; the target does not exist yet.
  removeStaleTemporaries(path.c_str());
  // temp_path is a full path. Dropping the directory and its separator leaves the bare name that
  // namesIn reports.
  const std::string liveName = live.temp_path().substr(dir.path().size() + 1);
  EXPECT_EQ(namesIn(dir), std::vector<std::string>{liveName});
  ASSERT_TRUE(live.commit());
  std::string bytes;
  ASSERT_TRUE(readFile(path, &bytes));
  EXPECT_EQ(bytes, "new");
}

}  // namespace
