/*
 * Tests the file-system layer: conversion of paths to native form, opening files by flag
 * combinations, file status, directory listing and sorting, directory creation, path splitting and
 * relative paths, free space, and i4_move_file. Moving renames within one file system; across file
 * systems it copies under a temporary name and then renames. The MoveFile fixture creates one
 * temporary directory in the default location and one under /dev/shm, and the cross-device tests
 * skip when both directories share a device. Copy failures are provoked with a file size limit,
 * with a hook stored in i4_move_copied that the move calls with the source and destination, and
 * with a changed file-system user id.
 */
#include "v4oru/file/file_system.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <sys/fsuid.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace {

using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

// Uses lstat, so a symbolic link counts as existing even when its target does not.
bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// True when any of the owner, group or others execute bits is set.
bool executable(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && (st.st_mode & 0111) != 0;
}

// Sorting makes the comparisons independent of the order in which the listing returned the names.
std::vector<std::string> sorted(const std::vector<i4_string>& names) {
  std::vector<std::string> out;
  for (const i4_string& n : names) out.emplace_back(n.c_str());
  std::sort(out.begin(), out.end());
  return out;
}

// Runs the body in the given directory and returns to the previous one.
class InDirectory {
 public:
  // The previous directory is saved before changing, so the destructor can return to it even when
  // an expectation inside the scope fails.
  explicit InDirectory(const std::string& dir) {
    i4_get_cwd(previous_);
    EXPECT_TRUE(i4_chdir(dir.c_str()));
  }
  ~InDirectory() { i4_chdir(previous_.c_str()); }

 private:
  i4_string previous_;
};

TEST(NativePath, ConvertsSeparatorsAndLeadingDrives) {
  struct Case {
    std::string path;
    int size;
    std::string native;
  };
  // Only a lowercase "c:" or "x:" at the very start is mapped: "c:" is dropped and "x:" becomes
  // "/u", and backslashes become slashes. Uppercase drives and drive-like text further along stay
  // as they are. The size includes the terminator, so 300 'p's into 256 bytes give 255 of them,
  // and "c:/abc" into 3 bytes gives "/a".
  const Case cases[] = {
      {"c:/temp\\x", 256, "/temp/x"},
      {"c:\\temp\\x", 256, "/temp/x"},
      {"x:/share", 256, "/u/share"},
      {"C:/temp", 256, "C:/temp"},
      {"X:/share", 256, "X:/share"},
      {"incoming/Box: 1.avi", 256, "incoming/Box: 1.avi"},  // a drive only at the start
      {"dir/c:/x", 256, "dir/c:/x"},
      {std::string(300, 'p'), 256, std::string(255, 'p')},
      {"c:/abc", 3, "/a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.substr(0, 40));
    // The buffer is filled with '#', so a missing terminator would show up as extra characters in
    // the comparison.
    std::vector<char> buffer(static_cast<size_t>(c.size), '#');
    EXPECT_EQ(std::string(i4_native_path(c.path.c_str(), buffer.data(), c.size)), c.native);
  }
}

TEST(OpenFile, FlagsDecideAccessCreationAndTruncation) {
  TempDir dir;
  std::string name = dir.file("f");

  // Opening a missing file for reading fails and does not create it.
  EXPECT_EQ(i4_open_file(name.c_str(), I4_FILE_READ), nullptr);
  EXPECT_FALSE(exists(name));
  EXPECT_EQ(i4_open_file(name.c_str(), I4_FILE_APPEND), nullptr);  // neither read nor write

  std::unique_ptr<i4_file> f(i4_open_file(name.c_str(), I4_FILE_WRITE | I4_FILE_TRUNCATE));
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->size(), 0);
  f->write("hello world", 11);
  f.reset();
  EXPECT_FALSE(executable(name)) << "a created data file must not be executable";

  // Write without truncation overwrites in place.
  f.reset(i4_open_file(name.c_str(), I4_FILE_WRITE));
  f->write("J", 1);
  f.reset();
  std::string text;
  EXPECT_TRUE(readFile(name, &text));
  // Writing "J" replaced only the first byte of "hello world".
  EXPECT_EQ(text, "Jello world");

  // Append and truncate together: truncate wins, writes go where the position says.
  f.reset(i4_open_file(name.c_str(), I4_FILE_WRITE | I4_FILE_APPEND | I4_FILE_TRUNCATE));
  EXPECT_EQ(f->size(), 0);
  f->write("abcd", 4);
  f->seek(1);
  f->write("X", 1);
  f.reset();
  EXPECT_TRUE(readFile(name, &text));
  // After truncation the file holds "abcd"; seeking to 1 and writing "X" then gives "aXcd", so the
  // write went to the position and not to the end.
  EXPECT_EQ(text, "aXcd");

  f.reset(i4_open_file(name.c_str(), I4_FILE_WRITE | I4_FILE_APPEND));
  f->seek(0);
  f->write("!", 1);
  f.reset();
  EXPECT_TRUE(readFile(name, &text));
  // Without truncation the append flag holds: the write made after seek(0) still lands at the end,
  // giving "aXcd!".
  EXPECT_EQ(text, "aXcd!");

  // Read-only ignores append and truncate and cannot write.
  f.reset(i4_open_file(name.c_str(), I4_FILE_READ | I4_FILE_TRUNCATE));
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->size(), 5);
  // The write is refused with -1 rather than a count of 0.
  EXPECT_EQ(f->write("z", 1), -1);
  EXPECT_EQ(f->read_8(), 'a');
  f.reset();

  // A name whose native form is beyond the path limit fails instead of opening a cut name.
  std::string too_long = dir.path() + "/" + std::string(PATH_MAX, 'n');
  EXPECT_EQ(i4_open_file(too_long.c_str(), I4_FILE_WRITE), nullptr);

  // The drive form reaches the same file.
  std::string drive = "c:" + name;
  f.reset(i4_open_file(drive.c_str(), I4_FILE_READ));
  EXPECT_NE(f, nullptr);
  f.reset();

  // Unlinking accepts the drive form as well; a second unlink of the now missing file fails.
  EXPECT_TRUE(i4_unlink(("c:" + name).c_str()));
  EXPECT_FALSE(exists(name));
  EXPECT_FALSE(i4_unlink(name.c_str()));
}

