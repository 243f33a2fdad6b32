// The stop signals end the real client in order, saves included, as the end of its input does.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "support/binary_driver.h"
#include "support/temp_dir.h"

using testsupport::BinaryDriver;
using testsupport::TempDir;

namespace {

const std::string kPrompt = "(type '?' for help)\n> ";

// Where descriptor 0 of the process leads.
std::string standardInputOf(pid_t pid) {
  char target[PATH_MAX];
  std::string link = "/proc/" + std::to_string(pid) + "/fd/0";
  ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

TEST(StopSignals, EachEndsTheClientInOrderAndSavesItsState) {
  struct Case {
    const char* name;
    int signal;
    const char* before;  // typed first; the signal comes once `waitFor` is printed
    const char* waitFor;
  };
  const Case cases[] = {
      {"SIGINT at the prompt", SIGINT, "name Sig Nal\n", "ok.\n> "},
      {"SIGTERM at the prompt", SIGTERM, "name Sig Nal\n", "ok.\n> "},
      {"SIGHUP at the prompt", SIGHUP, "name Sig Nal\n", "ok.\n> "},
      {"SIGTERM while the pager waits for a key", SIGTERM, "name Sig Nal\n?\n",
       "press space bar for next page"},
      {"SIGINT at the quit question", SIGINT, "name Sig Nal\nq\n", "(y or n): "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    {
      BinaryDriver client(QUORVEX_BINARY, dir.path());
      ASSERT_TRUE(client.waitForOutput(kPrompt));
      // Nothing from the hash thread comes between the typed command's answer and its prompt.
      ASSERT_TRUE(client.waitForOutput("Done loading shared files.\n"));
      client.type(c.before);
      ASSERT_TRUE(client.waitForOutput(c.waitFor));
      ASSERT_EQ(::kill(client.pid(), c.signal), 0);
      EXPECT_EQ(client.waitExit(), 1);
      EXPECT_EQ(client.endSignal(), 0);
    }
    // The first run's identity and what was set before the signal were written.
    BinaryDriver again(QUORVEX_BINARY, dir.path(), {"name"});
    ASSERT_TRUE(again.waitForOutput(kPrompt));
    EXPECT_NE(again.output().find("Sig Nal\n"), std::string::npos);
  }
}

// A client that cannot end in order (its quit question, asked by an argument command on the task
// thread, waits on the old input) is ended at once by a second signal.
TEST(StopSignals, SecondSignalEndsTheClientAtOnce) {
  TempDir dir;
  BinaryDriver client(QUORVEX_BINARY, dir.path(), {"q"});
  ASSERT_TRUE(client.waitForOutput("(y or n): "));
  ASSERT_EQ(::kill(client.pid(), SIGTERM), 0);
  // The first signal was taken: standard input now reads as ended.
  ASSERT_TRUE(testsupport::waitFor([&] { return standardInputOf(client.pid()) == "/dev/null"; }));
  ASSERT_EQ(::kill(client.pid(), SIGTERM), 0);
  EXPECT_EQ(client.waitExit(), -1);
  EXPECT_EQ(client.endSignal(), SIGTERM);
}

}  // namespace
