#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/FileHash.h"
#include "foundation/Md4.h"
#include "foundation/MetaTag.h"
#include "support/capture_ui.h"
#include "support/fake_wire.h"
#include "support/temp_dir.h"
#include "transfers/sharing/HashThread.h"

namespace {

using testsupport::CaptureUI;
using testsupport::TempDir;
using testsupport::waitFor;

std::string hex(const uint8_t* h) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    out.push_back(digits[h[i] >> 4]);
    out.push_back(digits[h[i] & 15]);
  }
  return out;
}

std::string md4Hex(const std::string& bytes) {
  return hex(reinterpret_cast<const uint8_t*>(testsupport::md4Of(bytes).data()));
}

std::string pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 2654435761u + seed) >> 11);
  return s;
}

// Records what the hash thread hands over, in order.
class RecordingOwner : public HashOwner {
 public:
  FileList known;
  std::mutex mutex;
  std::vector<std::string> events;
  std::vector<std::unique_ptr<FileMeta>> records;
  std::atomic<bool> finished{false};
  std::atomic<int> imports{0};
  std::atomic<int> pauses{0};
  HashThread* thread = nullptr;
  bool doneWhenFinished = false;
  bool failImports = false;
  std::function<void(const std::string&)> onReady;
  std::function<void()> onImport;
  std::function<void(const std::string&)> onStatus;

  ~RecordingOwner() override { known.clear(); }

  FileList* knownFiles() override { return &known; }
  bool importFile(FileMeta* record, const char* path, const char* name) override {
    ++imports;
    if (onImport) onImport();
    if (failImports) return false;
    return HashOwner::importFile(record, path, name);
  }
  void fileReady(std::unique_ptr<FileMeta> record) override {
    std::string name = record->getFileName() ? record->getFileName() : "";
    {
      std::lock_guard<std::mutex> hold(mutex);
      events.push_back("file " + name);
      records.push_back(std::move(record));
    }
    if (onReady) onReady(name);
  }
  void directoryFailed(const std::string& directory) override { add("failed " + directory); }
  void pause(int) override { ++pauses; }
  void hashingStatus(const char* text) override {
    if (onStatus) onStatus(text);
  }
  void saveState() override { add("save"); }
  int64_t nowMs() override { return clockMs.load(); }
  std::atomic<int64_t> clockMs{0};
  void hashingFinished() override {
    doneWhenFinished = thread->isDone();
    add("finished");
    finished.store(true);
  }
  void add(const std::string& event) {
    std::lock_guard<std::mutex> hold(mutex);
    events.push_back(event);
  }
  FileMeta* record(const std::string& name) {
    for (auto& r : records)
      if (r->getFileName() && name == r->getFileName()) return r.get();
    return nullptr;
  }
};

class HashThreadTest : public ::testing::Test {
 protected:
  HashThreadTest() {
    owner.thread = &thread;
    mkdir(shared.c_str(), 0700);
  }
  // Hashes the directories and waits for the end of the pass.
  void runPass(std::deque<std::string> directories) {
    thread.hashDirectories(std::move(directories));
    ASSERT_TRUE(waitFor([&] { return owner.finished.load(); }, std::chrono::seconds(30)));
    thread.stop();
  }
  std::string put(const std::string& name, const std::string& bytes) {
    std::string path = shared + "/" + name;
    EXPECT_TRUE(testsupport::writeFile(path, bytes));
    return path;
  }

  CaptureUI ui;
  TempDir tmp;
  std::string shared = tmp.file("shared");
  RecordingOwner owner;
  HashThread thread{&owner, 4};
};

