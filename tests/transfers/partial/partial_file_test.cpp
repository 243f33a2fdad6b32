// Partial files in a temporary directory: blocks, part checks and the hash set, the progress
// record across restarts and a killed process, completion and its names, and a 5 GB file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/FileMeta.h"
#include "foundation/FileHash.h"
#include "foundation/Hash.h"
#include "foundation/Md4.h"
#include "foundation/MetaTag.h"
#include "foundation/TaskThread.h"
#include "support/capture_ui.h"
#include "support/recording_transfer_host.h"
#include "support/temp_dir.h"
#include "transfers/partial/DLProgress.h"
#include "transfers/partial/PartialFile.h"
#include "transfers/partial/PartialList.h"
#include "v4oru/file/file.h"
#include "v4oru/file/file_system.h"
#include "v4oru/memory/malloc4.h"

namespace {

namespace fs = std::filesystem;
using testsupport::CaptureUI;
using testsupport::RecordingOwner;
using testsupport::RecordingPartialServices;
using testsupport::TempDir;
using Hash = std::array<uint8_t, 16>;
using Resume = PartialFile::ResumeResult;

constexpr int64_t P = kPartSize;
constexpr int64_t kBlock = 184320;

Hash md4Of(const std::string& bytes, int64_t start, int64_t end) {
  Md4Context context;
  md4Init(&context);
  md4Update(&context, bytes.data() + start, static_cast<size_t>(end - start));
  Hash h;
  md4Final(h.data(), &context);
  return h;
}

std::string contentOf(int64_t size) {
  std::string s(static_cast<size_t>(size), '\0');
  for (int64_t i = 0; i < size; ++i)
    s[static_cast<size_t>(i)] = static_cast<char>((i * 131 + 7) >> 3);
  return s;
}

std::vector<Hash> partHashesOf(const std::string& content) {
  std::vector<Hash> out;
  const auto size = static_cast<int64_t>(content.size());
  for (int64_t start = 0; start <= size; start += P)
    out.push_back(md4Of(content, start, std::min(start + P, size)));
  return out;
}

Hash fileHashOf(const std::vector<Hash>& parts) {
  if (parts.size() == 1) return parts[0];
  Md4Context context;
  md4Init(&context);
  for (const Hash& h : parts) md4Update(&context, h.data(), h.size());
  Hash out;
  md4Final(out.data(), &context);
  return out;
}

// The hash-set answer: u16 count, then the hashes.
std::string hashSetBytes(const std::vector<Hash>& parts) {
  std::string out;
  out.push_back(static_cast<char>(parts.size() & 0xFF));
  out.push_back(static_cast<char>(parts.size() >> 8));
  for (const Hash& h : parts) out.append(reinterpret_cast<const char*>(h.data()), h.size());
  return out;
}

PartialFile::HashSetResult giveHashSet(PartialFile& file, std::string bytes) {
  i4_ram_file_class in(bytes.data(), static_cast<uint32_t>(bytes.size()), 0);
  return file.setHashSet(&in);
}

std::unique_ptr<FileMeta> recordFor(const char* name, int64_t size, const Hash& hash) {
  auto record = std::make_unique<FileMeta>();
  record->setFileName(name);
  if (size <= 0x7FFFFFFF) {
    auto v = static_cast<int32_t>(size);
    record->setTagById(TagId::Size, &v);
  } else {
    record->setTag(tagOneByteName(TagId::Size), &size, MetaTagType::Int64);
  }
  std::copy(hash.begin(), hash.end(), record->hash);
  return record;
}

std::string readAll(const std::string& path) {
  std::string out;
  testsupport::readFile(path, &out);
  return out;
}

// Reads [start, end) as an upload does; kNotAvailable also when fewer bytes came.
int readWhole(PartialFile& file, uint8_t* buffer, int64_t start, int64_t end) {
  int64_t count = 0;
  int result = file.readPresent(buffer, start, end, count);
  return result == PartialFile::kRead && count != end - start ? PartialFile::kNotAvailable : result;
}

bool loadRecord(const std::string& path, FileMeta& record) {
  std::string bytes = readAll(path);
  i4_ram_file_class in(bytes.data(), static_cast<uint32_t>(bytes.size()), 0);
  return !bytes.empty() && readProgressRecord(&in, record);
}

void setModified(const std::string& path, time_t when) {
  struct timeval times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(utimes(path.c_str(), times), 0);
}

class PartialFileTest : public ::testing::Test {
 protected:
  // The test drives the tasks by hand, standing in for the task thread.
  TaskThreadScope taskThread_;

  PartialFileTest()
      : temp(dir.file("temp")), incoming(dir.file("incoming")), services(temp, incoming) {
    fs::create_directories(temp);
    fs::create_directories(incoming);
    owner.progress = &progress;
  }

  std::unique_ptr<PartialFile> newFile() {
    return std::make_unique<PartialFile>(&owner, &services);
  }

  // Writes [start, end) of the content in blocks the way sources deliver them; the result of
  // the last block.
  bool writeRange(PartialFile& file, const std::string& content, int64_t start, int64_t end) {
    bool more = true;
    for (int64_t s = start; s < end; s += kBlock) {
      int64_t e = std::min(s + kBlock, end);
      int64_t outStart = -1, outEnd = -1;
      more = file.writeData(s, e, reinterpret_cast<const uint8_t*>(content.data()) + s, outStart,
                            outEnd);
      EXPECT_EQ(outStart, s);
      progress.markReceived(outStart, outEnd);
    }
    return more;
  }

  // Checks the parts the file hands out on another thread, as the disk worker does, and gives
  // the file their verdicts.
  void runChecks(PartialFile& file) {
    for (const PartialFile::PartCheck& check : file.takePartChecks()) {
      EXPECT_TRUE(file.isUnderCheck(check.part));
      auto verdict = std::async(std::launch::async, [&] {
                       return PartialFile::checkPart(file.getDataPath(), check);
                     }).get();
      file.partChecked(check, verdict);
    }
  }
  // The check of a resumed file, on another thread as on the hash thread.
  static bool verifyOnLoad(PartialFile& file) {
    return std::async(std::launch::async, [&] { return file.verifyOnLoad(); }).get();
  }

  // A new download of the content, its progress rebuilt from it.
  std::unique_ptr<PartialFile> start(const char* name, const std::string& content,
                                     bool withHashSet) {
    auto parts = partHashesOf(content);
    auto record = recordFor(name, static_cast<int64_t>(content.size()), fileHashOf(parts));
    auto file = newFile();
    EXPECT_TRUE(file->createNew(*record));
    progress.rebuild(file.get(), file->getSize());
    if (withHashSet && parts.size() > 1) {
      EXPECT_EQ(giveHashSet(*file, hashSetBytes(parts)), PartialFile::HashSetResult::Accepted);
    }
    return file;
  }

  // A download of a.bin, 4000 bytes, with its first 1000 written, stopped with its record saved.
  std::unique_ptr<PartialFile> savedDownload() {
    const std::string content = contentOf(4000);
    auto file = start("a.bin", content, false);
    writeRange(*file, content, 0, 1000);
    EXPECT_TRUE(file->savePartialInfo());
    file->closeFiles();
    return file;
  }

  // A second process's view: the record read back and resumed.
  std::unique_ptr<PartialFile> resume(const PartialFile& before, Resume* result = nullptr) {
    FileMeta record;
    EXPECT_TRUE(loadRecord(before.getRecordPath(), record));
    auto file = newFile();
    Resume r = file->loadFromInfo(record);
    if (result != nullptr) *result = r;
    progress.rebuild(file.get(), file->getSize());
    return file;
  }

