// Two real clients and the fake index server's program on one machine, as the README shows a
// newcomer: one client shares a directory, the other finds its file by a search and downloads it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "support/binary_driver.h"
#include "support/fake_uploader.h"
#include "support/temp_dir.h"

namespace {

using testsupport::BinaryDriver;
using testsupport::TempDir;

constexpr auto kStep = std::chrono::seconds(60);

// The port the program says it listens on; 0 when it said nothing of the kind.
int announcedPort(const std::string& output) {
  const std::string marker = "TCP port ";
  size_t at = output.find(marker);
  return at == std::string::npos ? 0 : std::atoi(output.c_str() + at + marker.size());
}

TEST(OneMachine, AClientFindsAndDownloadsTheOthersSharedFile) {
  TempDir serverDir;
  BinaryDriver server(FAKE_INDEX_SERVER_BINARY, serverDir.path(), {"0"},
                      BinaryDriver::Door::asConfigured);
  ASSERT_TRUE(server.waitForOutput("a client adds it with: n 127.0.0.1 ")) << server.output();
  const std::string add = "n 127.0.0.1 " + std::to_string(announcedPort(server.output())) + "\n";

  const std::string data = testsupport::testBytes(1500000, 7);
  TempDir sharerDir;
  ASSERT_EQ(::mkdir(sharerDir.file("shared").c_str(), 0700), 0);
  ASSERT_TRUE(testsupport::writeFile(sharerDir.file("shared/tour notes.txt"), data));
  BinaryDriver sharer(QUORVEX_BINARY, sharerDir.path());
  ASSERT_TRUE(sharer.waitForOutput("> "));
  sharer.type(add + "c\na shared\n");
  ASSERT_TRUE(sharer.waitForOutput("Connected to: 127.0.0.1", 1, kStep)) << sharer.output();
  ASSERT_TRUE(server.waitForOutput("shares 1 file: tour notes.txt", 1, kStep)) << server.output();

  TempDir downloaderDir;
  BinaryDriver downloader(QUORVEX_BINARY, downloaderDir.path());
  ASSERT_TRUE(downloader.waitForOutput("> "));
  downloader.type(add + "c\n");
  ASSERT_TRUE(downloader.waitForOutput("Connected to: 127.0.0.1", 1, kStep));
  downloader.type("s notes\n");
  ASSERT_TRUE(server.waitForOutput("search, answered with 1 file", 1, kStep)) << server.output();
  downloader.type("vr\n");
  ASSERT_TRUE(downloader.waitForOutput("tour notes.txt")) << downloader.output();
  downloader.type("d 1\n");
  // The sharer is named as the source by the port it logged in with, its own door.
  const std::string hash = testsupport::hexHash(testsupport::hashBytes(data).fileHash);
  EXPECT_TRUE(server.waitForOutput("sources of " + hash + ": " + std::to_string(sharer.doorPort()),
                                   1, kStep))
      << server.output();
  std::string got;
  EXPECT_TRUE(testsupport::waitFor(
      [&] {
        return testsupport::readFile(downloaderDir.file("incoming/tour notes.txt"), &got) &&
               got == data;
      },
      kStep))
      << got.size() << " bytes arrived\n"
      << downloader.output();

  for (BinaryDriver* client : {&downloader, &sharer}) {
    client->type("q\ny\n");
    client->waitExit();
  }
  ASSERT_EQ(::kill(server.pid(), SIGTERM), 0);
  EXPECT_EQ(server.waitExit(), 0);
  EXPECT_TRUE(server.waitForOutput("Stopped.")) << server.output();
}

}  // namespace
