// The client binary downloading from fake peers that the test index server names as sources:
// one-part and several-part files (one of exactly one part's size), a corrupted part fetched
// again, and a client killed in the middle that resumes after a restart.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/binary_driver.h"
#include "support/fake_index_server.h"
#include "support/fake_uploader.h"
#include "support/temp_dir.h"

namespace {

using testsupport::BinaryDriver;
using testsupport::FakeIndexServer;
using testsupport::FakeUploader;
using testsupport::TempDir;
using testsupport::WireSource;

// Starts a client in dir connected to the server; empty when it did not get there.
std::unique_ptr<BinaryDriver> connectedClient(const TempDir& dir, FakeIndexServer& server) {
  auto client = std::make_unique<BinaryDriver>(QUORVEX_BINARY, dir.path());
  if (!client->started() || !client->waitForOutput("> ")) return nullptr;
  client->type("n 127.0.0.1 " + std::to_string(server.tcpPort()) + "\nc 1\n");
  if (!client->waitForOutput("Connected to: 127.0.0.1")) return nullptr;
  return client;
}

std::string link(const std::string& name, const std::string& data, const std::string& hash) {
  return "dllink qvx4://|file|" + name + "|" + std::to_string(data.size()) + "|" +
         testsupport::hexHash(hash) + "|\n";
}

bool fileIs(const std::string& path, const std::string& data) {
  std::string got;
  return testsupport::readFile(path, &got) && got == data;
}

bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

constexpr auto kDownloadTimeout = std::chrono::seconds(120);

struct Case {
  const char* name;
  int64_t size;
  int uploaders;
  int corruptPart;
};

TEST(DownloadEndToEnd, FilesArriveByteIdenticalInTheIncomingDirectory) {
  const Case cases[] = {
      {"one part", 300000, 1, -1},
      {"exactly one part size, with its empty last part", 9728000, 1, -1},
      {"several parts from two peers", 9728000 + 2500000, 2, -1},
      {"a corrupted part is fetched again", 9728000 + 1000000, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FakeIndexServer server;
    std::string data = testsupport::testBytes(c.size, static_cast<uint32_t>(c.size));
    std::vector<std::unique_ptr<FakeUploader>> uploaders;
    std::vector<WireSource> sources;
    for (int i = 0; i < c.uploaders; ++i) {
      uploaders.push_back(
          std::make_unique<FakeUploader>(data, "f.bin", static_cast<uint8_t>(0x70 + i)));
      if (c.corruptPart >= 0) uploaders.back()->corruptPartOnce(c.corruptPart);
      sources.push_back({testsupport::kLoopbackId, uploaders.back()->port()});
    }
    const std::string& hash = uploaders[0]->hashes().fileHash;
    server.setSources(hash, sources);
    auto client = connectedClient(dir, server);
    ASSERT_TRUE(client);
    client->type(link("f.bin", data, hash));
    ASSERT_TRUE(client->waitForOutput("Downloading: f.bin"));
    client->type("vd\n");
    ASSERT_TRUE(client->waitForOutput("(1) f.bin:"));
    EXPECT_TRUE(testsupport::waitFor([&] { return fileIs(dir.path() + "/incoming/f.bin", data); },
                                     kDownloadTimeout));
    // The corrupted part went out twice.
    int64_t sent = 0;
    for (const auto& u : uploaders) sent += u->bytesSent();
    if (c.corruptPart >= 0) {
      EXPECT_GT(sent, static_cast<int64_t>(data.size()));
    }
    client->type("q\ny\n");
    EXPECT_EQ(client->waitExit(), 1);
    // Nothing is left of the download in the temp directory.
    EXPECT_FALSE(exists(dir.path() + "/temp/1.part.met"));
  }
}

TEST(DownloadEndToEnd, AClientKilledInTheMiddleResumesAfterARestart) {
  TempDir dir;
  FakeIndexServer server;
  std::string data = testsupport::testBytes(9728000 + 3000000, 7);
  FakeUploader uploader(data, "r.bin");
  const std::string& hash = uploader.hashes().fileHash;
  server.setSources(hash, {{testsupport::kLoopbackId, uploader.port()}});
  uploader.holdAfter(4000000);
  {
    auto client = connectedClient(dir, server);
    ASSERT_TRUE(client);
    client->type(link("r.bin", data, hash));
    ASSERT_TRUE(testsupport::waitFor([&] { return uploader.bytesSent() >= 4000000; },
                                     std::chrono::seconds(60)));
    kill(client->pid(), SIGKILL);
    client->waitExit();
  }
  ASSERT_TRUE(exists(dir.path() + "/temp/1.part.met"));
  uploader.release();
  auto client = connectedClient(dir, server);
  ASSERT_TRUE(client);
  EXPECT_TRUE(testsupport::waitFor([&] { return fileIs(dir.path() + "/incoming/r.bin", data); },
                                   kDownloadTimeout));
  client->type("q\ny\n");
  EXPECT_EQ(client->waitExit(), 1);
}

}  // namespace
