// Core start and stop in a fresh working directory: the option store, the filter, the protocol,
// the task thread delivering messages, and a shutdown that saves and then ends the thread.
#include "core/Core.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>

#include "core/CoreOptions.h"
#include "core/FileMeta.h"
#include "core/StringTable.h"
#include "foundation/MetaTag.h"
#include "foundation/NetProtocolHolder.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "v4oru/error/error.h"

namespace {

using testsupport::TempDir;
using testsupport::waitFor;
using testsupport::writeFile;

// Defined first so that it runs before any test of this process has ended a thread (whose stack
// the platform would keep and hand to the next thread without new address space).
TEST(CoreLifecycle, TaskThreadThatCannotStartIsAnError) {
  if (testsupport::kUnderSanitizer)
    GTEST_SKIP() << "address-space limits do not apply under a sanitizer";
  initTagNames();
  TempDir dir;
  auto result = testsupport::runInChild([&] {
    if (::chdir(dir.path().c_str()) != 0) return 10;
    // Room for the options, the filter and the pool, but not for a thread's stack.
    if (!testsupport::limitAddressSpace(2 << 20)) return 11;
    try {
      Core core;
      startCore(core);
    } catch (const i4_err& e) {
      return std::strcmp(e.message(), "couldn't start the task thread") == 0 ? 0 : 13;
    }
    return 14;
  });
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.status, 0) << result.output;
}

TEST(CoreLifecycle, StartLoadsStateRunsMessagesAndStopSavesThenEnds) {
  initTagNames();
  TempDir dir;
  char previous[PATH_MAX];
  ASSERT_NE(::getcwd(previous, sizeof previous), nullptr);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  ASSERT_TRUE(writeFile(dir.file("filters.txt"), "MP3\r\n"));

  Core c;
  startCore(c);
  EXPECT_EQ(std::string(c.options.getConfigDir()), dir.path());
  EXPECT_NE(c.options.protocols().get(), nullptr);
  ASSERT_NE(c.socketPool, nullptr);
  ASSERT_NE(c.connectRegistry, nullptr);
  EXPECT_EQ(c.taskThread.state(), Thread::kRunning);

  FileMeta song, picture;
  song.setFileName("song.mp3");
  picture.setFileName("picture.jpg");
  EXPECT_TRUE(c.filter.isFiltered(&song));
  EXPECT_FALSE(c.filter.isFiltered(&picture));

  // Message 24 reloads filters.txt on the task thread.
  ASSERT_TRUE(writeFile(dir.file("filters.txt"), "jpg\n"));
  ASSERT_TRUE(c.messages.postMessage<MessageCode::ReloadFilters>());
  EXPECT_TRUE(waitFor([&] { return c.filter.isFiltered(&picture); }));
  EXPECT_FALSE(c.filter.isFiltered(&song));

  // Work handed over runs on the task thread; the caller goes on once it has run.
  bool ran = false;
  bool there = false;
  runOnTaskThread(c, [&] {
    there = c.taskThread.isCurrent();
    ran = true;
  });
  EXPECT_TRUE(ran);
  EXPECT_TRUE(there);

  uint32_t before = c.millisSinceStart();
  EXPECT_TRUE(waitFor([&] { return c.millisSinceStart() >= before + 20; }));

  stopCore(c);
  EXPECT_EQ(c.taskThread.state(), Thread::kStopped);
  EXPECT_EQ(c.socketPool, nullptr);
  EXPECT_EQ(c.connectRegistry, nullptr);
  // With the task thread gone the caller stands in for it.
  ran = false;
  runOnTaskThread(c, [&] { ran = true; });
  EXPECT_TRUE(ran);
  std::string bytes;
  EXPECT_TRUE(testsupport::readFile(dir.file("pref.met"), &bytes));
  EXPECT_GT(bytes.size(), 22u);

  ASSERT_EQ(::chdir(previous), 0);
}

// The user-interface texts are the core's: a language set on its store shows in every text, and
// once the core has gone the built-in texts answer again.
TEST(CoreLifecycle, UiTextsAreTheCoresWhileItLives) {
  initTagNames();
  TempDir dir;
  ASSERT_TRUE(writeFile(dir.file("de.str"), "\nWartend\n"));
  {
    Core c;
    c.options.loadSettings(dir.path().c_str());
    EXPECT_EQ(uiText(textAt(TextId::DownloadStatuses, 1)), "Queued");
    c.options.setLanguage("de");
    EXPECT_EQ(uiText(textAt(TextId::DownloadStatuses, 1)), "Wartend");
    EXPECT_EQ(uiText(TextId::Downloading), "Downloading");
  }
  EXPECT_EQ(uiText(textAt(TextId::DownloadStatuses, 1)), "Queued");
  initTagNames();
}

}  // namespace
