// The output interface (log lines, verbose debug, the pager hook) and the string table.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/StringTable.h"
#include "foundation/MetaTag.h"
#include "foundation/UIGateway.h"
#include "support/capture_ui.h"
#include "support/heap_usage.h"
#include "support/temp_dir.h"

namespace {

TEST(StringTable, BuiltInTextsAndFileLines) {
  testsupport::TempDir dir;
  StringTable table;
  EXPECT_EQ(table.getString(1).c_str(), nullptr);  // nothing loaded yet
  EXPECT_EQ(table.getCount(), 0);

  EXPECT_EQ(table.load(dir.file("missing.str").c_str()), 0);
  EXPECT_EQ(table.getCount(), StringTable::kEntryCount);
  EXPECT_STREQ(table.getString(0).c_str(), "");
  EXPECT_STREQ(table.getString(1).c_str(), "Queued");
  EXPECT_STREQ(table.getString(52).c_str(), "Name");
  EXPECT_STREQ(table.getString(85).c_str(), "No Needed Parts");
  EXPECT_EQ(table.getString(86).c_str(), nullptr);
  EXPECT_EQ(table.getString(-1).c_str(), nullptr);

  std::string longLine(1500, 'x');
  std::string text = "zero\r\none %s %n\n\n" + longLine + "\n";
  for (int k = 5; k < 90; ++k) text += "line" + std::to_string(k) + "\n";
  ASSERT_TRUE(testsupport::writeFile(dir.file("t.str"), text));
  // 4 lines, the long one counting twice, then 85 more.
  EXPECT_EQ(table.load(dir.file("t.str").c_str()), 90);
  EXPECT_STREQ(table.getString(0).c_str(), "zero");
  EXPECT_STREQ(table.getString(1).c_str(), "one %s %n");  // data, kept as it is
  EXPECT_STREQ(table.getString(2).c_str(), "");
  EXPECT_EQ(std::string(table.getString(3).c_str()), longLine.substr(0, 1023));
  EXPECT_EQ(std::string(table.getString(4).c_str()), longLine.substr(1023));
  EXPECT_STREQ(table.getString(85).c_str(), "line85");  // lines 86 and on are ignored
  EXPECT_EQ(table.getCount(), StringTable::kEntryCount);

  ASSERT_TRUE(testsupport::writeFile(dir.file("three.str"), "a\nb\nc\n"));
  EXPECT_EQ(table.load(dir.file("three.str").c_str()), 3);
  EXPECT_STREQ(table.getString(2).c_str(), "c");
  EXPECT_STREQ(table.getString(3).c_str(), "Downloading");

  table.set(3, "changed");
  table.set(86, "ignored");
  EXPECT_STREQ(table.getString(3).c_str(), "changed");
  table.resize(2);
  EXPECT_EQ(table.getCount(), 2);
  EXPECT_STREQ(table.getString(1).c_str(), "");
}

// Readers on other threads hold texts while the table is replaced again and again: a held text
// stays whole (the set it came from is freed only after its last text has gone). All threads
// start at one moment, so reads and replacements overlap.
TEST(StringTable, TextsHeldWhileTheTableIsReplacedStayWhole) {
  testsupport::TempDir dir;
  const std::string a(1000, 'a');
  const std::string b(1000, 'b');
  ASSERT_TRUE(testsupport::writeFile(dir.file("a.str"), "\n" + a + "\n"));
  ASSERT_TRUE(testsupport::writeFile(dir.file("b.str"), "\n" + b + "\n"));
  StringTable table;
  table.load(dir.file("a.str").c_str());
  constexpr int kReaders = 4;
  std::latch start(kReaders + 1);
  std::atomic<bool> stop{false};
  std::atomic<int> broken{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < kReaders; ++t)
    readers.emplace_back([&] {
      start.arrive_and_wait();
      while (!stop.load()) {
        StringTable::Text text = table.getString(1);
        const char* p = text.c_str();
        if (p == nullptr) {
          broken++;
          continue;
        }
        // Held across a few replacements.
        for (int k = 0; k < 3; ++k) {
          std::this_thread::yield();
          if (std::strlen(p) != 1000 || p[999] != p[0] || (p[0] != 'a' && p[0] != 'b')) broken++;
        }
      }
    });
  start.arrive_and_wait();
  for (int i = 0; i < 500; ++i) table.load(dir.file(i % 2 ? "a.str" : "b.str").c_str());
  stop.store(true);
  for (auto& r : readers) r.join();
  EXPECT_EQ(broken.load(), 0);
}

// Switching tables again and again (the `lang` command, which a controller can send) keeps only
// the current table and the current tag names: each replaced one is freed once nobody reads it.
TEST(StringTable, SwitchingTablesKeepsOnlyTheCurrentOne) {
  testsupport::TempDir dir;
  std::string text;
  for (int k = 0; k < StringTable::kEntryCount; ++k) text += std::string(1000, 'a' + k % 26) + "\n";
  ASSERT_TRUE(testsupport::writeFile(dir.file("big.str"), text));  // 86 kB
  initTagNames();
  StringTable table;
  table.load(dir.file("big.str").c_str());
  refreshTagNames(table);
  size_t heapBefore = testsupport::liveHeapBytes();
  for (int i = 0; i < 400; ++i) {
    table.load(dir.file("big.str").c_str());
    refreshTagNames(table);
  }
  size_t heapAfter = testsupport::liveHeapBytes();
  EXPECT_LT(heapAfter, heapBefore + 512 * 1024) << heapBefore << " -> " << heapAfter;
  EXPECT_EQ(std::string(getTagDef(TagId::Name)->name.load()), std::string(1000, 'a' + 52 % 26));
  initTagNames();
}

TEST(StringTable, RefreshTagNames) {
  testsupport::TempDir dir;
  std::string text;
  for (int k = 0; k < 52; ++k) text += "\n";
  text += "Nom\nTaille\n";
  ASSERT_TRUE(testsupport::writeFile(dir.file("fr.str"), text));
  initTagNames();
  StringTable table;
  table.load(dir.file("fr.str").c_str());
  EXPECT_STREQ(getTagDef(TagId::Name)->name.load(), "Name");  // only after a refresh
  refreshTagNames(table);
  EXPECT_STREQ(getTagDef(TagId::Name)->name.load(), "Nom");
  EXPECT_STREQ(getTagDef(TagId::Size)->name.load(), "Taille");
  EXPECT_STREQ(getTagDef(TagId::Availability)->name.load(), "Availability");
  initTagNames();
}

TEST(UiText, ReadsTheRegisteredTableOrTheBuiltInTexts) {
  testsupport::TempDir dir;
  ASSERT_TRUE(testsupport::writeFile(dir.file("de.str"), "\nWartend\n"));
  EXPECT_EQ(uiText(TextId::DownloadStatuses), "");
  EXPECT_EQ(uiText(textAt(TextId::DownloadStatuses, 1)), "Queued");  // none registered

  StringTable unloaded;
  registerUiTextTable(&unloaded);
  EXPECT_EQ(uiText(textAt(TextId::DownloadStatuses, 1)), "Queued");  // holds no entry yet
  StringTable table;
  table.load(dir.file("de.str").c_str());
  registerUiTextTable(&table);
  EXPECT_EQ(uiText(textAt(TextId::DownloadStatuses, 1)), "Wartend");
  EXPECT_EQ(uiText(TextId::Downloading), "Downloading");
  // Taking back a table that is no longer registered leaves the current one.
  unregisterUiTextTable(&unloaded);
  EXPECT_EQ(uiText(textAt(TextId::DownloadStatuses, 1)), "Wartend");
  unregisterUiTextTable(&table);
  EXPECT_EQ(uiText(textAt(TextId::DownloadStatuses, 1)), "Queued");
}

// Readers on other threads ask for texts while tables are registered, taken back and destroyed:
// a table taken back is never read again (ASan and TSan see a read of a destroyed one).
TEST(UiText, ATableTakenBackCanGoWhileOthersRead) {
  testsupport::TempDir dir;
  ASSERT_TRUE(testsupport::writeFile(dir.file("de.str"), "\nWartend\n"));
  constexpr int kReaders = 4;
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::latch start(kReaders + 1);
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&] {
      start.arrive_and_wait();
      while (!stop.load()) {
        std::string text = uiText(textAt(TextId::DownloadStatuses, 1));
        if (text != "Queued" && text != "Wartend") ++wrong;
      }
    });
  }
  start.arrive_and_wait();
  for (int round = 0; round < 2000; ++round) {
    auto table = std::make_unique<StringTable>();
    table->load(dir.file("de.str").c_str());
    registerUiTextTable(table.get());
    unregisterUiTextTable(table.get());
  }
  stop.store(true);
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(UIGateway, DebugOnlyWhenVerbose) {
  testsupport::CaptureUI ui;
  getUIGateway()->debug("Message Handler not found: %d\n", 7);
  EXPECT_EQ(ui.out, "");
  ui.setVerbose(true);
  getUIGateway()->debug("no newline %s", "added");
  EXPECT_EQ(ui.out, "no newline added");
}