TEST(OpenFile, SparseFileBeyondFourGiB) {
  TempDir dir;
  std::string name = dir.file("sparse");
  // 5 << 30 is 5368709120, so far is 5368709243, beyond any 32-bit offset; positions, sizes and
  // status must therefore carry 64-bit values.
  const int64_t far = (5LL << 30) + 123;
  std::unique_ptr<i4_file> f(
      i4_open_file(name.c_str(), I4_FILE_READ | I4_FILE_WRITE | I4_FILE_TRUNCATE));
  ASSERT_NE(f, nullptr);
  // A seek returns the new position, here far itself, although nothing exists there yet.
  ASSERT_EQ(f->seek(far), far);
  ASSERT_EQ(f->write("end", 3), 3);
  EXPECT_EQ(f->tell(), far + 3);
  EXPECT_EQ(f->size(), far + 3);
  EXPECT_EQ(f->tell(), far + 3);  // size() leaves the position where it was
  f->seek(far + 1);
  // Reads the second byte of "end", which was written at far.
  EXPECT_EQ(f->read_8(), 'n');
  // 1 << 32 is 4294967296, which lies below far in the region never written.
  f->seek(1LL << 32);
  EXPECT_EQ(f->read_8(), 0);  // inside the hole
  f.reset();

  i4_file_status status;
  ASSERT_TRUE(i4_get_file_status(name.c_str(), &status));
  // The status call and the directory listing both report the full 64-bit size.
  EXPECT_EQ(status.size, static_cast<uint64_t>(far + 3));

  i4_dir_list list;
  ASSERT_TRUE(i4_get_directory(dir.path().c_str(), list, true));
  ASSERT_EQ(list.file_status.size(), 1u);
  EXPECT_EQ(list.file_status[0].size, static_cast<uint64_t>(far + 3));
}

