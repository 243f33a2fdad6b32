// The client built outside the application main: the root object brings the core, the server side
// and the transfers up and down in order, and what they load and save stays in the configuration
// directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include "app/ClientRoot.h"
#include "core/Core.h"
#include "foundation/MetaTag.h"
#include "foundation/Thread.h"
#include "servers/ServerGateway.h"
#include "support/capture_ui.h"
#include "support/temp_dir.h"
#include "transfers/TransferGateway.h"

namespace {

using testsupport::TempDir;

TEST(ClientRoot, StartsLoadsAndStopsTheClientInItsConfigurationDirectory) {
  initTagNames();
  TempDir config;
  {
    ClientRoot root(config.path());
    // The server side calls the transfers through the hooks the root handed it, and the transfers
    // reach the index servers through the server side they were made with.
    EXPECT_EQ(&root.server.transferHooks(), &root.transfers.hooks());
    EXPECT_EQ(&root.transfers.network(), &root.server);
    root.start();
    ASSERT_EQ(root.core.taskThread.state(), Thread::kRunning);

    std::thread::id loadedOn;
    runOnTaskThread(root.core, [&] {
      loadedOn = std::this_thread::get_id();
      root.transfers.load();
      root.server.loadState();
    });
    EXPECT_NE(loadedOn, std::this_thread::get_id());

    bool ranBeforeTheCoreStopped = false;
    root.stop([&] { ranBeforeTheCoreStopped = root.core.taskThread.isCurrent(); });
    EXPECT_TRUE(ranBeforeTheCoreStopped);
    EXPECT_NE(root.core.taskThread.state(), Thread::kRunning);
    EXPECT_EQ(root.core.socketPool, nullptr);
  }
  // Each part saved what it keeps: the core its options, the server side its list, the transfers
  // their friends and known files.
  for (const char* name : {"pref.met", "server.met", "friend.met", "known.met"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(std::filesystem::exists(config.file(name)));
  }
}

// Nothing the load starts prints before the welcome lines. The worst case: the load, with the hash
// pass it queues, has run before the main thread greets.
TEST(ClientRoot, TheHashPassWaitsForTheGreeting) {
  initTagNames();
  TempDir config;
  testsupport::CaptureUI ui;
  ClientRoot root(config.path());
  root.start();
  runOnTaskThread(root.core, [&] { root.transfers.load(); });
  ui.message("welcome");
  root.greeted();
  ASSERT_TRUE(testsupport::waitFor([&] { return root.transfers.sharing().ready(); }));
  root.stop(nullptr);
  size_t welcome = ui.out.find("welcome\n");
  size_t loading = ui.out.find("Loading shared files...\n");
  size_t done = ui.out.find("Done loading shared files.\n");
  ASSERT_NE(loading, std::string::npos) << ui.out;
  EXPECT_LT(welcome, loading) << ui.out;
  EXPECT_LT(loading, done) << ui.out;
}

}  // namespace
