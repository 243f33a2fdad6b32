/*
 * Tests the error-reporting module: a reporter made by i4_error_at or i4_warning_at records a file
 * and line for the current thread, formats its printf-style arguments and then either throws
 * i4_err or passes the text to the installed handler. Tests that install their own handler put the
 * default back at the end, so later tests in the same binary see the default behaviour. The last
 * test runs the default handlers in a child process so that their console output can be captured
 * and compared.
 */
#include "v4oru/error/error.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "support/child_process.h"
#include "v4oru/string/string.h"

namespace {

std::string g_handled;

// Returns 7 so the tests can check that a reporter passes the handler's result back unchanged.
int recordText(const char* text) {
  g_handled = text;
  return 7;
}

TEST(ErrorReporter, ThrowsWithMessageAndRecordsLocation) {
  try {
    // With the default error handler in place, the reporter throws i4_err, so FAIL is reached only
    // if nothing is raised.
    i4_error_at("../../v4oru/file/file", 35)("read_%d error", 8);
    FAIL() << "no error raised";
  } catch (const i4_err& e) {
    EXPECT_STREQ(e.message(), "read_8 error");
    // A copy of the caught error must carry the same message as the original.
    i4_err copy = e;
    EXPECT_STREQ(copy.message(), "read_8 error");
  }
  const char* file = nullptr;
  int line = 0;
  i4_get_error_location(&file, &line);
  EXPECT_STREQ(file, "../../v4oru/file/file");
  EXPECT_EQ(line, 35);

  // A null file keeps the earlier location.
  EXPECT_THROW(i4_error_at(nullptr, 99)("other"), i4_err);
  i4_get_error_location(&file, &line);
  EXPECT_STREQ(file, "../../v4oru/file/file");
  EXPECT_EQ(line, 35);
}

TEST(ErrorReporter, CutsLongTextAtBufferAndReturnsHandlerResult) {
  i4_set_error_handler(recordText);
  i4_set_warning_handler(recordText);
  const std::string long_text(600, 'a');
  struct Case {
    const char* name;
    i4_reporter_type reporter;
  } cases[] = {{"error", i4_error_at("f", 1)}, {"warning", i4_warning_at("f", 1)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_handled.clear();
    EXPECT_EQ(c.reporter("%s", long_text.c_str()), 7);
    // The text goes through a fixed buffer: 600 'a's arrive as the first 499, while 498 'b's plus
    // "!" make exactly 499 characters and arrive whole.
    EXPECT_EQ(g_handled, long_text.substr(0, 499));
    EXPECT_EQ(c.reporter("%s!", std::string(498, 'b').c_str()), 7);
    EXPECT_EQ(g_handled, std::string(498, 'b') + "!");
  }
  EXPECT_EQ(i4_get_warning_handler(), recordText);
  i4_set_error_handler(i4_default_error_handler);
  i4_set_warning_handler(i4_default_warning_handler);
}

TEST(ErrorReporter, LocationIsPerThread) {
  i4_set_error_location("main", 1);
  const char* other_file = "unset";
  int other_line = -1;
  std::thread other([&] {
    i4_get_error_location(&other_file, &other_line);
    i4_set_error_location("other", 2);
  });
  other.join();
  EXPECT_EQ(other_file, nullptr);
  EXPECT_EQ(other_line, 0);
  const char* file = nullptr;
  int line = 0;
  i4_get_error_location(&file, &line);
  EXPECT_STREQ(file, "main");
  EXPECT_EQ(line, 1);
}

std::string g_message;

int recordMessage(const i4_string& text) {
  g_message = text.c_str();
  return 3;
}

TEST(MessageReporter, FormatsWholeTextForHandler) {
  i4_set_message_handler(recordMessage);
  const std::string long_text(700, 'm');
  // Unlike errors and warnings, the message handler receives the whole formatted text, all 702
  // characters here.
  EXPECT_EQ(i4_message("%s %d", long_text.c_str(), 5), 3);
  EXPECT_EQ(g_message, long_text + " 5");
  i4_set_message_handler(i4_default_message_handler);
}

TEST(DefaultHandlers, PrintOnConsoleAndGoOn) {
  // runInChild runs the lambda in another process and returns its exit status together with what
  // it printed.
  auto result = testsupport::runInChild([] {
    i4_message("msg %s\n", "one");
    // A fresh thread has no location yet.
    std::thread([] { i4_warning_at(nullptr, 0)("no %s", "place"); }).join();
    int r = i4_warning_at("../../v4oru/string/string", 54)("cut %d", 3);
    // The default warning handler returns 0, so the child exits with 0 only in that case.
    return r == 0 ? 0 : 2;
  });
  EXPECT_EQ(result.status, 0);
  // A warning without a location prints only "Warning " and its text, while one with a location
  // adds "(file:line) : ". The default warning handler ends the line itself, whereas i4_message
  // prints exactly the formatted text.
  EXPECT_EQ(result.output,
            "msg one\nWarning no place\nWarning (../../v4oru/string/string:54) : cut 3\n");
}

}  // namespace
