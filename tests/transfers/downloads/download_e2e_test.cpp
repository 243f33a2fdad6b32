// The client binary downloading from fake peers that the test index server names as sources:
// one-part and several-part files (one of exactly one part's size), a corrupted part fetched
// again, and a client killed in the middle that resumes after a restart.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/FileMeta.h"
#include "foundation/MetaTag.h"
#include "support/binary_driver.h"
#include "support/fake_index_server.h"
#include "support/fake_uploader.h"
#include "support/fake_wire.h"
#include "support/temp_dir.h"
#include "transfers/partial/PartialFile.h"
#include "v4oru/file/file.h"
#include "v4oru/file/file_system.h"

namespace {

using testsupport::BinaryDriver;
using testsupport::FakeIndexServer;
using testsupport::FakeUploader;
using testsupport::TempDir;
using testsupport::WireSource;

// Starts a client in dir connected to the server; empty when it did not get there.
std::unique_ptr<BinaryDriver> connectedClient(const TempDir& dir, FakeIndexServer& server) {
  return testsupport::connectedClient(QUORVEX_BINARY, dir.path(), server.tcpPort());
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
    client->type(testsupport::fileLinkLine("f.bin", data.size(), hash));
    ASSERT_TRUE(client->waitForOutput("Downloading: f.bin"));
    client->type("vd\n");
    ASSERT_TRUE(client->waitForOutput("(1) f.bin:"));
    EXPECT_TRUE(testsupport::waitFor(
        [&] { return testsupport::fileHolds(dir.path() + "/incoming/f.bin", data); },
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

// The gaps of a progress record; empty when it cannot be read.
std::vector<std::pair<int64_t, int64_t>> recordGaps(const std::string& path) {
  std::vector<std::pair<int64_t, int64_t>> gaps;
  std::unique_ptr<i4_file> in(i4_open_file(path.c_str(), I4_FILE_READ));
  FileMeta record;
  if (!in || !readProgressRecord(in.get(), record)) return gaps;
  for (int i = 0;; ++i) {
    MetaTag* start = record.findTag((std::string(1, '\x09') + std::to_string(i)).c_str());
    MetaTag* end = record.findTag((std::string(1, '\x0A') + std::to_string(i)).c_str());
    if (start == nullptr || end == nullptr) return gaps;
    uint32_t s = 0, e = 0;
    std::memcpy(&s, start->getValue(), sizeof s);
    std::memcpy(&e, end->getValue(), sizeof e);
    gaps.emplace_back(s, e);
  }
}

// The bytes of [start, end) that are not in the gaps: what the record says is on disk.
int64_t recordedIn(const std::vector<std::pair<int64_t, int64_t>>& gaps, int64_t start,
                   int64_t end) {
  int64_t held = end - start;
  for (auto [s, e] : gaps) held -= std::max<int64_t>(0, std::min(e, end) - std::max(s, start));
  return held;
}

// Bytes a sparse file holds on disk.
int64_t allocated(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_blocks) * 512 : 0;
}

// The download view, asked again until it shows the text.
bool viewShows(BinaryDriver& client, const std::string& text) {
  return testsupport::waitFor(
      [&] { return client.type("vd\n") && client.waitForOutput(text, 1, std::chrono::seconds(1)); },
      std::chrono::seconds(30));
}

// A download stopped in the middle and the client started again. Killed without warning, the
// client loses at most the last seconds of the transfer: the record follows the data while it
// arrives, and the restart asks for none of what it says is there. Paused and quit, it comes back
// paused, asks nothing until resumed, and then completes the same way. A record whose data file
// is gone cannot be resumed: it says so and is cancelled like any download.
TEST(DownloadEndToEnd, ADownloadStoppedInTheMiddleGoesOnAfterARestart) {
  enum class Stop { Kill, PauseAndQuit, KillAndLoseTheData };
  const struct {
    const char* name;
    Stop stop;
  } rows[] = {
      {"killed while it downloads", Stop::Kill},
      {"paused, then quit", Stop::PauseAndQuit},
      {"killed, and its data file lost", Stop::KillAndLoseTheData},
  };
  std::string data = testsupport::testBytes(9728000 + 3000000, 7);
  const int64_t size = static_cast<int64_t>(data.size());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    FakeIndexServer server;
    FakeUploader uploader(data, "r.bin");
    const std::string& hash = uploader.hashes().fileHash;
    server.setSources(hash, {{testsupport::kLoopbackId, uploader.port()}});
    uploader.holdAfter(4000000);
    const std::string record = dir.path() + "/temp/1.part.met";
    int64_t kept = 0;
    {
      auto client = connectedClient(dir, server);
      ASSERT_TRUE(client);
      client->type(testsupport::fileLinkLine("r.bin", data.size(), hash));
      ASSERT_TRUE(testsupport::waitFor([&] { return uploader.bytesSent() >= 4000000; },
                                       std::chrono::seconds(60)));
      // The data stopped; within seconds the record says it is there (less a block or so at each
      // edge of what the data file holds), not at the next periodic save minutes later.
      const int64_t onDisk = allocated(dir.path() + "/temp/1.part");
      EXPECT_GT(onDisk, 1000000);
      EXPECT_TRUE(testsupport::waitFor(
          [&] { return recordedIn(recordGaps(record), 0, size) >= onDisk - 65536; },
          std::chrono::seconds(30)))
          << recordedIn(recordGaps(record), 0, size) << " of " << onDisk;
      const int64_t recorded = recordedIn(recordGaps(record), 0, size);
      if (row.stop == Stop::PauseAndQuit) {
        client->type("m 1 p\n");
        ASSERT_TRUE(viewShows(*client, "Paused")) << client->output();
        client->type("q\ny\n");
        EXPECT_EQ(client->waitExit(), 1);
        EXPECT_GE(recordedIn(recordGaps(record), 0, size), recorded);
      } else {
        kill(client->pid(), SIGKILL);
        client->waitExit();
      }
      kept = recordedIn(recordGaps(record), 0, size);
    }
    ASSERT_TRUE(exists(record));
    const auto gaps = recordGaps(record);
    const size_t askedBefore = uploader.requested().size();
    uploader.release();
    if (row.stop == Stop::KillAndLoseTheData) {
      ASSERT_EQ(unlink((dir.path() + "/temp/1.part").c_str()), 0);
      auto client = connectedClient(dir, server);
      ASSERT_TRUE(client);
      ASSERT_TRUE(viewShows(*client, "Error loading.")) << client->output();
      client->type("m 1 c\n");
      EXPECT_TRUE(testsupport::waitFor([&] { return !exists(record); }, std::chrono::seconds(30)));
      // The download is no longer listed.
      const int listed = client->count("(1) r.bin:");
      const int views = client->count("Total: ");
      client->type("vd\n");
      ASSERT_TRUE(client->waitForOutput("Total: ", views + 1));
      EXPECT_EQ(client->count("(1) r.bin:"), listed) << client->output();
      client->type("q\ny\n");
      EXPECT_EQ(client->waitExit(), 1);
      EXPECT_EQ(uploader.requested().size(), askedBefore);
      continue;
    }
    auto client = connectedClient(dir, server);
    ASSERT_TRUE(client);
    if (row.stop == Stop::PauseAndQuit) {
      // Once its file is checked the download shows as it was saved, and asks nothing.
      ASSERT_TRUE(viewShows(*client, "Paused")) << client->output();
      EXPECT_EQ(uploader.requested().size(), askedBefore);
      client->type("m 1 r\n");
    }
    EXPECT_TRUE(testsupport::waitFor(
        [&] { return testsupport::fileHolds(dir.path() + "/incoming/r.bin", data); },
        kDownloadTimeout));
    auto asked = uploader.requested();
    int64_t askedAgain = 0;
    for (size_t i = askedBefore; i < asked.size(); ++i)
      askedAgain += recordedIn(gaps, asked[i].first, asked[i].second);
    EXPECT_GT(kept, 1000000);
    EXPECT_EQ(askedAgain, 0);
    client->type("q\ny\n");
    EXPECT_EQ(client->waitExit(), 1);
  }
}

// Paused and resumed, a download goes on at once with the source it knew, instead of sitting at
// "Looking..." for the server's twenty minutes.
TEST(DownloadEndToEnd, APausedDownloadGoesOnWhenResumed) {
  TempDir dir;
  FakeIndexServer server;
  std::string data = testsupport::testBytes(3000000, 11);
  FakeUploader uploader(data, "p.bin");
  const std::string& hash = uploader.hashes().fileHash;
  server.setSources(hash, {{testsupport::kLoopbackId, uploader.port()}});
  uploader.holdAfter(1000000);
  auto client = connectedClient(dir, server);
  ASSERT_TRUE(client);
  client->type(testsupport::fileLinkLine("p.bin", data.size(), hash));
  ASSERT_TRUE(testsupport::waitFor([&] { return uploader.bytesSent() >= 1000000; },
                                   std::chrono::seconds(60)));
  // The server was asked a moment ago: the resumed download goes on with the source it knew.
  ASSERT_GE(server.received(FakeIndexServer::Transport::Tcp, 0x19).size(), 1u);
  client->type("vd\nm 1 p\n");
  // The download view shows the state once the pause was handled.
  ASSERT_TRUE(viewShows(*client, "Paused"));
  client->type("m 1 r\n");
  uploader.release();
  EXPECT_TRUE(testsupport::waitFor(
      [&] { return testsupport::fileHolds(dir.path() + "/incoming/p.bin", data); },
      std::chrono::seconds(60)));
  client->type("q\ny\n");
  EXPECT_EQ(client->waitExit(), 1);
}

// The regular files of a directory by name, with their sizes; names starting with '.' too.
std::vector<std::pair<std::string, int64_t>> filesIn(const std::string& path) {
  std::vector<std::pair<std::string, int64_t>> out;
  DIR* d = opendir(path.c_str());
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    struct stat st;
    if (name == "." || name == ".." || lstat((path + "/" + name).c_str(), &st) != 0) continue;
    if (S_ISREG(st.st_mode)) out.emplace_back(name, st.st_size);
  }
  closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

bool sameFileSystem(const std::string& a, const std::string& b) {
  struct statfs fa, fb;
  return statfs(a.c_str(), &fa) == 0 && statfs(b.c_str(), &fb) == 0 &&
         std::memcmp(&fa.f_fsid, &fb.f_fsid, sizeof fa.f_fsid) == 0 && fa.f_type == fb.f_type;
}

// A finished download as a killed client leaves it: the whole data file <temp>/1.part and its
// progress record (no gaps, every part hash, the data file's time), so the start completes it.
bool finishedDownload(const std::string& temp, const std::string& name, const std::string& data) {
  const std::string part = temp + "/1.part";
  struct stat st;
  if (!testsupport::writeFile(part, data) || stat(part.c_str(), &st) != 0) return false;
  const testsupport::FileHashes hashes = testsupport::hashBytes(data);
  testsupport::WireWriter w;
  w.u8(0xE0).u32(static_cast<uint32_t>(st.st_mtime)).raw(hashes.fileHash);
  w.u16(hashes.partHashes.size() > 1 ? static_cast<uint16_t>(hashes.partHashes.size()) : 0);
  if (hashes.partHashes.size() > 1)
    for (const std::string& h : hashes.partHashes) w.raw(h);
  w.tags({testsupport::WireTag::string(testsupport::tagname::kName, name),
          testsupport::WireTag::integer(testsupport::tagname::kSize,
                                        static_cast<uint32_t>(data.size()))});
  return testsupport::writeFile(part + ".met", w.bytes());
}

// The finished file is copied into an incoming directory on another file system (temp lives on
// /dev/shm here). A kill at any moment of that copy leaves the download to finish at the next
// start or the one finished file: never a part of it under the final name, never a second copy.
TEST(DownloadEndToEnd, AKillDuringTheCopyIntoIncomingLeavesOneWholeFile) {
  struct stat shm;
  if (stat("/dev/shm", &shm) != 0 || !S_ISDIR(shm.st_mode)) GTEST_SKIP() << "no /dev/shm";
  TempDir dir;
  TempDir other("/dev/shm");
  if (sameFileSystem(dir.path(), other.path())) GTEST_SKIP() << "/dev/shm is no other file system";
  const std::string temp = other.path() + "/temp";
  ASSERT_EQ(mkdir(temp.c_str(), 0700), 0);
  ASSERT_EQ(symlink(temp.c_str(), dir.file("temp").c_str()), 0);
  const std::string incoming = dir.file("incoming");
  const std::string data = testsupport::testBytes(60000000, 23);
  const int64_t size = static_cast<int64_t>(data.size());
  // When to kill: once this many bytes stand in the incoming directory (the whole size: during
  // the final sync or just after).
  const struct {
    const char* name;
    int64_t bytes;
  } kills[] = {
      {"early in the copy", size / 10}, {"late in the copy", size * 7 / 10}, {"at the sync", size}};
  for (const auto& k : kills) {
    SCOPED_TRACE(k.name);
    ASSERT_TRUE(finishedDownload(temp, "big.bin", data));
    {
      BinaryDriver client(QUORVEX_BINARY, dir.path());
      ASSERT_TRUE(client.started());
      ASSERT_TRUE(testsupport::waitFor(
          [&] {
            for (const auto& f : filesIn(incoming))
              if (f.second >= k.bytes) return true;
            return false;
          },
          std::chrono::seconds(60)));
      kill(client.pid(), SIGKILL);
      client.waitExit();
    }
    BinaryDriver client(QUORVEX_BINARY, dir.path());
    ASSERT_TRUE(client.started());
    EXPECT_TRUE(testsupport::waitFor([&] { return !exists(temp + "/1.part.met"); },
                                     std::chrono::seconds(60)));
    client.type("q\ny\n");
    EXPECT_EQ(client.waitExit(), 1);
    const std::vector<std::pair<std::string, int64_t>> whole = {{"big.bin", size}};
    EXPECT_EQ(filesIn(incoming), whole);
    EXPECT_TRUE(testsupport::fileHolds(incoming + "/big.bin", data));
    EXPECT_TRUE(filesIn(temp).empty());
    // The next kill starts from an empty incoming directory and temp directory.
    for (const std::string& d : {incoming, temp})
      for (const auto& f : filesIn(d)) ASSERT_EQ(unlink((d + "/" + f.first).c_str()), 0);
  }
}

// A kill between the finished file's move into the incoming directory and its record's removal
// leaves the record alone in the temp directory. The next start that finds that file (its size
// and file hash, under any name the move could have given it) retires the record and says
// nothing wrong; a file of its size that is another leaves the download unloadable, as before.
TEST(DownloadEndToEnd, ARecordLeftByAKillAfterTheMoveIsRetiredWhenItsFileIsInIncoming) {
  const std::string data = testsupport::testBytes(30000, 45);
  std::string other = data;
  other[100] ^= 0x55;
  const struct {
    const char* name;
    std::string inIncoming;
    std::string bytes;
    bool retired;
  } rows[] = {
      {"its file under its name", "big.bin", data, true},
      {"its file at 3_, the names before it free", "3_big.bin", data, true},
      {"its size, another file hash", "big.bin", other, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    const std::string temp = dir.file("temp");
    const std::string incoming = dir.file("incoming");
    ASSERT_EQ(mkdir(temp.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(incoming.c_str(), 0700), 0);
    ASSERT_TRUE(finishedDownload(temp, "big.bin", data));
    ASSERT_EQ(unlink((temp + "/1.part").c_str()), 0);
    ASSERT_TRUE(testsupport::writeFile(incoming + "/" + row.inIncoming, row.bytes));

    BinaryDriver client(QUORVEX_BINARY, dir.path());
    ASSERT_TRUE(client.started());
    ASSERT_TRUE(client.waitForOutput("Done loading shared files."));
    client.type("vd\n");
    ASSERT_TRUE(client.waitForOutput("Total: "));
    const std::string out = client.output();
    EXPECT_EQ(out.find("1.part not found.") != std::string::npos, !row.retired) << out;
    EXPECT_EQ(out.find("(1) big.bin:") != std::string::npos, !row.retired) << out;
    EXPECT_EQ(out.find("Error loading.") != std::string::npos, !row.retired) << out;
    EXPECT_EQ(exists(temp + "/1.part.met"), !row.retired);
    client.type("q\ny\n");
    EXPECT_EQ(client.waitExit(), 1);
    // No second copy, and the file is as it was.
    const std::vector<std::pair<std::string, int64_t>> one = {{row.inIncoming, 30000}};
    EXPECT_EQ(filesIn(incoming), one);
    EXPECT_TRUE(testsupport::fileHolds(incoming + "/" + row.inIncoming, row.bytes));
  }
}

}  // namespace
