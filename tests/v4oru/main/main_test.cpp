#include "v4oru/main/main.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "v4oru/error/error.h"

namespace {

TEST(Entry, PrintsUnrecoverableErrorAndAlwaysReturnsOne) {
  struct Case {
    const char* name;
    void (*app)(int, char**);
    const char* output;
  } cases[] = {
      {"normal return", [](int, char**) {}, ""},
      {"reported error",
       [](int, char**) { i4_error_at("../../v4oru/file/file", 35)("read_8 error"); },
       "Unrecoverable error at ../../v4oru/file/file:35 : read_8 error"},
      {"thrown without a location", [](int, char**) { throw i4_err("direct"); },
       "Unrecoverable error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = testsupport::runInChild([&] {
      char name[] = "quorvex";
      char* argv[] = {name, nullptr};
      return i4_run_entry(1, argv, c.app);
    });
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.output, c.output);
  }
}

TEST(Console, GetKeyReadsBytesFromNonTerminalInput) {
  auto result = testsupport::runInChild(
      [] {
        int a = i4_get_key();
        int b = i4_get_key();
        int end = i4_get_key();
        return (a == 'a' && b == '\n' && end == -1) ? 0 : 2;
      },
      "a\n");
  EXPECT_EQ(result.status, 0);
}

TEST(Console, LongLineComesBackInPiecesAfterClear) {
  const std::string head(254, 'h');
  const std::string tail(46, 't');
  auto result = testsupport::runInChild(
      [&] {
        char line[255];
        std::string seen;
        i4_stdin_getline(line, sizeof line);
        seen += std::string(line) + "|";
        i4_stdin_clear();
        i4_stdin_getline(line, sizeof line);
        seen += std::string(line) + "|";
        i4_stdin_getline(line, sizeof line);  // exactly size - 1 characters and the newline
        seen += std::string(line) + "|";
        i4_stdin_getline(line, sizeof line);  // end of input
        seen += std::string(line) + "|";
        i4_stdin_clear();
        i4_stdin_getline(line, sizeof line);
        seen += std::string(line) + "|";
        i4_console_write(seen.data(), seen.size());
        return 0;
      },
      head + tail + "\n" + head + "\n");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.output, head + "|" + tail + "|" + head + "|||");
}

// Lines printed from several threads reach a pipe whole: one locked channel on descriptor 1.
TEST(Console, ConcurrentOutputArrivesWholeAndComplete) {
  constexpr int kThreads = 4;
  constexpr int kLines = 500;
  auto result = testsupport::runInChild([] {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        const std::string payload(300, 'a' + t);
        for (int i = 0; i < kLines; ++i) i4_printf("thread %d %s\n", t, payload.c_str());
      });
    }
    for (auto& t : threads) t.join();
    return 0;
  });
  ASSERT_EQ(result.status, 0);
  std::istringstream lines(result.output);
  std::string line;
  int count[kThreads] = {};
  while (std::getline(lines, line)) {
    ASSERT_EQ(line.size(), 309u) << line.substr(0, 40);
    int t = line[7] - '0';
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    EXPECT_EQ(line.substr(9), std::string(300, 'a' + t));
    ++count[t];
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(count[t], kLines);
}

}  // namespace