// A long pass saves the known files now and then, so a kill loses at most a minute's hashing:
// once 60 s after the pass began or last saved, when a file was hashed since.
TEST_F(HashThreadTest, ALongPassSavesOnceAMinuteWhileItHashes) {
  struct Case {
    int64_t msPerFile;
    std::vector<std::string> events;  // file names left out
  };
  const Case cases[] = {
      {30000, {"file", "save", "file", "file", "save", "file", "save", "finished"}},
      {29999, {"file", "file", "save", "file", "file", "save", "finished"}},
      {60000, {"save", "file", "save", "file", "save", "file", "save", "file", "save", "finished"}},
      {1000, {"file", "file", "file", "file", "save", "finished"}},
  };
  for (int i = 0; i < 4; ++i) put("f" + std::to_string(i), pattern(1000 + i, i));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.msPerFile);
    RecordingOwner timed;
    HashThread hashing{&timed, 2};
    timed.thread = &hashing;
    // Each file takes that long to hash.
    timed.onImport = [&] { timed.clockMs += c.msPerFile; };
    hashing.hashDirectories({shared});
    ASSERT_TRUE(waitFor([&] { return timed.finished.load(); }, std::chrono::seconds(30)));
    hashing.stop();
    std::vector<std::string> events;
    for (const std::string& e : timed.events) events.push_back(e.substr(0, e.find(' ')));
    EXPECT_EQ(events, c.events);
  }
}

TEST_F(HashThreadTest, HashesEmptyOneAndTwoPartFilesThenSavesAndPublishes) {
  const std::string exact = pattern(static_cast<size_t>(kPartSize), 7);
  put("empty.txt", "");
  put("exact.bin", exact);
  runPass({shared});

  FileMeta* empty = owner.record("empty.txt");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(hex(empty->hash), "31d6cfe0d16ae931b73c59d7e0c089c0");
  EXPECT_EQ(empty->partCount(), 0);
  EXPECT_EQ(empty->getFileSize(), 0u);
  EXPECT_EQ(std::string(empty->path.c_str()), shared + "/empty.txt");

  // A length that is a multiple of the part size ends with the hash of an empty part.
  FileMeta* two = owner.record("exact.bin");
  ASSERT_NE(two, nullptr);
  ASSERT_EQ(two->partCount(), 2);
  std::string first = testsupport::md4Of(exact);
  std::string second = testsupport::md4Of("");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(two->partHashAt(0)), 16), first);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(two->partHashAt(1)), 16), second);
  EXPECT_EQ(hex(two->hash), md4Hex(first + second));
  EXPECT_EQ(two->getFileSize(), static_cast<uint32_t>(kPartSize));

  EXPECT_EQ(owner.known.getList()->size(), 2);
  EXPECT_EQ(owner.events.size(), 4u);
  EXPECT_EQ(owner.events[2], "save");
  EXPECT_EQ(owner.events[3], "finished");
  EXPECT_TRUE(owner.doneWhenFinished);
  EXPECT_NE(ui.out.find("Loading shared files...\n"), std::string::npos);
  EXPECT_NE(ui.out.find("Done loading shared files.\n"), std::string::npos);
}

TEST_F(HashThreadTest, KnownFilesAreRecognisedWithoutReadingOrByTheirHash) {
  put("same.txt", "unchanged");
  std::string renamed = put("new name.txt", "moved content");
  struct stat st;
  ASSERT_EQ(stat((shared + "/same.txt").c_str(), &st), 0);

  // Same name, size and time: taken as it is, so its made-up hash shows the file was not read.
  auto same = std::make_unique<FileMeta>();
  same->setFileName("same.txt");
  int size = 9;
  same->setTagById(TagId::Size, &size);
  same->date = static_cast<uint32_t>(st.st_mtime);
  std::memset(same->hash, 0xAB, 16);
  owner.known.add(same.release());
  // The same bytes known under an old name and place.
  auto old = std::make_unique<FileMeta>();
  old->setFileName("old name.txt");
  old->setPath("/old/old name.txt");
  std::string digest = testsupport::md4Of("moved content");
  std::memcpy(old->hash, digest.data(), 16);
  FileMeta* oldRecord = old.get();
  owner.known.add(old.release());

  runPass({shared});
  ASSERT_NE(owner.record("same.txt"), nullptr);
  EXPECT_EQ(hex(owner.record("same.txt")->hash), "abababababababababababababababab");
  EXPECT_EQ(std::string(owner.record("same.txt")->path.c_str()), shared + "/same.txt");
  ASSERT_NE(owner.record("new name.txt"), nullptr);
  EXPECT_EQ(std::string(oldRecord->getFileName()), "new name.txt");
  EXPECT_EQ(std::string(oldRecord->path.c_str()), renamed);
  EXPECT_EQ(owner.imports.load(), 0);
  EXPECT_EQ(owner.known.getList()->size(), 2);
}