TEST(FileStatus, DirectoryFlagAndMissingFiles) {
  TempDir dir;
  ASSERT_TRUE(writeFile(dir.file("plain"), "12345"));
  // A FIFO is neither a directory nor a regular file, and status must still report directory as 0.
  ASSERT_EQ(mkfifo(dir.file("pipe").c_str(), 0600), 0);

  i4_file_status status;
  ASSERT_TRUE(i4_get_file_status(dir.path().c_str(), &status));
  EXPECT_EQ(status.directory, 1u);
  ASSERT_TRUE(i4_get_file_status(dir.file("plain").c_str(), &status));
  EXPECT_EQ(status.directory, 0u);
  EXPECT_EQ(status.size, 5u);
  EXPECT_GT(status.modified, 0);
  ASSERT_TRUE(i4_get_file_status(dir.file("pipe").c_str(), &status));
  EXPECT_EQ(status.directory, 0u);

  // Fields are preset to non-default values to see which ones a failed call changes: directory is
  // reset to 0 while size keeps 77.
  status.directory = 1;
  status.size = 77;
  EXPECT_FALSE(i4_get_file_status(dir.file("missing").c_str(), &status));
  EXPECT_EQ(status.directory, 0u);
  EXPECT_EQ(status.size, 77u);  // the rest unchanged
}

TEST(Directory, ListsEntriesAndSortsByStatus) {
  TempDir dir;
  ASSERT_TRUE(writeFile(dir.file("a"), "aaa"));
  ASSERT_TRUE(writeFile(dir.file("b"), "b"));
  ASSERT_TRUE(writeFile(dir.file("c"), "cc"));
  ASSERT_TRUE(i4_mkdir(dir.file("d").c_str()));
  // A symbolic link to the directory d, which the listing is expected to put among the
  // directories.
  ASSERT_EQ(symlink("d", dir.file("link").c_str()), 0);

  // The working directory is read before and after the listing to check that i4_get_directory
  // leaves it unchanged.
  i4_string before;
  i4_get_cwd(before);
  i4_dir_list list;
  ASSERT_TRUE(i4_get_directory(dir.path().c_str(), list, true));
  i4_string after;
  i4_get_cwd(after);
  EXPECT_EQ(before, after);

  EXPECT_EQ(sorted(list.files), (std::vector<std::string>{"a", "b", "c"}));
  // "." and "..", as well as the link to a directory, are listed as directories; file_status holds
  // one entry per file, three here.
  EXPECT_EQ(sorted(list.dirs), (std::vector<std::string>{".", "..", "d", "link"}));
  ASSERT_EQ(list.file_status.size(), 3u);

  // With 3 as the sort argument the files come out in ascending size, b (1 byte), c (2), a (3),
  // and file_status is reordered along with them.
  i4_sort_directory(list, 3);
  std::vector<std::string> by_size;
  for (const i4_string& n : list.files) by_size.emplace_back(n.c_str());
  EXPECT_EQ(by_size, (std::vector<std::string>{"b", "c", "a"}));
  EXPECT_EQ(list.file_status[0].size, 1u);
  EXPECT_EQ(list.file_status[2].size, 3u);

  i4_dir_list without;
  // When asked for no status, the names are still listed and file_status stays empty.
  ASSERT_TRUE(i4_get_directory(dir.path().c_str(), without, false));
  EXPECT_EQ(without.files.size(), 3u);
  EXPECT_TRUE(without.file_status.empty());

  i4_dir_list none;
  // Both a missing path and a path naming a plain file make the listing fail.
  EXPECT_FALSE(i4_get_directory(dir.file("missing").c_str(), none, false));
  EXPECT_FALSE(i4_get_directory(dir.file("a").c_str(), none, false));
}

