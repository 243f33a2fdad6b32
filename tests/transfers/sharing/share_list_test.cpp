/*
 * Tests ShareList and samePath against real directories made under a TempDir. Each ShareList test
 * writes share.dat with shareDat, loads it with an incoming directory and checks the order
 * listDirectories reports. Paths read from the file come first in file order, then incoming unless
 * it is already listed. Damaged files are copied aside before anything is dropped. Records passed
 * to addFile stay owned by the test's unique_ptrs. CaptureUI collects what the list prints.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "support/capture_ui.h"
#include "support/temp_dir.h"
#include "transfers/sharing/ShareList.h"

namespace {

using testsupport::CaptureUI;
using testsupport::TempDir;

// share.dat bytes: each path as u16 little-endian length and its bytes.
std::string shareDat(const std::vector<std::string>& paths) {
  std::string bytes;
  for (const std::string& p : paths) {
    // Worked example: a 300-byte path has length 0x012C, written as 0x2C then 0x01.
    bytes.push_back(static_cast<char>(p.size() & 0xFF));
    bytes.push_back(static_cast<char>(p.size() >> 8));
    bytes += p;
  }
  return bytes;
}

// Members initialise in declaration order, so tmp must come first: music, films and incoming call
// tmp.file before the constructor body runs mkdir on them.
struct Dirs {
  TempDir tmp;
  std::string music = tmp.file("music");
  std::string films = tmp.file("films");
  std::string incoming = tmp.file("incoming");
  Dirs() {
    mkdir(music.c_str(), 0700);
    mkdir(films.c_str(), 0700);
    mkdir(incoming.c_str(), 0700);
  }
};

TEST(SamePath, CaseSeparatorsAndOneTrailingSeparator) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  // Rules shown: ASCII case is ignored, backslash equals slash, and one trailing separator is
  // allowed but not two. Non-ASCII letters are not case-folded. "" matches "/" because "/" is only
  // a trailing separator.
  const Case cases[] = {
      {"/data/Music", "/data/music/", true},  {"/data/music", "\\data\\music", true},
      {"/data/music", "/data/music", true},   {"/data/music//", "/data/music", false},
      {"/data/music", "/data/musicx", false}, {"/data/music", "/data/musi", false},
      {"/data/m_sic", "/data/m/sic", false},  {"", "/", true},
      {"/data/Ä", "/data/ä", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(samePath(c.a, c.b), c.same);
    // Both argument orders are checked, so the comparison must be symmetric.
    EXPECT_EQ(samePath(c.b, c.a), c.same);
  }
}

TEST(ShareList, LoadAddsExistingDirectoriesThenIncomingAndSavesTheSameBytes) {
  Dirs d;
  std::string dat = d.tmp.file("share.dat");
  // "gone" is never created, so load must skip it while keeping music and films in order.
  ASSERT_TRUE(testsupport::writeFile(dat, shareDat({d.music, d.tmp.file("gone"), d.films})));
  ShareList list;
  list.load(dat.c_str(), d.incoming);
  EXPECT_EQ(list.listDirectories(), (std::vector<std::string>{d.music, d.films, d.incoming}));

  // The directory that no longer exists is dropped from share.dat; the pseudo-directory never
  // goes there.
  list.addFile(kIncompleteFiles, nullptr);
  ASSERT_TRUE(list.save(dat.c_str()));
  std::string saved;
  ASSERT_TRUE(testsupport::readFile(dat, &saved));
  // incoming is written because it is now a listed directory; kIncompleteFiles, added just above,
  // is not.
  EXPECT_EQ(saved, shareDat({d.music, d.films, d.incoming}));

  ShareList again;
  again.load(dat.c_str(), d.incoming);
  // Reloading must not add incoming a second time, since the saved file already names it.
  EXPECT_EQ(again.listDirectories(), list.listDirectories());
}

TEST(ShareList, IncomingNamedWithTrailingSeparatorIsNotAddedTwice) {
  Dirs d;
  std::string dat = d.tmp.file("share.dat");
  ASSERT_TRUE(testsupport::writeFile(dat, shareDat({d.incoming + "/", d.music})));
  ShareList list;
  list.load(dat.c_str(), d.incoming);
  // The trailing-separator spelling matches incoming under samePath, so incoming is not appended.
  // The entry keeps the spelling it was read with.
  EXPECT_EQ(list.listDirectories(), (std::vector<std::string>{d.incoming + "/", d.music}));
}

TEST(ShareList, DamagedOrMissingShareDatKeepsWhatWasReadAndSharesIncoming) {
  Dirs d;
  CaptureUI ui;
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> expected;
    // The copy a damaged file is kept as, before a save can write fewer directories over it.
    const char* keptAs;
  };
  // The cases share one tmp directory and run in order, so each damaged copy takes the next free
  // name: .bad, then .bad.1, then .bad.2. Paths read before the damage are kept. A lone byte
  // cannot hold a whole length field.
  const Case cases[] = {
      {"cut inside a path",
       shareDat({d.music}) + std::string("\x10\x00/da", 5),
       {d.music, d.incoming},
       "share.dat.bad"},
      {"length 0xFFFF",
       shareDat({d.films}) + std::string("\xFF\xFF", 2),
       {d.films, d.incoming},
       "share.dat.bad.1"},
      {"one byte", std::string("\x05", 1), {d.incoming}, "share.dat.bad.2"},
      {"empty file", "", {d.incoming}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dat = d.tmp.file("share.dat");
    ASSERT_TRUE(testsupport::writeFile(dat, c.bytes));
    ShareList list;
    list.load(dat.c_str(), d.incoming);
    EXPECT_EQ(list.listDirectories(), c.expected);
    std::string kept;
    if (c.keptAs != nullptr) {
      ASSERT_TRUE(testsupport::readFile(d.tmp.file(c.keptAs), &kept));
      EXPECT_EQ(kept, c.bytes);
    } else {
      // An empty file is not treated as damaged; it is left in place and no copy is made.
      EXPECT_TRUE(testsupport::readFile(dat, &kept));
    }
  }
  ShareList none;
  none.load(d.tmp.file("absent.dat").c_str(), d.incoming);
  EXPECT_EQ(none.listDirectories(), std::vector<std::string>{d.incoming});
  // A missing file is reported only on debug output, and incoming is still shared.
  EXPECT_NE(ui.debugOut.find("Error loading shared directory list.\n"), std::string::npos);
}

TEST(ShareList, AddingAListedDirectoryAgainIsRefused) {
  Dirs d;
  CaptureUI ui;
  ShareList list;
  list.addDirectory(d.music, true);
  list.addDirectory(d.music + "/", true);
  list.addDirectory(d.tmp.file("missing"), true);
  EXPECT_EQ(list.listDirectories(), std::vector<std::string>{d.music});
  // Only the duplicate is reported; the nonexistent directory is dropped without any output.
  EXPECT_EQ(ui.out, "directory already added.\n");
}

TEST(ShareList, SetDirectoriesReplacesTheListAndKeepsIncoming) {
  Dirs d;
  ShareList list;
  list.addDirectory(d.music, true);
  list.setDirectories({d.films, d.tmp.file("missing")}, d.incoming);
  EXPECT_EQ(list.listDirectories(), (std::vector<std::string>{d.films, d.incoming}));
}

TEST(ShareList, FilesAreFiledByDirectoryAndNeverDeleted) {
  Dirs d;
  CaptureUI ui;
  ShareList list;
  list.addDirectory(d.music, true);
  auto song = std::make_unique<FileMeta>();
  auto partial = std::make_unique<FileMeta>();
  auto other = std::make_unique<FileMeta>();

  // This spelling differs from d.music only in case and trailing separator, so samePath files the
  // song under music.
  list.addFile((d.tmp.path() + "/Music/").c_str(), song.get());
  list.addFile(kIncompleteFiles, partial.get());
  // An unlisted directory is added to the list and reported; kIncompleteFiles never appears in
  // listDirectories.
  list.addFile("/elsewhere", other.get());
  EXPECT_EQ(ui.out, "adding sharedirector from add(): /elsewhere\n");
  EXPECT_EQ(list.listDirectories(), (std::vector<std::string>{d.music, "/elsewhere"}));

  ASSERT_NE(list.findDirectory(d.music.c_str()), nullptr);
  EXPECT_EQ(list.findDirectory(d.music.c_str())->getAt(0), song.get());
  EXPECT_EQ(list.findDirectory(kIncompleteFiles)->getAt(0), partial.get());
  EXPECT_EQ(list.findDirectory("/nowhere"), nullptr);

  list.removeFile(kIncompleteFiles, partial.get());
  // removeFile takes the record out of the list, but partial is still owned by its unique_ptr.
  EXPECT_EQ(list.findDirectory(kIncompleteFiles)->getList()->size(), 0);

  // A directory the hash thread drops leaves the list; its file list stays readable until the
  // list is cleared on the task thread.
  FileList* held = list.findDirectory(d.music.c_str());
  list.removeDirectory(d.music.c_str());
  EXPECT_EQ(list.findDirectory(d.music.c_str()), nullptr);
  // held still points to the removed directory's list, so its entries can be read until clear.
  EXPECT_EQ(held->getAt(0), song.get());
  list.clear();
  EXPECT_TRUE(list.listDirectories().empty());
  // The records are still the caller's (ASan would report a double delete otherwise).
  EXPECT_EQ(song->date, 0u);
}

}  // namespace
