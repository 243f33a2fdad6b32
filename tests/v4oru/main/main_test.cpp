/*
 * Runs the entry point and the console functions in child processes through
 * testsupport::runInChild. The lambda's return value becomes the exit status, the optional second
 * argument is fed in as standard input, and output holds what the child wrote. One test drives a
 * pseudo-terminal by hand with fork, so the parent can watch the terminal's modes while the child
 * reads a key.
 */
#include "v4oru/main/main.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/temp_dir.h"
#include "v4oru/error/error.h"
#include "v4oru/file/file.h"
#include "v4oru/string/string.h"

namespace {

TEST(Entry, PrintsUnrecoverableErrorAndAlwaysReturnsOne) {
  // Each app either returns normally, reports through i4_error_at (whose file and line appear in
  // the message as "file:line : text"), or throws i4_err directly, which prints only the bare
  // heading. i4_run_entry returns 1 in all three cases.
  struct Case {
    const char* name;
    void (*app)(int, char**);
    const char* output;
  } cases[] = {
      {"normal return keeps the arguments",
       [](int, char**) {
         // The expected "quorvex|-|" shows that i4_get_args yields argv[0] as well as the
         // argument, giving argc (2) entries.
         for (const i4_string& a : i4_get_args()) i4_printf("%S|", &a);
       },
       "quorvex|-|"},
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
      char dash[] = "-";
      char* argv[] = {name, dash, nullptr};
      // argc is 2 and argv ends with a null pointer, as it does for a real main.
      return i4_run_entry(2, argv, c.app);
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
        // Piped input comes back byte by byte without waiting for a whole line, and -1 marks the
        // end of input.
        return (a == 'a' && b == '\n' && end == -1) ? 0 : 2;
      },
      "a\n");
  EXPECT_EQ(result.status, 0);
}

TEST(Console, GetKeyOnTerminalDoesNotEchoAndRestoresMode) {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0) GTEST_SKIP() << "no pseudo-terminal available";
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const std::string slave_name = ptsname(master);
  // Held open here too, so the terminal stays up after the child has gone.
  int slave = open(slave_name.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The alarm ends the child if the key never arrives, so the test cannot hang.
    alarm(20);
    dup2(slave, 0);
    termios before{}, after{};
    tcgetattr(0, &before);
    int key = i4_get_key();
    tcgetattr(0, &after);
    if (key != 'k') _exit(2);
    // Exit code 2 means the wrong key was read. Exit code 3 means i4_get_key left the local modes
    // changed.
    _exit(after.c_lflag == before.c_lflag ? 0 : 3);
  }
  // Type only once the child has switched echo off (the master reports the terminal's modes).
  termios modes{};
  // Writing earlier could let the key arrive while echo is still on, and the terminal itself would
  // then echo it.
  EXPECT_TRUE(testsupport::waitFor(
      [&] { return tcgetattr(master, &modes) == 0 && !(modes.c_lflag & ECHO); }));
  ASSERT_EQ(write(master, "k", 1), 1);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  pollfd echoed{master, POLLIN, 0};
  // Anything readable on the master within 50 ms would be the echoed key.
  EXPECT_EQ(poll(&echoed, 1, 50), 0) << "the key was echoed";
  close(slave);
  close(master);
}

TEST(Console, FileReadsWholeItemsFromStandardInput) {
  auto result = testsupport::runInChild(
      [] {
        char buffer[8];
        // The result counts whole items. The first call gets 1 item of 3 bytes ("xyz"). The second
        // asks for 5 bytes but only "ab" remains, so it gets 0.
        int whole = i4_console_file->read(buffer, 3);
        int short_item = i4_console_file->read(buffer, 5);
        return (whole == 1 && short_item == 0) ? 0 : 2;
      },
      "xyzab");
  EXPECT_EQ(result.status, 0);
}

TEST(Console, LongLineComesBackInPiecesAfterClear) {
  // With a 255-byte buffer, getline keeps 254 characters plus the terminator. The 300-character
  // line therefore splits into head (254) and tail (46).
  const std::string head(254, 'h');
  const std::string tail(46, 't');
  auto result = testsupport::runInChild(
      [&] {
        char line[255];
        std::string seen;
        i4_stdin_getline(line, sizeof line);
        seen += std::string(line) + "|";
        // After clear, the remaining 46 characters come back on the next call rather than being
        // dropped. After the end of input, clear still leaves getline returning an empty line.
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
        // The collected results go out through the console so the parent can compare them.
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
    // Each line is "thread " (7 characters), the digit, a space and 300 payload bytes, 309 in all.
    // The digit sits at index 7 and the payload starts at index 9. Any other length means lines
    // from two threads were interleaved.
    ASSERT_EQ(line.size(), 309u) << line.substr(0, 40);
    int t = line[7] - '0';
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    EXPECT_EQ(line.substr(9), std::string(300, 'a' + t));
    ++count[t];
  }
  // Every line must arrive: 500 from each of the 4 threads.
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(count[t], kLines);
}

}  // namespace