TEST(Directory, MakesWholePaths) {
  TempDir dir;
  std::string deep = dir.file("a/b/c");
  // Each missing component from a through c is created.
  EXPECT_TRUE(i4_mkdir_path(deep.c_str()));
  i4_file_status status;
  EXPECT_TRUE(i4_get_file_status(deep.c_str(), &status) && status.directory == 1);
  EXPECT_TRUE(i4_mkdir_path(deep.c_str()));  // existing directories are fine
  // A trailing slash is accepted.
  EXPECT_TRUE(i4_mkdir_path((dir.file("x/y") + "/").c_str()));
  EXPECT_TRUE(exists(dir.file("x/y")));
  // Plain i4_mkdir, unlike i4_mkdir_path, fails on a directory that exists already.
  EXPECT_FALSE(i4_mkdir(deep.c_str()));

  ASSERT_TRUE(writeFile(dir.file("f"), ""));
  // f is a file, so nothing can be made below it and no f/b is left behind; an empty path fails as
  // well.
  EXPECT_FALSE(i4_mkdir_path(dir.file("f/b/c").c_str()));
  EXPECT_FALSE(exists(dir.file("f/b")));
  EXPECT_FALSE(i4_mkdir_path(""));
}

TEST(Paths, SplitIntoDirectoryNameAndExtension) {
  struct Case {
    const char* path;
    const char* directory;
    const char* name;
    const char* extension;
  };
  // Directory and extension stay untouched ("(kept)") when the path has none. The extension is
  // taken after the last dot of the final component only, so "a.b/c" has none. A backslash also
  // separates; "/root.met" gives an empty directory; ".hidden" gives an empty name and the
  // extension "hidden".
  const Case cases[] = {
      {"dir/sub/file.tar.gz", "dir/sub", "file.tar", "gz"},
      {"file", "(kept)", "file", "(kept)"},
      {"a.b/c", "a.b", "c", "(kept)"},
      {"dir\\win.txt", "dir", "win", "txt"},
      {"/root.met", "", "root", "met"},
      {"dir/.hidden", "dir", "", "hidden"},
      {"dir/", "dir", "", "(kept)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    i4_string directory("(kept)");
    i4_string name("(kept)");
    i4_string extension("(kept)");
    EXPECT_TRUE(i4_split_path(c.path, directory, name, extension));
    EXPECT_STREQ(directory.c_str(), c.directory);
    EXPECT_STREQ(name.c_str(), c.name);
    EXPECT_STREQ(extension.c_str(), c.extension);
  }
}

TEST(Paths, WorkingDirectoryFullAndRelative) {
  TempDir dir;
  ASSERT_TRUE(i4_mkdir_path(dir.file("home/ab/c").c_str()));
  ASSERT_TRUE(i4_mkdir_path(dir.file("home/ac/x").c_str()));
  i4_string root;
  // root is the full form of the temporary directory, the form that i4_get_cwd is expected to
  // report inside it.
  ASSERT_TRUE(i4_full_path(dir.path().c_str(), root));

  struct Case {
    const char* cwd;
    const char* target;
    const char* relative;
  };
  // The relative path is taken from the working directory to the target: a child gives "ab/c", the
  // parent gives "../" with a trailing slash, and the same directory gives an empty string.
  const Case cases[] = {
      {"home", "home/ab/c", "ab/c"},
      {"home/ab/c", "home/ab", "../"},
      {"home/ab", "home/ac/x", "../ac/x"},  // "ab" and "ac" share no component
      {"home/ab/c", "home/ac/x", "../../ac/x"},
      {"home/ab", "home/ab", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cwd) + " -> " + c.target);
    // One InDirectory per case, so each case starts again from the original working directory once
    // the scope ends.
    InDirectory in(dir.file(c.cwd));
    i4_string cwd;
    EXPECT_TRUE(i4_get_cwd(cwd));
    EXPECT_EQ(std::string(cwd.c_str()), std::string(root.c_str()) + "/" + c.cwd);
    i4_string relative;
    std::string target = std::string(root.c_str()) + "/" + c.target;
    EXPECT_TRUE(i4_relative_path(target.c_str(), relative));
    EXPECT_STREQ(relative.c_str(), c.relative);
  }

  i4_string full;
  // A path that cannot be resolved makes i4_full_path fail, and the output then holds the input
  // unchanged.
  EXPECT_FALSE(i4_full_path(dir.file("missing/x").c_str(), full));
  EXPECT_EQ(std::string(full.c_str()), dir.file("missing/x"));
  EXPECT_FALSE(i4_chdir(dir.file("missing").c_str()));
}

