// Two real clients and the fake index server's program on one machine, as the README shows a
// newcomer: one client shares a directory, the other finds its file by a search and downloads it;
// and when the sharer stops in the middle and starts again on its port, the download goes on.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "support/binary_driver.h"
#include "support/fake_uploader.h"
#include "support/temp_dir.h"

namespace {

using testsupport::BinaryDriver;
using testsupport::TempDir;
using Clock = std::chrono::steady_clock;

constexpr auto kStep = std::chrono::seconds(60);

// The port the program says it listens on; 0 when it said nothing of the kind.
int announcedPort(const std::string& output) {
  const std::string marker = "TCP port ";
  size_t at = output.find(marker);
  return at == std::string::npos ? 0 : std::atoi(output.c_str() + at + marker.size());
}

// The kilobytes of its first download that the client's "vd" shows as received; -1 when it
// lists none. Asked at most four times a second, so a long wait keeps the output small.
int receivedKb(BinaryDriver& client) {
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  const std::string before = client.output();
  client.type("vd\n");
  if (!client.waitForOutput("Total: ", client.count("Total: ") + 1)) return -1;
  // This listing only: the figures line after the name holds status, size and received, each
  // after a tab.
  const std::string out = client.output().substr(before.size());
  size_t line = out.find("(1) ");
  if (line == std::string::npos) return -1;
  size_t size = out.find("k\t", line);
  if (size == std::string::npos) return -1;
  return std::atoi(out.c_str() + size + 2);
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

// The sharer stops in the middle of the other client's download, by its quit command or killed,
// and starts again in its directory (so on the same port): the other client's source dials it
// again and the download goes on and completes.
TEST(OneMachine, TheDownloadGoesOnWhenTheSharerComesBack) {
  const std::string data = testsupport::testBytes(3000000, 8);
  for (bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "killed" : "quit");
    TempDir serverDir;
    BinaryDriver server(FAKE_INDEX_SERVER_BINARY, serverDir.path(), {"0"},
                        BinaryDriver::Door::asConfigured);
    ASSERT_TRUE(server.waitForOutput("a client adds it with: n 127.0.0.1 ")) << server.output();
    const std::string add = "n 127.0.0.1 " + std::to_string(announcedPort(server.output())) + "\n";
    TempDir sharerDir;
    ASSERT_EQ(::mkdir(sharerDir.file("shared").c_str(), 0700), 0);
    ASSERT_TRUE(testsupport::writeFile(sharerDir.file("shared/tour notes.txt"), data));
    // The first run holds the door's port for the second.
    BinaryDriver first(QUORVEX_BINARY, sharerDir.path());
    ASSERT_TRUE(first.waitForOutput("> "));
    // Slow enough to stop it in the middle.
    first.type("dumax 0 100\n" + add + "c\na shared\n");
    ASSERT_TRUE(first.waitForOutput("Connected to: 127.0.0.1", 1, kStep)) << first.output();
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
    int atStop = 0;
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
          atStop = receivedKb(downloader);
          return atStop >= 900;
        },
        kStep))
        << downloader.output() << "\n-- the server:\n"
        << server.output() << "\n-- the sharer:\n"
        << first.output();

    if (killed) {
      ASSERT_EQ(::kill(first.pid(), SIGKILL), 0);
      first.waitExit();
    } else {
      first.type("q\ny\n");
      EXPECT_EQ(first.waitExit(), 1);
    }
    BinaryDriver again(QUORVEX_BINARY, sharerDir.path());
    ASSERT_TRUE(again.waitForOutput("> "));
    const Clock::time_point back = Clock::now();
    again.type("dumax 0 0\n" + add + "c\na shared\n");
    const std::string finished = downloaderDir.file("incoming/tour notes.txt");
    int now = 0;
    bool done = false;
    const bool goesOn = testsupport::waitFor(
        [&] {
          done = testsupport::fileHolds(finished, data);
          now = receivedKb(downloader);
          return done || now > atStop + 100;
        },
        kStep);
    std::printf("%s: %dk at the stop, %s %.1f s after the sharer came back\n",
                killed ? "killed" : "quit", atStop,
                done ? "complete" : (std::to_string(now) + "k").c_str(),
                std::chrono::duration<double>(Clock::now() - back).count());
    EXPECT_TRUE(goesOn) << downloader.output();
    EXPECT_TRUE(testsupport::waitFor([&] { return testsupport::fileHolds(finished, data); }, kStep))
        << downloader.output();
    for (BinaryDriver* client : {&downloader, &again}) {
      client->type("q\ny\n");
      client->waitExit();
    }
    ASSERT_EQ(::kill(server.pid(), SIGTERM), 0);
    EXPECT_EQ(server.waitExit(), 0);
  }
}

}  // namespace