  TempDir dir;
  std::string temp;
  std::string incoming;
  RecordingOwner owner;
  RecordingPartialServices services;
  DLProgress progress;
  CaptureUI ui;
};

TEST_F(PartialFileTest, TempNamesSkipTakenFilesAndNeverGoBack) {
  std::string first = PartialFile::newTempName(temp);
  unsigned n = std::stoul(first);
  EXPECT_EQ(first, std::to_string(n) + ".part");
  ASSERT_TRUE(testsupport::writeFile(temp + "/" + std::to_string(n + 1) + ".part", "x"));
  EXPECT_EQ(PartialFile::newTempName(temp), std::to_string(n + 2) + ".part");
  EXPECT_EQ(PartialFile::newTempName(dir.path()), std::to_string(n + 3) + ".part");
}

TEST_F(PartialFileTest, NewDownloadHasItsRecordFromTheStart) {
  owner.priority = 2;
  auto file = start("film.avi", contentOf(5000), false);
  ASSERT_TRUE(fs::exists(file->getDataPath()));
  EXPECT_EQ(file->getDataPath(), temp + "/" + file->getTempName());
  std::string bytes = readAll(file->getRecordPath());
  ASSERT_GT(bytes.size(), 23u);
  EXPECT_EQ(static_cast<uint8_t>(bytes[0]), 0xE0);
  EXPECT_EQ(bytes.substr(5, 16),
            std::string(reinterpret_cast<const char*>(file->getMeta().hash), 16));

  FileMeta record;
  ASSERT_TRUE(loadRecord(file->getRecordPath(), record));
  char name[64];
  record.getTagStringById(TagId::TempFileName, name, sizeof name);
  EXPECT_EQ(std::string(name), file->getTempName());
  EXPECT_EQ(record.getTagIntById(TagId::Priority2), 2);
  EXPECT_EQ(record.getTagIntById(TagId::State), 0);
  EXPECT_EQ(record.getTagIntById(TagId::PartTrans), 0);
  EXPECT_EQ(record.getTagInt("\x09"
                             "0"),
            0);
  EXPECT_EQ(record.getTagInt("\x0a"
                             "0"),
            5000);
  EXPECT_EQ(record.findTag("\x09"
                           "1"),
            nullptr);
}

// A snapshot of the record with a newer one taken after it is not written (the newer one is on
// its way); the newer one is, once; the older one then never goes over it.
TEST_F(PartialFileTest, ARecordSnapshotPassedByANewerOneIsNotWritten) {
  const std::string content = contentOf(5000);
  auto file = start("s.bin", content, false);
  PartialFile::RecordSnapshot older = file->takeRecord();
  writeRange(*file, content, 0, 2000);
  PartialFile::RecordSnapshot newer = file->takeRecord();
  EXPECT_FALSE(PartialFile::writeRecord(older));
  EXPECT_TRUE(PartialFile::writeRecord(newer));
  EXPECT_FALSE(PartialFile::writeRecord(newer));
  FileMeta record;
  ASSERT_TRUE(loadRecord(file->getRecordPath(), record));
  EXPECT_EQ(record.getTagIntById(TagId::PartTrans), 2000);
}

TEST_F(PartialFileTest, FinishedPartsWaitForTheHashSetAndACorruptOneIsFetchedAgain) {
  const std::string content = contentOf(2 * P + 1000);
  const auto size = static_cast<int64_t>(content.size());
  auto parts = partHashesOf(content);
  auto file = start("film.avi", content, false);
  ASSERT_EQ(file->getPartCount(), 3);

  std::string corrupt = content;
  corrupt[static_cast<size_t>(P + 77)] ^= 0x40;
  EXPECT_TRUE(writeRange(*file, content, 0, P));
  EXPECT_TRUE(writeRange(*file, corrupt, P, 2 * P));
  // Every byte is here, but without part hashes the download is not finished.
  EXPECT_TRUE(writeRange(*file, content, 2 * P, size));
  EXPECT_TRUE(file->isComplete());
  EXPECT_FALSE(file->isFinished());
  EXPECT_TRUE(services.shared.empty());

  std::vector<Hash> wrong = parts;
  wrong[1][0] ^= 1;
  EXPECT_EQ(giveHashSet(*file, hashSetBytes({parts[0], parts[1]})),
            PartialFile::HashSetResult::Refused);
  EXPECT_EQ(giveHashSet(*file, hashSetBytes(wrong)), PartialFile::HashSetResult::Refused);
  EXPECT_EQ(giveHashSet(*file, hashSetBytes(parts).substr(0, 40)),
            PartialFile::HashSetResult::Refused);
  EXPECT_FALSE(file->isHashSetKnown());
  ui.takeLines();

  EXPECT_EQ(giveHashSet(*file, hashSetBytes(parts)), PartialFile::HashSetResult::Accepted);
  runChecks(*file);
  EXPECT_EQ(ui.takeLines(), std::vector<std::string>{"Corruption found in film.avi at 1"});
  BitField map = file->getPartMap();
  EXPECT_TRUE(map.get(0));
  EXPECT_FALSE(map.get(1));
  EXPECT_TRUE(map.get(2));
  EXPECT_EQ(file->missingBytesIn(0, size), P);
  EXPECT_EQ(file->getTransferred(), size - P);
  EXPECT_EQ(progress.counters()[1].start, P);
  EXPECT_EQ(progress.counters()[1].count, 0);
  ASSERT_EQ(services.shared.size(), 1u);
  EXPECT_STREQ(services.shared[0]->path.c_str(), "");
  EXPECT_EQ(giveHashSet(*file, hashSetBytes(parts)), PartialFile::HashSetResult::Ignored);

  // A block over a part that already passed its check leaves the part as it was.
  int64_t s = 0, e = 0;
  EXPECT_TRUE(file->writeData(0, 1000, reinterpret_cast<const uint8_t*>(corrupt.data()) + P, s, e));
  std::vector<uint8_t> back(1000);
  ASSERT_EQ(readWhole(*file, back.data(), 0, 1000), PartialFile::kRead);
  EXPECT_EQ(std::string(back.begin(), back.end()), content.substr(0, 1000));

  EXPECT_TRUE(writeRange(*file, content, P, 2 * P));
  EXPECT_FALSE(file->isFinished());
  runChecks(*file);
  EXPECT_TRUE(file->isFinished());
  EXPECT_EQ(file->getTransferred(), size);
  EXPECT_EQ(ui.takeLines(), std::vector<std::string>{});
}

// A written range hands out the checks of the finished parts it meets; one that reaches the end of
// a file of exactly two part sizes also the empty last part, which only its check marks as passed.
TEST_F(PartialFileTest, AWrittenRangeHandsOutThePartsItMeetsTheEmptyLastOneIncluded) {
  const std::string content = contentOf(2 * P);
  auto file = start("two.bin", content, true);
  ASSERT_EQ(file->getPartCount(), 3);
  writeRange(*file, content, 0, 2 * P);
  struct Case {
    const char* name;
    int64_t start, end;
    std::vector<int> parts;
  };
  const Case cases[] = {
      {"ends at a part boundary", 0, P, {0}},
      {"starts at a part boundary", P, P + 1, {1}},
      {"one byte each side of a boundary", P - 1, P + 1, {0, 1}},
      {"reaches the end of the file", 2 * P - 1, 2 * P, {1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> parts;
    for (const PartialFile::PartCheck& check : file->takePartChecks(c.start, c.end)) {
      parts.push_back(check.part);
      file->partCheckDropped(check);
    }
    EXPECT_EQ(parts, c.parts);
  }
  runChecks(*file);
  EXPECT_TRUE(file->isFinished());
}

// A part handed out for its check is not handed out again until its verdict: no second hashing,
// and no late verdict about bytes that were fetched again meanwhile. A dropped check lets it go.
TEST_F(PartialFileTest, APartUnderCheckIsHandedOutOnceUntilItsVerdict) {
  const std::string content = contentOf(2 * P + 1000);
  auto file = start("film.avi", content, true);
  writeRange(*file, content, 0, 2 * P);
  auto partsOf = [](const std::vector<PartialFile::PartCheck>& checks) {
    std::vector<int> parts;
    for (const auto& c : checks) parts.push_back(c.part);
    return parts;
  };
  const std::vector<PartialFile::PartCheck> first = file->takePartChecks();
  ASSERT_EQ(partsOf(first), (std::vector<int>{0, 1}));
  EXPECT_EQ(partsOf(file->takePartChecks()), std::vector<int>{});
  EXPECT_EQ(partsOf(file->takePartChecks(P - 1, P + 1)), std::vector<int>{});

  file->partCheckDropped(first[1]);
  EXPECT_EQ(partsOf(file->takePartChecks()), std::vector<int>{1});
  auto verdict = std::async(std::launch::async, [&] {
                   return PartialFile::checkPart(file->getDataPath(), first[0]);
                 }).get();
  EXPECT_TRUE(file->partChecked(first[0], verdict));
  EXPECT_EQ(partsOf(file->takePartChecks()), std::vector<int>{});
}

TEST_F(PartialFileTest, RestartTrustsTheDataOnlyWithTheRecordedTimeAndAKnownHash) {
  const std::string content = contentOf(2 * P + 1000);
  auto file = start("film.avi", content, true);
  writeRange(*file, content, 0, P);
  writeRange(*file, content, 2 * P, 2 * P + 1000);
  runChecks(*file);
  ASSERT_TRUE(file->savePartialInfo());
  const uint32_t date = file->getMeta().date;
  file->closeFiles();

  // Damage part 0 behind the record's back, keeping the recorded time: it is not read again.
  {
    std::unique_ptr<i4_file> raw(
        i4_open_file(file->getDataPath().c_str(), I4_FILE_READ | I4_FILE_WRITE));
    ASSERT_TRUE(raw);
    raw->seek(10);
    raw->write("XX", 2);
  }
  setModified(file->getDataPath(), date);
  Resume result = Resume::Failed;
  auto same = resume(*file, &result);
  EXPECT_EQ(result, Resume::Loaded);
  EXPECT_TRUE(same->isHashSetKnown());
  ASSERT_TRUE(verifyOnLoad(*same));
  EXPECT_TRUE(same->getPartMap().get(0));
  EXPECT_TRUE(same->getPartMap().get(2));
  EXPECT_FALSE(same->getPartMap().get(1));
  same->closeFiles();

  // Another time: every gap-free part is hashed, and the damage is found.
  setModified(file->getDataPath(), date + 10);
  ui.takeLines();
  auto other = resume(*file);
  ASSERT_TRUE(verifyOnLoad(*other));
  EXPECT_EQ(ui.takeLines(), std::vector<std::string>{"Corruption found in film.avi at 0"});
  EXPECT_FALSE(other->getPartMap().get(0));
  EXPECT_TRUE(other->getPartMap().get(2));
  EXPECT_TRUE(other->overlaps(0, P));
}

TEST_F(PartialFileTest, PartsNeverCheckedAreNotPassedOnRestart) {
  const std::string content = contentOf(P + 1000);
  auto file = start("a.bin", content, false);
  writeRange(*file, content, 0, P);
  ASSERT_TRUE(file->savePartialInfo());
  file->closeFiles();
  auto resumed = resume(*file);
  ASSERT_TRUE(verifyOnLoad(*resumed));
  EXPECT_FALSE(resumed->getPartMap().get(0));
  EXPECT_TRUE(services.shared.empty());
  // The set arriving later checks the part.
  EXPECT_EQ(giveHashSet(*resumed, hashSetBytes(partHashesOf(content))),
            PartialFile::HashSetResult::Accepted);
  runChecks(*resumed);
  EXPECT_TRUE(resumed->getPartMap().get(0));
}

TEST_F(PartialFileTest, AKilledProcessLosesOnlyTheBlocksSinceTheLastRecord) {
  const std::string content = contentOf(P + 1000);
  const std::string tempName = PartialFile::newTempName(temp);
  std::string dataPath;
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto file = start("a.bin", content, true);
    writeRange(*file, content, 0, P);
    runChecks(*file);
    ASSERT_TRUE(file->savePartialInfo());  // as the download does once a part passed
    writeRange(*file, content, P, P + 500);
    raise(SIGKILL);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_EQ(WTERMSIG(status), SIGKILL);

  // The child's name is the one after ours.
  std::string record = temp + "/" + std::to_string(std::stoul(tempName) + 1) + ".part.met";
  FileMeta saved;
  ASSERT_TRUE(loadRecord(record, saved));
  auto file = newFile();
  ASSERT_EQ(file->loadFromInfo(saved), Resume::Loaded);
  ASSERT_TRUE(verifyOnLoad(*file));
  EXPECT_TRUE(file->getPartMap().get(0));
  EXPECT_EQ(file->missingBytesIn(0, file->getSize()), 1000);
}

TEST_F(PartialFileTest, CompletionMovesUnderAFreeBaseNameAndKeepsThePath) {
  const std::string content = contentOf(4000);
  const std::string standIn =
      std::string("download-") + hashToHex(fileHashOf(partHashesOf(content)).data()).c_str();
  struct Case {
    const char* name;
    std::vector<std::string> existing;
    std::string expected;
  };
  const Case cases[] = {
      {"song.mp3", {}, "song.mp3"},
      {"music/album/song.mp3", {"song.mp3"}, "2_song.mp3"},
      {"song.mp3", {"song.mp3", "2_song.mp3"}, "3_song.mp3"},
      {"../../escape.bin", {}, "escape.bin"},
      {"a\\..\\..\\win.bin", {}, "win.bin"},
      {"..", {}, standIn},
      {"line\nbreak\x1b[2J.txt", {}, "line?break?[2J.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(incoming);
    fs::create_directories(incoming);
    services.shared.clear();
    for (const std::string& e : c.existing) testsupport::writeFile(incoming + "/" + e, "old");
    auto file = start(c.name, content, false);
    EXPECT_FALSE(writeRange(*file, content, 0, 4000));
    const std::string expected = incoming + "/" + c.expected;

    EXPECT_EQ(file->complete(), PartialFile::CompleteResult::Done);
    EXPECT_EQ(readAll(expected), content);
    for (const std::string& e : c.existing) EXPECT_EQ(readAll(incoming + "/" + e), "old");
    EXPECT_FALSE(fs::exists(file->getRecordPath()));
    EXPECT_FALSE(fs::exists(file->getDataPath()));
    EXPECT_EQ(std::string(file->getMeta().path.c_str()), expected);
    ASSERT_FALSE(services.shared.empty());
    EXPECT_EQ(std::string(services.shared.back()->path.c_str()), expected);
    EXPECT_EQ(file->getDataState(), PartialFile::kDone);
    uint8_t byte;
    EXPECT_EQ(readWhole(*file, &byte, 0, 1), PartialFile::kReadDone);
    // A save after completion never brings the record back.
    EXPECT_FALSE(file->savePartialInfo());
    EXPECT_FALSE(fs::exists(file->getRecordPath()));
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

// A kill after the finished file took its name and before the data file and record went leaves
// both: the restart finds its own file in place (same size and file hash under a name the move
// passes over) and makes no second copy. Another file, or a download started here, is never taken.
TEST_F(PartialFileTest, AResumedCompletionFindsItsFileAlreadyMovedAndMakesNoSecondCopy) {
  const std::string content = contentOf(4000);
  std::string other = content;
  other[100] ^= 0x55;
  struct Case {
    const char* name;
    bool resumed;
    std::vector<std::pair<std::string, std::string>> existing;
    std::string expected;
    long filesAfter;
  };
  const Case cases[] = {
      {"resumed, its file in place", true, {{"song.mp3", content}}, "song.mp3", 1},
      {"resumed, its file after a taken name",
       true,
       {{"song.mp3", "old"}, {"2_song.mp3", content}},
       "2_song.mp3",
       2},
      {"resumed, its file after names made free since",
       true,
       {{"3_song.mp3", content}},
       "3_song.mp3",
       1},
      {"resumed, another file of its size", true, {{"song.mp3", other}}, "2_song.mp3", 2},
      {"started here, the same bytes in place", false, {{"song.mp3", content}}, "2_song.mp3", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(incoming);
    fs::create_directories(incoming);
    for (const auto& [name, bytes] : c.existing)
      ASSERT_TRUE(testsupport::writeFile(incoming + "/" + name, bytes));
    auto file = start("song.mp3", content, false);
    EXPECT_FALSE(writeRange(*file, content, 0, 4000));
    if (c.resumed) {
      ASSERT_TRUE(file->savePartialInfo());
      file->closeFiles();
      file = resume(*file);
      ASSERT_TRUE(verifyOnLoad(*file));
    }
    EXPECT_EQ(file->complete(), PartialFile::CompleteResult::Done);
    const std::string expected = incoming + "/" + c.expected;
    EXPECT_EQ(std::string(file->getMeta().path.c_str()), expected);
    EXPECT_EQ(readAll(expected), content);
    for (const auto& [name, bytes] : c.existing) EXPECT_EQ(readAll(incoming + "/" + name), bytes);
    EXPECT_EQ(std::distance(fs::directory_iterator(incoming), fs::directory_iterator()),
              c.filesAfter);
    EXPECT_FALSE(fs::exists(file->getRecordPath()));
    EXPECT_FALSE(fs::exists(file->getDataPath()));
  }
}

// A kill after the data file went and before its record did (the move renamed it into the incoming
// directory, or copied it there and removed it) leaves the record alone. The start that finds its
// finished file there, of the record's size and file hash under any name the move could have
// given it, retires the record without a word; without one the download cannot load, as before.
TEST_F(PartialFileTest, ARecordWhoseFileWasMovedBeforeAKillIsRetiredAtTheStart) {
  const std::string content = contentOf(4000);
  std::string other = content;
  other[100] ^= 0x55;
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> incomingFiles;
    Resume result;
  };
  const Case cases[] = {
      {"its file under its name", {{"song.mp3", content}}, Resume::FinishedBefore},
      {"its file at 3_ with the names before it free",
       {{"3_song.mp3", content}},
       Resume::FinishedBefore},
      {"its file at 99_ after other files",
       {{"song.mp3", "old"}, {"2_song.mp3", other}, {"99_song.mp3", content}},
       Resume::FinishedBefore},
      {"its size, another file hash", {{"song.mp3", other}}, Resume::Failed},
      {"its bytes and one more", {{"song.mp3", content + "x"}}, Resume::Failed},
      {"its bytes but one", {{"song.mp3", content.substr(0, 3999)}}, Resume::Failed},
      {"its bytes at 100_, a name no move gives", {{"100_song.mp3", content}}, Resume::Failed},
      {"nothing in incoming", {}, Resume::Failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(incoming);
    fs::create_directories(incoming);
    for (const auto& [name, bytes] : c.incomingFiles)
      ASSERT_TRUE(testsupport::writeFile(incoming + "/" + name, bytes));
    auto file = start("song.mp3", content, false);
    EXPECT_FALSE(writeRange(*file, content, 0, 4000));
    ASSERT_TRUE(file->savePartialInfo());
    file->closeFiles();
    ASSERT_TRUE(fs::remove(file->getDataPath()));
    ui.takeLines();

    Resume result = Resume::Loaded;
    auto resumed = resume(*file, &result);
    EXPECT_EQ(result, c.result);
    const bool retired = c.result == Resume::FinishedBefore;
    EXPECT_EQ(fs::exists(file->getRecordPath()), !retired);
    EXPECT_EQ(ui.takeLines(), retired
                                  ? std::vector<std::string>{}
                                  : std::vector<std::string>{file->getDataPath() + " not found."});
    // The files in incoming are left as they were.
    for (const auto& [name, bytes] : c.incomingFiles)
      EXPECT_TRUE(readAll(incoming + "/" + name) == bytes);
    fs::remove(file->getRecordPath());
  }
}

// What a name from a peer, a server or a link becomes on disk: one plain name without control
// bytes (a later listing in a terminal must not run them), cut to what a directory entry holds,
// or a stand-in made from the file hash when nothing usable is left.
TEST(DiskFileName, HostileNamesBecomePlainPrintableNames) {
  uint8_t hash[16];
  for (int i = 0; i < 16; ++i) hash[i] = static_cast<uint8_t>(i + 1);
  const std::string standIn = "download-0102030405060708090a0b0c0d0e0f10";
  std::string wide;
  for (int i = 0; i < 200; ++i) wide += "\xc3\xa9";  // 400 bytes of 2-byte characters
  struct Case {
    const char* name;
    std::string given;
    std::string expected;
    bool absent = false;  // no name at all
  };
  const Case cases[] = {
      {"plain", "song.mp3", "song.mp3"},
      {"directory parts", "music/album\\song.mp3", "song.mp3"},
      {"line feed and carriage return", "a\nb\rc.txt", "a?b?c.txt"},
      {"escape sequences", "\x1b]0;title\x07\x1b[2J.avi", "?]0;title??[2J.avi"},
      {"lone C1 bytes", "\x9b[31m\x85x", "?[31m?x"},
      {"C1 as UTF-8", "\xc2\x9b[31m", "?[31m"},
      {"tab and delete", "a\tb\x7f", "a?b?"},
      {"other UTF-8 kept", "\xc3\xa9t\xc3\xa9.mp3", "\xc3\xa9t\xc3\xa9.mp3"},
      {"only control bytes", "\n\r", "??"},
      {"empty", "", standIn},
      {"no name", "", standIn, true},
      {"dot", ".", standIn},
      {"dot dot", "..", standIn},
      {"a path ending in dot dot", "a/b/..", standIn},
      {"only separators", "/\\/", standIn},
      {"too long, extension kept", std::string(300, 'a') + ".mp3",
       std::string(kMaxDiskNameLength - 4, 'a') + ".mp3"},
      {"too long, cut between characters", wide, wide.substr(0, kMaxDiskNameLength)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(diskFileName(c.absent ? nullptr : c.given.c_str(), hash), c.expected);
  }
}

// Links planted in the temp and incoming directories: nothing is written through them, at a new
// download, a resumed one or the finish, whether the link's target exists or not.
TEST_F(PartialFileTest, PlantedLinksAreNeverWrittenThrough) {
  const std::string outside = dir.file("outside");
  const std::string target = outside + "/target";
  fs::create_directories(outside);
  const std::string content = contentOf(4000);
  for (bool dangling : {true, false}) {
    SCOPED_TRACE(dangling ? "dangling link" : "link to an existing file");
    // A fresh target for each step, and a link to it at that path.
    auto plant = [&](const std::string& link, const std::string& targetBytes = "precious") {
      fs::remove(target);
      if (!dangling) {
        ASSERT_TRUE(testsupport::writeFile(target, targetBytes));
      }
      fs::remove(link);
      fs::create_symlink(target, link);
    };
    auto targetUntouched = [&] {
      return dangling ? !fs::exists(target) : readAll(target) == "precious";
    };

    {
      SCOPED_TRACE("new download");
      unsigned next = std::stoul(PartialFile::newTempName(temp)) + 1;
      const std::string link = temp + "/" + std::to_string(next) + ".part";
      plant(link);
      auto file = start("new.bin", content, false);
      writeRange(*file, content, 0, 4000);
      file->closeFiles();
      EXPECT_TRUE(targetUntouched());
      EXPECT_FALSE(fs::is_symlink(file->getDataPath()));
      EXPECT_TRUE(fs::is_symlink(link));
      file->discard();
      fs::remove(link);
    }
    {
      SCOPED_TRACE("resumed download");
      auto file = start("resumed.bin", content, false);
      writeRange(*file, content, 0, 2000);
      ASSERT_TRUE(file->savePartialInfo());
      file->closeFiles();
      plant(file->getDataPath());
      Resume result = Resume::Loaded;
      auto resumed = resume(*file, &result);
      if (result != Resume::Failed) writeRange(*resumed, content, 2000, 4000);
      resumed->closeFiles();
      EXPECT_EQ(result, Resume::Failed);
      EXPECT_TRUE(targetUntouched());
      fs::remove(file->getDataPath());
      fs::remove(file->getRecordPath());
    }
    {
      SCOPED_TRACE("finish into incoming");
      plant(incoming + "/done.bin");
      auto file = start("done.bin", content, false);
      EXPECT_FALSE(writeRange(*file, content, 0, 4000));
      EXPECT_EQ(file->complete(), PartialFile::CompleteResult::Done);
      EXPECT_TRUE(readAll(incoming + "/2_done.bin") == content);  // not printed: 4000 bytes
      EXPECT_FALSE(fs::is_symlink(incoming + "/2_done.bin"));
      EXPECT_TRUE(fs::is_symlink(incoming + "/done.bin"));
      EXPECT_TRUE(targetUntouched());
      fs::remove_all(incoming);
      fs::create_directories(incoming);
    }
    {
      SCOPED_TRACE("finish of a data file swapped for a link to the right bytes");
      auto file = start("swapped.bin", content, false);
      EXPECT_FALSE(writeRange(*file, content, 0, 4000));
      file->closeFiles();
      plant(file->getDataPath(), content);
      EXPECT_NE(file->complete(), PartialFile::CompleteResult::Done);
      EXPECT_TRUE(fs::is_empty(incoming));
      fs::remove(file->getDataPath());
      fs::remove(file->getRecordPath());
    }
  }
}

TEST_F(PartialFileTest, CompletionThatCannotReadTheFileKeepsDataAndRecord) {
  const std::string content = contentOf(4000);
  auto file = start("a.bin", content, false);
  writeRange(*file, content, 0, 4000);
  ASSERT_TRUE(file->savePartialInfo());
  // A directory where the data file was: it opens, but every read fails.
  fs::rename(file->getDataPath(), file->getDataPath() + ".saved");
  fs::create_directory(file->getDataPath());

  EXPECT_EQ(file->complete(), PartialFile::CompleteResult::Unchecked);
  EXPECT_TRUE(fs::exists(file->getRecordPath()));
  EXPECT_EQ(file->getDataState(), PartialFile::kPartial);
  EXPECT_TRUE(services.removed.empty());
  EXPECT_TRUE(fs::is_empty(incoming));
  EXPECT_TRUE(file->savePartialInfo());
}

TEST_F(PartialFileTest, CorruptedDownloadIsKeptOrDeletedAsSet) {
  for (bool keep : {true, false}) {
    SCOPED_TRACE(keep ? "kept" : "deleted");
    fs::remove_all(temp);
    fs::create_directories(temp);
    services.saveCorrupted = keep;
    const std::string content = contentOf(4000);
    auto file = start("bad.bin", content, false);
    std::string corrupt = content;
    corrupt[5] ^= 1;
    writeRange(*file, corrupt, 0, 4000);
    ui.takeLines();

    EXPECT_EQ(file->complete(), PartialFile::CompleteResult::Corrupted);
    EXPECT_EQ(ui.takeLines(), std::vector<std::string>{"Corrupted Download: bad.bin"});
    // Never shared (one part, so none passed a check): nothing of this file hash is unshared.
    EXPECT_EQ(services.removed, std::vector<std::string>{});
    EXPECT_EQ(file->getDataState(), PartialFile::kGone);
    EXPECT_FALSE(file->savePartialInfo());
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(temp)) left.push_back(entry.path().filename());
    EXPECT_EQ(left, keep ? std::vector<std::string>{"bad.bin"} : std::vector<std::string>{});
    EXPECT_TRUE(fs::is_empty(incoming));
  }
}

// A cancelled download takes off the shared list only what it put there: a download that never
// shared its file (nothing passed yet, or it could not load) leaves a shared file of the same
// file hash, the finished one for instance, where it is.
TEST_F(PartialFileTest, DiscardRemovesEverythingAndUploadsSeeItGone) {
  const std::string content = contentOf(4000);
  const std::string hex = hashToHex(fileHashOf(partHashesOf(content)).data()).c_str();
  struct Case {
    const char* name;
    bool shared;
    bool loadFailed;
  };
  const Case cases[] = {
      {"shared", true, false},
      {"never shared", false, false},
      {"could not load", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    services.removed.clear();
    auto file = start("a.bin", content, false);
    writeRange(*file, content, 0, 2000);
    if (c.shared) file->share();
    if (c.loadFailed) {
      ASSERT_TRUE(file->savePartialInfo());
      file->closeFiles();
      ASSERT_TRUE(fs::remove(file->getDataPath()));
      Resume result = Resume::Loaded;
      file = resume(*file, &result);
      ASSERT_EQ(result, Resume::Failed);
    }
    file->discard();
    EXPECT_TRUE(fs::is_empty(temp));
    EXPECT_FALSE(file->savePartialInfo());
    EXPECT_TRUE(fs::is_empty(temp));
    uint8_t byte;
    EXPECT_EQ(readWhole(*file, &byte, 0, 1), PartialFile::kReadGone);
    EXPECT_EQ(services.removed,
              c.shared ? std::vector<std::string>{hex} : std::vector<std::string>{});
  }
}

// Uploads read what is present from the start of a range on, up to the first missing byte: a hole
// in the middle of the data file (which reads as zeros there) ends a read as a gap at its end does.
TEST_F(PartialFileTest, UploadReadsServeOnlyReceivedBytesInsideTheFile) {
  const std::string content = contentOf(4000);
  auto file = start("a.bin", content, false);
  writeRange(*file, content, 0, 1500);
  writeRange(*file, content, 2000, 3000);
  struct Case {
    const char* name;
    int64_t start, end;
    int result;
    int64_t count;
  };
  const Case cases[] = {
      {"received", 100, 1100, PartialFile::kRead, 1000},
      {"reaches the hole in the middle", 1000, 2500, PartialFile::kRead, 500},
      {"ends where the hole starts", 1000, 1500, PartialFile::kRead, 500},
      {"starts in the hole", 1600, 2500, PartialFile::kNotAvailable, 0},
      {"starts where the hole ends", 2000, 2500, PartialFile::kRead, 500},
      {"reaches the gap at the end", 2500, 3500, PartialFile::kRead, 500},
      {"before the file", -10, 10, PartialFile::kNotAvailable, 0},
      {"beyond the file", 3990, 4010, PartialFile::kNotAvailable, 0},
      {"reversed", 20, 10, PartialFile::kNotAvailable, 0},
      {"empty", 10, 10, PartialFile::kNotAvailable, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> buffer(2000, 0);
    int64_t count = -1;
    EXPECT_EQ(file->readPresent(buffer.data(), c.start, c.end, count), c.result);
    EXPECT_EQ(count, c.count);
    if (c.result == PartialFile::kRead) {
      EXPECT_TRUE(std::string(buffer.begin(), buffer.begin() + count) ==
                  content.substr(static_cast<size_t>(c.start), static_cast<size_t>(count)));
    }
  }
}

TEST_F(PartialFileTest, DataPacketsAreReadWithinTheirBytes) {
  const std::string content = contentOf(4000);
  auto file = start("a.bin", content, false);
  auto packet = [](uint32_t s, uint32_t e, const std::string& body) {
    std::string out(8, '\0');
    for (int i = 0; i < 4; ++i) {
      out[i] = static_cast<char>(s >> (8 * i));
      out[4 + i] = static_cast<char>(e >> (8 * i));
    }
    return out + body;
  };
  struct Case {
    const char* name;
    std::string bytes;
    int64_t outEnd;
  };
  const Case cases[] = {
      {"shorter than it claims", packet(0, 100, content.substr(0, 99)), 0},
      {"end beyond the size", packet(3990, 4001, std::string(11, 'x')), 0},
      {"reversed", packet(50, 40, ""), 0},
      {"positions cut off", std::string("\x01\x00\x00", 3), 0},
      {"good", packet(0, 100, content.substr(0, 100)), 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = c.bytes;
    i4_ram_file_class in(bytes.data(), static_cast<uint32_t>(bytes.size()), 0);
    int64_t s = -1, e = -1;
    EXPECT_TRUE(file->writeBlock(&in, s, e));
    EXPECT_EQ(e, c.outEnd);
  }
  EXPECT_EQ(file->missingBytesIn(0, 4000), 3900);
}

TEST_F(PartialFileTest, DamagedRecordStaysInsideTheFileAndTheTempDirectory) {
  const std::string content = contentOf(P + 1000);
  auto file = start("a.bin", content, false);
  writeRange(*file, content, 0, P + 1000);
  ASSERT_TRUE(file->savePartialInfo());
  file->closeFiles();
  FileMeta record;
  ASSERT_TRUE(loadRecord(file->getRecordPath(), record));
  int32_t v = 1;
  record.setTagById(TagId::State, &v);
  record.removeTagById(TagId::Priority2);
  const std::string name = "../../" + file->getTempName();
  record.setTagById(TagId::TempFileName, name.c_str());
  auto gap = [&record](int i, int64_t s, int64_t e) {
    auto a = static_cast<int32_t>(s), b = static_cast<int32_t>(e);
    std::string start = "\x09", end = "\x0a";
    record.setTag(start.append(std::to_string(i)).c_str(), &a, MetaTagType::Int);
    record.setTag(end.append(std::to_string(i)).c_str(), &b, MetaTagType::Int);
  };
  gap(0, 500, 400);           // reversed
  gap(1, P + 900, P + 5000);  // beyond the end
  gap(2, 100, 200);
  gap(3, 150, 300);  // overlapping the one before

  auto resumed = newFile();
  EXPECT_EQ(resumed->loadFromInfo(record), Resume::Paused);
  EXPECT_EQ(owner.priority, 0);
  EXPECT_EQ(resumed->getDataPath(), file->getDataPath());
  EXPECT_EQ(resumed->missingBytesIn(0, resumed->getSize()), 200 + 100);
  EXPECT_EQ(resumed->getTransferred(), P + 1000);

  FileMeta missing;
  ASSERT_TRUE(loadRecord(file->getRecordPath(), missing));
  std::filesystem::remove(file->getDataPath());
  ui.takeLines();
  EXPECT_EQ(newFile()->loadFromInfo(missing), Resume::Failed);
  EXPECT_EQ(ui.takeLines(), std::vector<std::string>{file->getDataPath() + " not found."});
}

TEST_F(PartialFileTest, FiveGigabyteSparseFile) {
  const int64_t size = int64_t{5000} * 1000 * 1000;
  Hash hash{};
  hash[0] = 1;
  auto record = recordFor("big.iso", size, hash);
  auto file = newFile();
  ASSERT_TRUE(file->createNew(*record));
  progress.rebuild(file.get(), size);
  ASSERT_EQ(file->getPartCount(), 514);

  const std::string tail(1000, 'z');
  int64_t s = 0, e = 0;
  EXPECT_TRUE(
      file->writeData(size - 1000, size, reinterpret_cast<const uint8_t*>(tail.data()), s, e));
  EXPECT_EQ(s, size - 1000);
  EXPECT_EQ(file->getTempSize(), size);
  EXPECT_EQ(static_cast<int64_t>(fs::file_size(file->getDataPath())), size);
  std::vector<uint8_t> back(1000);
  EXPECT_EQ(readWhole(*file, back.data(), size - 1000, size), PartialFile::kRead);
  EXPECT_EQ(std::string(back.begin(), back.end()), tail);

  ASSERT_TRUE(file->savePartialInfo());
  file->closeFiles();
  auto resumed = resume(*file);
  EXPECT_EQ(resumed->getSize(), size);
  EXPECT_EQ(resumed->getTransferred(), 1000);
  EXPECT_EQ(resumed->missingBytesIn(0, size), size - 1000);
  EXPECT_FALSE(resumed->overlaps(size - 1000, size));
  EXPECT_TRUE(resumed->overlaps(513 * P, size - 1000));

  BitField last(514);
  last.set(513, true);
  progress.addSourceParts(&last);
  ASSERT_TRUE(progress.pickBlock(&last, s, e));
  EXPECT_EQ(s, 513 * P);
  EXPECT_EQ(e, 513 * P + kBlock);
}

TEST_F(PartialFileTest, RecordsInTheTempDirectoryResumeUnderTheirOwnFileName) {
  auto file = savedDownload();
  // A copy under another number names that number's data file, whatever the record says inside.
  fs::copy_file(file->getRecordPath(), temp + "/77.part.met");
  testsupport::writeFile(temp + "/junk.met", "not a record");
  testsupport::writeFile(temp + "/.met", "\xE0");
  // Only regular files are read: opening a FIFO would wait for a writer for ever.
  ASSERT_EQ(::mkfifo((temp + "/5.part.met").c_str(), 0600), 0);

  PartialList list;
  ASSERT_TRUE(list.loadDirectory(temp.c_str()));
  std::set<std::pair<std::string, Resume>> names;
  list.resumeAll([&](std::unique_ptr<FileMeta> record) {
    auto resumed = newFile();
    Resume result = resumed->loadFromInfo(*record);
    names.emplace(resumed->getTempName(), result);
  });
  EXPECT_EQ(names, (std::set<std::pair<std::string, Resume>>{
                       {"77.part", Resume::Failed}, {file->getTempName(), Resume::Loaded}}));
  EXPECT_EQ(list.getAt(0), nullptr);

  ui.takeLines();
  EXPECT_FALSE(list.loadDirectory(dir.file("nowhere").c_str()));
  EXPECT_EQ(ui.takeLines(),
            std::vector<std::string>{"Couldn't load partials: " + dir.file("nowhere")});
}

// A progress record that does not read whole is kept aside and named, with the download it would
// have resumed; its data file stays where it is.
TEST_F(PartialFileTest, DamagedRecordsAreKeptAsideAndTheirDownloadsNamed) {
  auto file = savedDownload();
  const std::string whole = readAll(file->getRecordPath());
  ASSERT_TRUE(fs::remove(file->getRecordPath()));
  ASSERT_TRUE(fs::remove(file->getDataPath()));
  ASSERT_GT(whole.size(), 80u);
  struct Case {
    const char* name;
    std::string bytes;
    const char* download;  // as the message names it
  };
  const Case cases[] = {
      {"empty", "", "901.part"},
      {"marker only", whole.substr(0, 1), "902.part"},
      {"cut inside the file hash", whole.substr(0, 12), "903.part"},
      {"cut before the tags", whole.substr(0, 27), "904.part"},
      {"cut inside the name tag", whole.substr(0, 33), "905.part"},
      {"cut after the name tag", whole.substr(0, 63), "a.bin"},
      {"last byte cut", whole.substr(0, whole.size() - 1), "a.bin"},
      {"a byte appended", whole + '\0', "a.bin"},
      {"wrong marker", "\x0E" + whole.substr(1), "909.part"},
  };
  // Each record beside a data file of its own.
  auto baseOf = [&](size_t i) { return temp + "/" + std::to_string(901 + i) + ".part"; };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    std::string base = baseOf(i);
    ASSERT_TRUE(testsupport::writeFile(base + ".met", c.bytes));
    ASSERT_TRUE(testsupport::writeFile(base, "data"));
  }
  // Under another name, a record is known by its marker; a file without it is not ours.
  ASSERT_TRUE(testsupport::writeFile(temp + "/x.met", whole.substr(0, 40)));
  ASSERT_TRUE(testsupport::writeFile(temp + "/notes.met", "not a record"));
  ui.takeLines();
  PartialList list;
  ASSERT_TRUE(list.loadDirectory(temp.c_str()));
  EXPECT_EQ(list.getAt(0), nullptr);
  std::string out = ui.out;
  EXPECT_NE(out.find(temp + "/x.met could not be read whole; kept as " + temp +
                     "/x.met.bad.\na.bin was not resumed.\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(readAll(temp + "/notes.met"), "not a record");
  EXPECT_EQ(out.find("notes"), std::string::npos);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    std::string base = baseOf(i);
    EXPECT_NE(out.find(base + ".met could not be read whole; kept as " + base + ".met.bad.\n" +
                       c.download + " was not resumed; its data stays in " + base + ".\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(readAll(base + ".met.bad"), c.bytes);
    EXPECT_FALSE(fs::exists(base + ".met"));
    EXPECT_EQ(readAll(base), "data");
  }
}

// Something other than a file under a record's name (a directory, a FIFO, a link to nothing or to
// a directory) is kept aside and its download named like a damaged record's, not dropped unsaid.
TEST_F(PartialFileTest, WhatIsNoFileUnderARecordsNameIsKeptAsideAndItsDownloadNamed) {
  struct Case {
    const char* name;
    int number;
    std::function<void(const std::string&)> make;
  };
  const Case cases[] = {
      {"directory", 911, [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); }},
      {"FIFO", 912, [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"dangling link", 913,
       [](const std::string& p) { ASSERT_EQ(::symlink("nowhere.met", p.c_str()), 0); }},
      {"link to a directory", 914,
       [this](const std::string& p) { ASSERT_EQ(::symlink(dir.path().c_str(), p.c_str()), 0); }},
  };
  for (const Case& c : cases) {
    std::string base = temp + "/" + std::to_string(c.number) + ".part";
    c.make(base + ".met");
    ASSERT_TRUE(testsupport::writeFile(base, "data"));
  }
  ui.takeLines();
  PartialList list;
  ASSERT_TRUE(list.loadDirectory(temp.c_str()));
  EXPECT_EQ(list.getAt(0), nullptr);
  std::string out = ui.out;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string base = temp + "/" + std::to_string(c.number) + ".part";
    EXPECT_NE(out.find(base + ".met could not be read whole; kept as " + base + ".met.bad.\n" +
                       std::to_string(c.number) + ".part was not resumed; its data stays in " +
                       base + ".\n"),
              std::string::npos)
        << out;
    struct stat st;
    EXPECT_NE(::lstat((base + ".met").c_str(), &st), 0);
    EXPECT_EQ(::lstat((base + ".met.bad").c_str(), &st), 0);
    EXPECT_EQ(readAll(base), "data");
  }
}

// Gathered blocks are missing (to the record, uploads and part checks) until they are written
// together: when their range is in, before a delivery over them, when a run would pass
// kGatherBytes, when a new run needs the oldest one's room, and by writeGathered. The data file
// ends as the content.
TEST_F(PartialFileTest, GatheredBlocksAreWrittenTogetherAndMissingUntilThen) {
  constexpr int64_t kSmall = 10240;
  const int64_t size = 8 * kBlock;
  const std::string content = contentOf(size);
  auto file = start("g.bin", content, false);
  const auto* bytes = reinterpret_cast<const uint8_t*>(content.data());
  std::vector<Gap> written;
  auto gather = [&](int64_t a, int64_t b, int64_t rangeStart, int64_t rangeEnd) {
    written.clear();
    EXPECT_TRUE(file->gatherData(a, b, bytes + a, rangeStart, rangeEnd, written));
  };
  auto wrote = [&](std::vector<std::pair<int64_t, int64_t>> expected) {
    std::vector<std::pair<int64_t, int64_t>> got;
    for (const Gap& g : written) got.emplace_back(g.start, g.end);
    return got == expected;
  };
  uint8_t buffer[64];

  // A range in small blocks: one write when its last block is in.
  int64_t last = 0;
  for (; last + kSmall < kBlock; last += kSmall) {
    gather(last, last + kSmall, 0, kBlock);
    EXPECT_TRUE(written.empty());
  }
  EXPECT_TRUE(file->overlaps(0, kSmall));
  EXPECT_EQ(readWhole(*file, buffer, 0, sizeof buffer), PartialFile::kNotAvailable);
  EXPECT_EQ(file->getTransferred(), 0);
  gather(last, kBlock, 0, kBlock);
  EXPECT_TRUE(wrote({{0, kBlock}}));
  EXPECT_FALSE(file->overlaps(0, kBlock));
  EXPECT_EQ(readWhole(*file, buffer, 0, sizeof buffer), PartialFile::kRead);
  EXPECT_EQ(file->getTransferred(), kBlock);

  // Three runs held; a fourth takes the oldest one's room.
  for (int r = 1; r <= 3; ++r)
    gather(r * kBlock, r * kBlock + kSmall, r * kBlock, (r + 1) * kBlock);
  EXPECT_TRUE(file->hasGathered());
  gather(4 * kBlock, 4 * kBlock + kSmall, 4 * kBlock, 5 * kBlock);
  EXPECT_TRUE(wrote({{kBlock, kBlock + kSmall}}));
  // A delivery over held bytes: they go first, and only what is still missing is taken.
  gather(2 * kBlock, 2 * kBlock + 2 * kSmall, 2 * kBlock, 3 * kBlock);
  EXPECT_TRUE(wrote({{2 * kBlock, 2 * kBlock + kSmall}}));
  EXPECT_TRUE(file->overlaps(2 * kBlock + kSmall, 2 * kBlock + 2 * kSmall));
  written.clear();
  file->writeGathered(written);
  EXPECT_TRUE(wrote({{2 * kBlock + kSmall, 2 * kBlock + 2 * kSmall},
                     {3 * kBlock, 3 * kBlock + kSmall},
                     {4 * kBlock, 4 * kBlock + kSmall}}));

  // A run grows to kGatherBytes at most.
  const int64_t from = 5 * kBlock;
  int64_t a = from;
  for (; a + kSmall - from <= PartialFile::kGatherBytes; a += kSmall) {
    gather(a, a + kSmall, from, size);
    EXPECT_TRUE(written.empty());
  }
  gather(a, a + kSmall, from, size);
  EXPECT_TRUE(wrote({{from, a}}));

  written.clear();
  file->writeGathered(written);
  EXPECT_FALSE(file->hasGathered());
  EXPECT_TRUE(wrote({{a, a + kSmall}}));
  std::vector<Gap> missing;
  file->missingIn(0, size, missing);
  int64_t held = 0;
  for (const Gap& g : missing) held += g.end - g.start;
  EXPECT_EQ(file->getTransferred(), size - held);
  std::string onDisk = readAll(file->getDataPath());
  for (int64_t i = 0; i < static_cast<int64_t>(onDisk.size()); ++i) {
    if (file->overlaps(i, i + 1)) continue;
    ASSERT_EQ(onDisk[static_cast<size_t>(i)], content[static_cast<size_t>(i)]) << i;
  }
}

TEST_F(PartialFileTest, AShortWriteLeavesTheRestMissing) {
  const std::string content = contentOf(4000);
  auto file = start("a.bin", content, false);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The file system takes only the first 1500 bytes, as a full disk would.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {1500, 1500};
    setrlimit(RLIMIT_FSIZE, &limit);
    int64_t s = 0, e = 0;
    bool more = file->writeData(0, 4000, reinterpret_cast<const uint8_t*>(content.data()), s, e);
    // The reason is kept for the download, which tells the user once; nothing is printed here.
    bool ok = more && file->missingBytesIn(0, 4000) == 2500 && file->getTransferred() == 1500 &&
              file->takeWriteError() == EFBIG && file->takeWriteError() == 0 && ui.out.empty();
    // Gathered blocks: the run that falls short is named, and nothing else stays held.
    std::vector<Gap> written;
    const auto* at = reinterpret_cast<const uint8_t*>(content.data());
    ok = ok && file->gatherData(3000, 3500, at + 3000, 3000, 4000, written) &&
         file->gatherData(2000, 2500, at + 2000, 2000, 2600, written) &&
         !file->gatherData(3500, 4000, at + 3500, 3000, 4000, written) && written.empty() &&
         file->takeWriteError() == EFBIG && file->failedRange().start == 3000 &&
         file->failedRange().end == 4000 && !file->hasGathered() &&
         file->missingBytesIn(0, 4000) == 2500;
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(PartialFileTest, PartMapsAreComparedOnlyAtTheFilesPartCount) {
  const std::string content = contentOf(2 * P + 1000);
  auto file = start("a.bin", content, true);
  writeRange(*file, content, 0, P);
  runChecks(*file);
  ASSERT_TRUE(file->getPartMap().get(0));
  auto map = [](int count, std::initializer_list<int> bits) {
    BitField m(count);
    for (int i : bits) m.set(i, true);
    return m;
  };
  struct Case {
    const char* name;
    BitField other;
    bool needs, has;
  };
  const Case cases[] = {
      {"offers part 1", map(3, {0, 1}), true, false},
      {"offers only what we have", map(3, {0}), false, false},
      {"offers nothing", map(3, {}), false, true},
      {"more bits than parts", map(64, {1, 40}), false, false},
      {"fewer bits", map(2, {1}), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(file->needsPartFrom(c.other), c.needs);
    EXPECT_EQ(file->hasPartFor(c.other), c.has);
  }
}

TEST_F(PartialFileTest, UploadsAndSavesDuringCompletionNeitherRaceNorBringTheRecordBack) {
  const std::string content = contentOf(4000);
  auto file = start("a.bin", content, false);
  EXPECT_FALSE(writeRange(*file, content, 0, 4000));
  std::atomic<bool> sawDone{false};
  std::thread uploader([&] {
    TaskThreadScope taskThread;  // uploads read on the task thread
    std::vector<uint8_t> buffer(1000);
    while (!sawDone) {
      int r = readWhole(*file, buffer.data(), 0, 1000);
      if (r == PartialFile::kRead) {
        EXPECT_EQ(std::string(buffer.begin(), buffer.end()), content.substr(0, 1000));
      }
      file->savePartialInfo();
      if (r == PartialFile::kReadDone) sawDone = true;
    }
  });
  EXPECT_EQ(file->complete(), PartialFile::CompleteResult::Done);
  uploader.join();
  EXPECT_FALSE(fs::exists(file->getRecordPath()));
  EXPECT_EQ(readAll(incoming + "/a.bin"), content);
}

// The shared list of the transfer side, which takes records from the completion thread and the
// task thread alike.
class LockedSharedList : public RecordingPartialServices {
 public:
  using RecordingPartialServices::RecordingPartialServices;
  void addSharedFile(std::unique_ptr<FileMeta> record) override {
    std::lock_guard<std::mutex> hold(mutex);
    RecordingPartialServices::addSharedFile(std::move(record));
  }
  bool updateSharedFile(const uint8_t* fileHash, const char* path, uint32_t date) override {
    std::lock_guard<std::mutex> hold(mutex);
    return RecordingPartialServices::updateSharedFile(fileHash, path, date);
  }
  std::mutex mutex;
};

// A one-part file is first shared when it completes, on the completion thread, while the task
// thread shares the partial files again (the shared list was rebuilt): neither sees the other's
// half-made shared entry (ThreadSanitizer).
TEST_F(PartialFileTest, CompletionSharesWhileTheTaskThreadSharesAgain) {
  const std::string content = contentOf(3000);
  LockedSharedList shared(temp, incoming);
  auto record =
      recordFor("one.bin", static_cast<int64_t>(content.size()), fileHashOf(partHashesOf(content)));
  PartialFile file(&owner, &shared);
  ASSERT_TRUE(file.createNew(*record));
  progress.rebuild(&file, file.getSize());
  EXPECT_FALSE(writeRange(file, content, 0, 3000));
  {
    std::lock_guard<std::mutex> hold(shared.mutex);
    ASSERT_TRUE(shared.shared.empty());  // one part: shared only once complete
  }
  std::atomic<bool> done{false};
  std::thread completion([&] {
    EXPECT_EQ(file.complete(), PartialFile::CompleteResult::Done);
    done = true;
  });
  while (!done) file.reshare();
  completion.join();
  file.reshare();
  std::lock_guard<std::mutex> hold(shared.mutex);
  ASSERT_GE(shared.shared.size(), 2u);
  EXPECT_EQ(shared.shared.back()->getFileName(), std::string("one.bin"));
  EXPECT_EQ(readAll(incoming + "/one.bin"), content);
}

}  // namespace