// The pause between steps keeps the disk from being monopolised by hashing: a file that is read
// (hashed, or a resumed download checked) is followed by one, an unchanged known file taken
// without reading a byte is not, so a restart with many known files does not wait for each.
TEST_F(HashThreadTest, OnlyStepsThatReadAFileArePaced) {
  for (int i = 0; i < 20; ++i) {
    const std::string name = "known " + std::to_string(i) + ".txt";
    put(name, "known");
    struct stat st;
    ASSERT_EQ(stat((shared + "/" + name).c_str(), &st), 0);
    auto known = std::make_unique<FileMeta>();
    known->setFileName(name.c_str());
    int size = 5;
    known->setTagById(TagId::Size, &size);
    known->date = static_cast<uint32_t>(st.st_mtime);
    known->hash[0] = static_cast<uint8_t>(i + 1);
    owner.known.add(known.release());
  }
  put("new a.txt", "new a");
  put("new b.txt", "new b");
  owner.onReady = [&](const std::string& name) {
    if (name == "known 3.txt") thread.verifyPartialFile([&] { owner.add("check"); });
  };
  runPass({shared});
  EXPECT_EQ(owner.records.size(), 22u);
  EXPECT_EQ(owner.imports.load(), 2);
  // Two files hashed and one check; the first step of the pass may wait once as well.
  EXPECT_GE(owner.pauses.load(), 3);
  EXPECT_LE(owner.pauses.load(), 4);
}

TEST_F(HashThreadTest, MissingDirectoryIsReportedAndDropped) {
  std::string gone = tmp.file("gone");
  put("a.txt", "a");
  runPass({gone, shared});
  EXPECT_EQ(owner.events,
            (std::vector<std::string>{"failed " + gone, "file a.txt", "save", "finished"}));
  EXPECT_NE(ui.out.find("Couldn't hash: " + gone + "\n"), std::string::npos);
}

// A file larger than the wire's 32-bit size field can hold is said in one line and neither read
// nor remembered; the other files are shared as usual.
TEST_F(HashThreadTest, FileTooLargeForTheSizeFieldIsNotShared) {
  put("a.txt", "a");
  ASSERT_TRUE(testsupport::writeSparseFile(shared + "/huge.iso", 0x100000000ull + 1000));
  runPass({shared});
  EXPECT_EQ(owner.events, (std::vector<std::string>{"file a.txt", "save", "finished"}));
  EXPECT_EQ(owner.imports.load(), 1);
  EXPECT_EQ(owner.known.getList()->size(), 1);
  EXPECT_NE(ui.out.find("huge.iso: not shared, larger than 4294967295 bytes\n"), std::string::npos)
      << ui.out;
}

TEST_F(HashThreadTest, FailedImportIsReportedAndNotRemembered) {
  owner.failImports = true;
  put("a.txt", "a");
  runPass({shared});
  EXPECT_EQ(owner.events, (std::vector<std::string>{"save", "finished"}));
  EXPECT_NE(ui.out.find("Import failed: a.txt\n"), std::string::npos);
  EXPECT_EQ(owner.known.getList()->size(), 0);
}

// A file whose parts cannot all be read gets no hash: nothing of it is handed over or remembered
// among the known files, and the user is told.
TEST_F(HashThreadTest, AFileThatCannotBeReadIsReportedAndNeitherSharedNorRemembered) {
  put("a.txt", "a");
  ASSERT_EQ(mkfifo((shared + "/pipe").c_str(), 0600), 0);
  runPass({shared});
  EXPECT_EQ(owner.events, (std::vector<std::string>{"file a.txt", "save", "finished"}));
  EXPECT_NE(ui.out.find("ERROR: Couldn't hash pipe\n"), std::string::npos) << ui.out;
  EXPECT_EQ(owner.imports.load(), 1);
  EXPECT_EQ(owner.known.getList()->size(), 1);
}

TEST_F(HashThreadTest, QueuedCheckRunsBeforeTheNextSharedFile) {
  put("a.txt", "a");
  put("b.txt", "b");
  owner.onReady = [&](const std::string&) {
    if (owner.events.size() == 1) thread.verifyPartialFile([&] { owner.add("check"); });
  };
  runPass({shared});
  ASSERT_EQ(owner.events.size(), 5u);
  EXPECT_EQ(owner.events[1], "check");
  EXPECT_EQ(owner.events[2].substr(0, 5), "file ");
}