TEST(FreeSpace, AsksTheFileSystem) {
  TempDir dir;
  // A path whose directories do not exist gives the fixed value expected here rather than a
  // measurement.
  EXPECT_EQ(i4_get_free_space(dir.file("missing/deeper").c_str()), 1099494785025ULL);
  uint64_t free_space = i4_get_free_space(dir.path().c_str());
  EXPECT_GT(free_space, 0u);
  // An existing directory gives a real, positive amount that differs from kUnknownFreeSpace.
  EXPECT_NE(free_space, kUnknownFreeSpace);
}

class MoveFile : public ::testing::Test {
 protected:
  void SetUp() override {
    disk_ = std::make_unique<TempDir>();
    shm_ = std::make_unique<TempDir>("/dev/shm");
    struct stat a;
    struct stat b;
    struct statfs fs;
    ASSERT_EQ(stat(disk_->path().c_str(), &a), 0);
    ASSERT_EQ(stat(shm_->path().c_str(), &b), 0);
    // across_ is true only when the two directories lie on different devices and statfs works on
    // the /dev/shm one.
    across_ = a.st_dev != b.st_dev && statfs(shm_->path().c_str(), &fs) == 0;
    payload_.resize(100000);
    // The 100000 bytes follow a pattern that changes with position, so a missing or misplaced
    // block of the copy would show up in the comparison.
    for (size_t i = 0; i < payload_.size(); ++i) payload_[i] = static_cast<char>(i * 7 + i / 251);
  }
  std::string content(const std::string& path) {
    std::string text;
    // "(missing)" tells an absent file apart from an empty one.
    return readFile(path, &text) ? text : "(missing)";
  }
  static std::vector<std::string> entries(const std::string& directory) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(directory))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  void skipUnlessAcross() {
    if (!across_) GTEST_SKIP() << "/dev/shm and the temporary directory share a file system";
  }

  std::unique_ptr<TempDir> disk_;
  std::unique_ptr<TempDir> shm_;
  bool across_ = false;
  std::string payload_;
};

TEST_F(MoveFile, RenamesWithinOneFileSystem) {
  ASSERT_TRUE(writeFile(disk_->file("src"), payload_));
  // i4_move_file returns 0 on success and 1 on failure; moving a source that is already gone gives
  // 1.
  EXPECT_EQ(i4_move_file(disk_->file("src").c_str(), disk_->file("dst").c_str()), 0);
  EXPECT_FALSE(exists(disk_->file("src")));
  EXPECT_EQ(content(disk_->file("dst")), payload_);
  EXPECT_EQ(i4_move_file(disk_->file("src").c_str(), disk_->file("again").c_str()), 1);
}

TEST_F(MoveFile, NeverReplacesAnExistingDestination) {
  ASSERT_TRUE(writeFile(disk_->file("src"), payload_));
  ASSERT_TRUE(writeFile(disk_->file("dst"), "keep me"));
  ASSERT_TRUE(writeFile(shm_->file("dst"), "keep me too"));
  // An existing destination is refused with 1, both within the file system and across, and the
  // source keeps its data.
  EXPECT_EQ(i4_move_file(disk_->file("src").c_str(), disk_->file("dst").c_str()), 1);
  EXPECT_EQ(i4_move_file(disk_->file("src").c_str(), shm_->file("dst").c_str()), 1);
  EXPECT_EQ(content(disk_->file("dst")), "keep me");
  EXPECT_EQ(content(shm_->file("dst")), "keep me too");
  EXPECT_EQ(content(disk_->file("src")), payload_);
}

