/*
 * These tests check FilterMaster against a filters.txt in a fresh temporary directory. The
 * fixture's loadText writes the file and loads it, and its filtered builds a throwaway record and
 * asks isFiltered about it. Other tests pass records made by result to FileList, where filterList
 * removes the matching ones. Later tests cover reloading through getPath, saving text with
 * saveText, a large pattern file, and reloading while another thread filters.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "core/FileList.h"
#include "core/FileMeta.h"
#include "core/FilterMaster.h"
#include "support/temp_dir.h"
#include "tests/core/record_fixtures.h"

using namespace recordtest;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

// The record is on the heap, and the caller hands it to a unique_ptr or a FileList.
FileMeta* result(const char* name, const char* type = nullptr) {
  auto* f = new FileMeta();
  f->setFileName(name);
  if (type) f->addTag(MetaTag::makeTagById(TagId::Type, type));
  // The int size tag gives every record a tag that is not text, which the matching test relies on.
  int size = 4096;
  f->addTag(MetaTag::makeTagById(TagId::Size, &size));
  return f;
}

class FilterMasterTest : public testing::Test {
 protected:
  // If the write fails, the EXPECT records the failure, but load still runs on whatever file is
  // there.
  bool loadText(const std::string& body) {
    EXPECT_TRUE(writeFile(dir.file("filters.txt"), body));
    return filter.load(dir.file("filters.txt").c_str());
  }
  bool filtered(const char* name, const char* type = nullptr) {
    std::unique_ptr<FileMeta> f(result(name, type));
    return filter.isFiltered(f.get());
  }
  TempDir dir;
  FilterMaster filter;
};

TEST_F(FilterMasterTest, MissingFileFiltersNothingUntilALaterLoad) {
  EXPECT_FALSE(filter.load(dir.file("filters.txt").c_str()));
  EXPECT_FALSE(filtered("song.mp3"));
  EXPECT_TRUE(loadText("MP3\n"));
  EXPECT_TRUE(filtered("song.mp3"));
  EXPECT_FALSE(filtered("film.avi"));
}

TEST_F(FilterMasterTest, LinesAreReadAsWritten) {
  struct Case {
    const char* name;
    std::string file;
    std::string kept;  // getText of the loaded filter
  };
  // The kept column is what getText returns, with every line ended by CR LF. In the 300-byte case
  // the line is split into 255 and 45 bytes, and each piece comes back as its own line.
  const Case cases[] = {
      {"LF and CR LF endings", "one\r\ntwo\nthree", "one\r\ntwo\r\nthree\r\n"},
      {"empty lines and a lone CR are ignored", "\n\r\n\r\nx\n\n", "x\r\n"},
      {"blanks are kept", "  lead\ntrail  \n", "  lead\r\ntrail  \r\n"},
      {"300 bytes give two texts", std::string(300, 'a') + "\n",
       std::string(255, 'a') + "\r\n" + std::string(45, 'a') + "\r\n"},
      {"a CR inside a line cuts it", "ab\rcd\n", "ab\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(loadText(c.file));
    i4_string text;
    filter.getText(text);
    EXPECT_EQ(std::string(text.c_str()), c.kept);
  }
}

TEST_F(FilterMasterTest, MatchesAnyStringTagWithoutCase) {
  ASSERT_TRUE(loadText("MP3\nVideo\n"));
  EXPECT_TRUE(filtered("SONG.Mp3"));
  EXPECT_TRUE(filtered("clip", "video"));  // the type tag counts as much as the name
  EXPECT_FALSE(filtered("4096"));          // the size tag is no text

  // A pattern of one blank matches any text that holds a space.
  ASSERT_TRUE(loadText(" \n"));
  EXPECT_TRUE(filtered("two words"));
  EXPECT_FALSE(filtered("oneword"));
  EXPECT_FALSE(filtered(""));  // an empty name tag is never filtered
}

TEST_F(FilterMasterTest, FiltersListsAndReloadReplacesTheFilter) {
  FileList list;
  list.add(result("keep.avi"));
  list.add(result("drop.mp3"));
  list.add(result("also.MP3"));
  ASSERT_TRUE(loadText("mp3\n"));
  filter.filterList(&list);  // dropped records are deleted: ASan would see a leak otherwise
  ASSERT_EQ(list.getList()->size(), 1);
  EXPECT_STREQ(static_cast<FileMeta*>(list.getAt(0))->getFileName(), "keep.avi");

  ASSERT_TRUE(writeFile(dir.file("filters.txt"), "avi\n"));
  // getPath gives the path of the last load, so this reads the rewritten file that holds only avi.
  ASSERT_TRUE(filter.load(filter.getPath()));  // reloading the same file by its kept path
  EXPECT_FALSE(filtered("x.mp3"));
  filter.filterList(&list);
  EXPECT_EQ(list.getList()->size(), 0);

  // An empty file still loads, and afterwards nothing is filtered.
  ASSERT_TRUE(loadText(""));
  list.add(result("x.avi"));
  filter.filterList(&list);
  EXPECT_EQ(list.getList()->size(), 1);
  list.clear();
}

TEST_F(FilterMasterTest, SavesTextThroughReplacement) {
  ASSERT_TRUE(loadText("old\n"));
  EXPECT_TRUE(filter.saveText("new\r\nlines\r\n"));
  std::string body;
  ASSERT_TRUE(readFile(dir.file("filters.txt"), &body));
  EXPECT_EQ(body, "new\r\nlines\r\n");
  EXPECT_TRUE(filter.saveText("other", dir.file("copy.txt").c_str()));
  ASSERT_TRUE(readFile(dir.file("copy.txt"), &body));
  EXPECT_EQ(body, "other");
  // Saving into a directory that does not exist returns false.
  EXPECT_FALSE(filter.saveText("x", dir.file("missing/dir/f.txt").c_str()));
}

TEST_F(FilterMasterTest, ManyLinesStayCheap) {
  std::string body;
  // The pattern file has 100000 lines; the test checks that matching still finds the last one.
  for (int i = 0; i < 100000; ++i) body += "pattern" + std::to_string(i) + "\n";
  ASSERT_TRUE(loadText(body));
  EXPECT_TRUE(filtered("has pattern99999 in it"));
  EXPECT_FALSE(filtered("clean"));
}

TEST_F(FilterMasterTest, ReloadsWhileAnotherThreadFilters) {
  ASSERT_TRUE(writeFile(dir.file("filters.txt"), "mp3\nzip\n"));
  // The file is never rewritten while this thread reloads it 200 times. Each pass of the loop
  // below must therefore keep at least one record.
  std::thread reloader([&] {
    for (int i = 0; i < 200; ++i) filter.load(dir.file("filters.txt").c_str());
  });
  for (int i = 0; i < 200; ++i) {
    FileList list;
    list.add(result("a.mp3"));
    list.add(result("b.avi"));
    filter.filterList(&list);
    EXPECT_GE(list.getList()->size(), 1);
    list.clear();
  }
  reloader.join();
  EXPECT_TRUE(filtered("x.zip"));
}

}  // namespace