// A task-thread call while a file is being hashed returns without waiting for it.
TEST_F(HashThreadTest, QueuingDoesNotWaitForTheFileInHand) {
  put("a.txt", "a");
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> inImport{false};
  owner.onImport = [&] {
    inImport.store(true);
    released.wait();
  };
  thread.hashDirectories({shared});
  ASSERT_TRUE(waitFor([&] { return inImport.load(); }));
  auto queued = std::async(std::launch::async, [&] { thread.verifyPartialFile([] {}); });
  EXPECT_EQ(queued.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  release.set_value();
  queued.wait();
  ASSERT_TRUE(waitFor([&] { return owner.finished.load(); }));
}

// The user quits while a file is being hashed: the file is not reported as one that failed, and
// nothing of it is remembered.
TEST_F(HashThreadTest, QuitDuringAFileSaysNoHashingError) {
  put("a.txt", "fine");
  std::future<void> stopping;
  std::atomic<bool> asked{false};
  owner.onStatus = [&](const std::string& name) {
    if (name != "a.txt") return;
    // The quit comes between the status and the first part read.
    stopping = std::async(std::launch::async, [&] { thread.cancelAndStop(); });
    asked.store(true);
    ASSERT_TRUE(waitFor([&] { return thread.state() == Thread::kStopAsked; }));
  };
  thread.hashDirectories({shared});
  ASSERT_TRUE(waitFor([&] { return asked.load(); }));
  stopping.wait();
  EXPECT_EQ(ui.out.find("ERROR"), std::string::npos) << ui.out;
  EXPECT_EQ(owner.imports.load(), 0);
  EXPECT_TRUE(owner.events.empty());
  EXPECT_EQ(owner.known.getList()->size(), 0);
}

// Held, the thread waits for release() to start a pass queued meanwhile; a release with nothing
// queued starts none (a pass would save the known files before they were loaded).
TEST_F(HashThreadTest, HeldPassStartsOnReleaseAndOnlyWhenQueued) {
  put("a.txt", "a");
  thread.hold();
  thread.release();
  EXPECT_EQ(thread.state(), Thread::kStopped);
  thread.hold();
  thread.hashDirectories({shared});
  EXPECT_EQ(thread.state(), Thread::kStopped);
  EXPECT_EQ(ui.out, "");
  thread.release();
  ASSERT_TRUE(waitFor([&] { return owner.finished.load(); }));
  thread.stop();
  EXPECT_EQ(ui.out, "Loading shared files...\nDone loading shared files.\n");
  EXPECT_EQ(owner.events, (std::vector<std::string>{"file a.txt", "save", "finished"}));
}

TEST(PartHasher, PoolGivesTheSameHashesAsOneThreadAndStopsWhenCancelled) {
  TempDir tmp;
  std::string path = tmp.file("big.bin");
  const std::string data = pattern(static_cast<size_t>(kPartSize) * 2 + 4321, 3);
  ASSERT_TRUE(testsupport::writeFile(path, data));
  std::vector<PartHash> one, many;
  PartHashing single, pool;
  pool.threads = 4;
  ASSERT_EQ(hashFileParts(path.c_str(), one, single), 3);
  ASSERT_EQ(hashFileParts(path.c_str(), many, pool), 3);
  EXPECT_EQ(one, many);

  uint8_t fileHash[16];
  ASSERT_TRUE(fileHashFromParts(many, fileHash));
  const auto P = static_cast<size_t>(kPartSize);
  EXPECT_EQ(hex(fileHash),
            md4Hex(testsupport::md4Of(data.substr(0, P)) + testsupport::md4Of(data.substr(P, P)) +
                   testsupport::md4Of(data.substr(2 * P))));

  std::atomic<bool> cancel{true};
  pool.cancel = &cancel;
  EXPECT_EQ(hashFileParts(path.c_str(), many, pool), 0);
  EXPECT_EQ(hashFileParts(tmp.file("absent").c_str(), many, single), 0);
}

}  // namespace