TEST_F(MoveFile, CopiesAcrossFileSystems) {
  skipUnlessAcross();
  ASSERT_TRUE(writeFile(shm_->file("src"), payload_));
  EXPECT_EQ(i4_move_file(shm_->file("src").c_str(), disk_->file("dst").c_str()), 0);
  EXPECT_FALSE(exists(shm_->file("src")));
  EXPECT_EQ(content(disk_->file("dst")), payload_);
  // The copy must not gain an execute bit.
  EXPECT_FALSE(executable(disk_->file("dst")));
  // The copy was made under another name and renamed: nothing else is left beside it.
  EXPECT_EQ(entries(disk_->path()), std::vector<std::string>{"dst"});

  // And back, an empty file too.
  ASSERT_TRUE(writeFile(disk_->file("empty"), ""));
  // The move also works in the other direction and with a file of zero bytes.
  EXPECT_EQ(i4_move_file(disk_->file("empty").c_str(), shm_->file("empty").c_str()), 0);
  EXPECT_EQ(content(shm_->file("empty")), "");
  EXPECT_FALSE(exists(disk_->file("empty")));

  // Directories are not copied.
  ASSERT_TRUE(i4_mkdir(shm_->file("sub").c_str()));
  // A directory source is refused, and nothing appears at the destination.
  EXPECT_EQ(i4_move_file(shm_->file("sub").c_str(), disk_->file("sub").c_str()), 1);
  EXPECT_TRUE(exists(shm_->file("sub")));
  EXPECT_FALSE(exists(disk_->file("sub")));
}

TEST_F(MoveFile, FailedCopyKeepsTheSourceAndLeavesNoPartialFile) {
  skipUnlessAcross();
  ASSERT_TRUE(writeFile(shm_->file("src"), payload_));

  // A file size limit makes the copy's writes fail part of the way through, as a full disk would.
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct sigaction ignore = {};
  struct sigaction previous = {};
  ignore.sa_handler = SIG_IGN;
  // SIGXFSZ is ignored so that a write beyond the limit fails with an error instead of ending the
  // process, which is the default action of that signal.
  sigaction(SIGXFSZ, &ignore, &previous);
  struct rlimit limited = saved;
  // 50000 bytes is half the 100000-byte payload, so the copy fails part of the way through.
  limited.rlim_cur = 50000;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  int result = i4_move_file(shm_->file("src").c_str(), disk_->file("dst").c_str());
  // The limit and the signal action are restored right after the move, so the reads below and the
  // later tests run without them.
  setrlimit(RLIMIT_FSIZE, &saved);
  sigaction(SIGXFSZ, &previous, nullptr);

  EXPECT_EQ(result, 1);
  EXPECT_EQ(content(shm_->file("src")), payload_);
  // No partial copy or temporary file is left in the destination directory.
  EXPECT_EQ(entries(disk_->path()), std::vector<std::string>{});

  // A destination directory that does not exist.
  EXPECT_EQ(i4_move_file(shm_->file("src").c_str(), disk_->file("none/dst").c_str()), 1);
  EXPECT_EQ(content(shm_->file("src")), payload_);
}

