/*
 * Tests the pager that holds console lines and shows them a page at a time. Each case builds a
 * fresh pager, feeds it keys from a string and a fixed page length, then compares what reaches the
 * capturing interface. The pager holds lines only between begin and show. After show it is
 * inactive again, and it drops lines beyond its limit with one notice line.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "console/PageViewer.h"
#include "support/capture_ui.h"

namespace {

// The prompt line the pager prints after each full page that more lines follow; expected outputs
// are built from it.
const std::string P = std::string(PageViewer::kPrompt) + "\n";

// Hands out the keys of the text one by one, then -1 (end of input).
struct Keys {
  std::string text;
  size_t next = 0;
  // The cast keeps a byte above 127 a positive key, so only the end of the text can yield -1.
  int operator()() { return next < text.size() ? static_cast<unsigned char>(text[next++]) : -1; }
};

std::string shown(int perPage, int held, const std::string& keys, size_t* keysRead = nullptr) {
  testsupport::CaptureUI ui;
  PageViewer pager;
  // Shared so the lambda keeps the counter alive and the count of keys read is still visible after
  // show.
  auto source = std::make_shared<Keys>(Keys{keys});
  pager.setKeySource([source] { return (*source)(); });
  pager.setPageLength([perPage] { return perPage; });
  pager.begin();
  for (int i = 1; i <= held; ++i) pager.addLine(std::to_string(i).c_str());
  pager.show();
  if (keysRead) *keysRead = source->next;
  return ui.out;
}

TEST(PageViewer, ShowsPageByPage) {
  struct Case {
    const char* name;
    int perPage;
    int held;
    std::string keys;
    std::string out;
  };
  // For example, "blank turns the page" pages 2 of 5 lines: 1 2 prompt, blank, 3 4 prompt, blank,
  // 5. The last short page gets no prompt.
  const Case cases[] = {
      {"exactly one page", 3, 3, "", "1\n2\n3\n"},
      {"blank turns the page", 2, 5, "  ", "1\n2\n" + P + "3\n4\n" + P + "5\n"},
      {"q ends", 2, 5, "q ", "1\n2\n" + P},
      {"Q ends", 2, 5, "Q ", "1\n2\n" + P},
      {"other keys wait", 2, 3, "x\na ", "1\n2\n" + P + "3\n"},
      {"end of input ends", 2, 5, " ", "1\n2\n" + P + "3\n4\n" + P},
      {"zero lines: no paging", 0, 5, "", "1\n2\n3\n4\n5\n"},
      {"negative: no paging", -1, 5, "", "1\n2\n3\n4\n5\n"},
      {"nothing held", 2, 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shown(c.perPage, c.held, c.keys), c.out);
  }
  // Lines that exactly fill one page need no key at all: the source is never read.
  size_t keysRead = 0;
  shown(24, 24, " ", &keysRead);
  EXPECT_EQ(keysRead, 0u);
}

TEST(PageViewer, DropsLinesBeyondTheLimitAndSaysSo) {
  // 1005 lines with paging off: 1000 are kept and the notice closes the output, so 1001 newlines
  // in all.
  std::string out = shown(-1, 1005, "");
  const std::string tail = "999\n1000\n" + std::string(PageViewer::kFullText) + "\n";
  ASSERT_GE(out.size(), tail.size());
  EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1001);
}

TEST(PageViewer, HoldsOnlyWhileActive) {
  testsupport::CaptureUI ui;
  PageViewer pager;
  pager.setPageLength([] { return -1; });
  EXPECT_FALSE(pager.offer("before"));
  pager.show();  // not active: nothing
  pager.begin();
  EXPECT_TRUE(pager.offer("dropped by the next begin"));
  pager.begin();
  EXPECT_TRUE(pager.offer("kept"));
  pager.show();
  EXPECT_FALSE(pager.isActive());
  EXPECT_FALSE(pager.offer("after"));
  pager.show();
  EXPECT_EQ(ui.out, "kept\n");
}

TEST(PageViewer, HoldsLinesFromSeveralThreads) {
  testsupport::CaptureUI ui;
  PageViewer pager;
  pager.setPageLength([] { return -1; });
  pager.begin();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&pager] {
      // 4 threads of 200 offers make 800 lines, below the 1000 kept, so none are dropped.
      for (int i = 0; i < 200; ++i) pager.offer("line");
    });
  }
  for (auto& t : threads) t.join();
  pager.show();
  EXPECT_EQ(std::count(ui.out.begin(), ui.out.end(), '\n'), 800);
}

// With an output of its own, the showing goes there and not to the process-wide interface.
TEST(PageViewer, ShowsThroughItsOwnOutput) {
  testsupport::CaptureUI own;
  testsupport::CaptureUI global;
  PageViewer pager;
  pager.setOutput(&own);
  pager.begin();
  pager.addLine("held");
  pager.show();
  EXPECT_EQ(own.out, "held\n");
  EXPECT_EQ(global.out, "");
}

}  // namespace