TEST(UIGateway, LogLines) {
  testsupport::TempDir dir;
  UIGateway gateway;
  gateway.log("dropped %d", 1);  // no log file yet
  std::string path = dir.file("quorvex.log");
  gateway.setLogFile(path.c_str());
  gateway.log("Start Download: %s", "file.bin");
  gateway.log("second");
  std::string text;
  ASSERT_TRUE(testsupport::readFile(path, &text));
  // "[ Sat Dec 12 14:55:00 2026 ]: Start Download: file.bin\n"
  size_t first = text.find('\n');
  ASSERT_NE(first, std::string::npos);
  std::string line = text.substr(0, first);
  ASSERT_EQ(line.rfind("[ ", 0), 0u);
  size_t close = line.find(" ]: ");
  ASSERT_EQ(close, 2u + 24u);  // the time as ctime gives it, without its newline
  EXPECT_EQ(line.substr(close + 4), "Start Download: file.bin");
  EXPECT_EQ(text.substr(first + 1 + 30), "second\n");

  gateway.setLogFile(dir.file("no/such/dir/log").c_str());
  gateway.log("silently dropped");
}

std::vector<std::string> paged;
bool pagerActive = true;
bool takeLine(const char* line) {
  if (!pagerActive) return false;
  paged.push_back(line);
  return true;
}

TEST(UIGateway, MessagesGoToThePagerWhileItIsActive) {
  UIGateway gateway;
  setPagerHook(&takeLine);
  std::string longText(1000, 'z');
  gateway.message("line %d", 1);
  gateway.message("%s", longText.c_str());
  setPagerHook(nullptr);
  ASSERT_EQ(paged.size(), 2u);
  EXPECT_EQ(paged[0], "line 1");
  EXPECT_EQ(paged[1], longText.substr(0, kPagerLineBuffer - 1));
}

}  // namespace