// Someone else (a user, a cleaner) removes the source while it is copied, or puts in its place
// what cannot be removed: the whole copy at the destination may be the only one left, so it stays
// and the move has succeeded.
TEST_F(MoveFile, AWholeCopyInPlaceStaysWhateverBecameOfTheSource) {
  skipUnlessAcross();
  struct Case {
    const char* name;
    i4_move_step_hook step;
    bool directoryAtSource;
  };
  // Each hook changes the source after the copy is in place: the first removes it, the second also
  // puts a directory where it was.
  const Case cases[] = {
      {"source removed meanwhile", [](const char* source, const char*) { unlink(source); }, false},
      {"a directory in the source's place",
       [](const char* source, const char*) {
         unlink(source);
         mkdir(source, 0700);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(writeFile(shm_->file("src"), payload_));
    // i4_move_copied is a single shared hook, so it is cleared right after the move to keep the
    // other calls and tests free of it.
    i4_move_copied = c.step;
    int result = i4_move_file(shm_->file("src").c_str(), disk_->file("dst").c_str());
    i4_move_copied = nullptr;
    EXPECT_EQ(result, 0);
    // Not printed: 100000 bytes.
    EXPECT_TRUE(content(disk_->file("dst")) == payload_);
    EXPECT_EQ(entries(disk_->path()), std::vector<std::string>{"dst"});
    // The move leaves the source as the hook made it: gone in the first case, a directory in the
    // second.
    EXPECT_EQ(std::filesystem::is_directory(shm_->file("src")), c.directoryAtSource);
    // Cleanup is needed before the next case, because the same names are reused and a move never
    // replaces an existing destination.
    std::filesystem::remove(shm_->file("src"));
    std::filesystem::remove(disk_->file("dst"));
  }
}

// Permissions do not bind the superuser, so a test run as root asks them as another user: this
// thread's file-system user id changes (which drops root's file powers for it), and the copy meets
// the refusal any user without write permission on the directory meets.
TEST_F(MoveFile, UnwritableDestinationDirectory) {
  skipUnlessAcross();
  ASSERT_TRUE(writeFile(shm_->file("src"), payload_));
  ASSERT_TRUE(i4_mkdir(disk_->file("ro").c_str()));
  // Everyone may read the source and search the way to the directory; no one may write in it.
  ASSERT_EQ(chmod(shm_->path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(shm_->file("src").c_str(), 0644), 0);
  ASSERT_EQ(chmod(disk_->path().c_str(), 0755), 0);
  // 0555 removes write permission on ro for everyone, the owner included.
  ASSERT_EQ(chmod(disk_->file("ro").c_str(), 0555), 0);
  constexpr uid_t kNobody = 65534;
  // Only root needs the user id change; any other user already lacks write permission on ro.
  const bool root = geteuid() == 0;
  if (root) {
    setfsuid(kNobody);
    // setfsuid answers with the id before the change: asking again with an invalid one reads it.
    EXPECT_EQ(setfsuid(static_cast<uid_t>(-1)), static_cast<int>(kNobody));
  }
  int result = i4_move_file(shm_->file("src").c_str(), disk_->file("ro/dst").c_str());
  // The id is set back to 0 before the checks and the cleanup, which need root's file powers
  // again.
  if (root) setfsuid(0);
  EXPECT_EQ(result, 1);
  EXPECT_EQ(content(shm_->file("src")), payload_);
  EXPECT_EQ(entries(disk_->file("ro")), std::vector<std::string>{});
  // Gives the owner write permission back, so the directory is no longer read-only once the test
  // ends.
  chmod(disk_->file("ro").c_str(), 0700);
}

// What killed copies left is removed at start: files named like the copies' temporaries, and
// neither other names, nor a directory or link of such a name.
TEST_F(MoveFile, LeftoversOfKilledCopiesAreRemovedAndNothingElse) {
  // Each leftover is ".i4move-" followed by exactly 12 lowercase hexadecimal digits.
  const std::vector<std::string> leftovers = {".i4move-0123456789ab", ".i4move-ffffffffffff"};
  const std::vector<std::string> others = {
      ".i4move-0123456789a",    // a digit short
      ".i4move-0123456789abc",  // a digit more
      ".i4move-0123456789AB",   // not the copies' digits
      "i4move-0123456789ab",    // no dot
      "big.bin",
  };
  for (const auto& name : leftovers) ASSERT_TRUE(writeFile(disk_->file(name), "x"));
  for (const auto& name : others) ASSERT_TRUE(writeFile(disk_->file(name), "x"));
  ASSERT_TRUE(i4_mkdir(disk_->file(".i4move-000000000001").c_str()));
  ASSERT_EQ(symlink("big.bin", disk_->file(".i4move-000000000002").c_str()), 0);

  // Returns how many entries were removed: only the two regular files, while the directory and the
  // symbolic link with matching names stay.
  EXPECT_EQ(i4_remove_move_leftovers(disk_->path().c_str()), 2);
  std::vector<std::string> kept = others;
  kept.push_back(".i4move-000000000001");
  kept.push_back(".i4move-000000000002");
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(entries(disk_->path()), kept);
}

}  // namespace
