#include "transfers/sharing/Sharing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/MessageQ.h"
#include "foundation/TaskThread.h"
#include "support/capture_ui.h"
#include "support/temp_dir.h"

namespace {

using testsupport::CaptureUI;
using testsupport::TempDir;
using testsupport::waitFor;

// Takes the records of message 17 and notes the order of 17 and 16.
class Recorder : public MessageHandler {
 public:
  std::vector<int> codes;
  std::vector<std::unique_ptr<FileMeta>> records;
  void handleMessage(Message* msg) override {
    codes.push_back(msg->code);
    if (msg->code == MessageCode::AddSharedFile)
      records.push_back(takePayload<MessageCode::AddSharedFile>(msg));
  }
};

struct SharingTest : ::testing::Test {
 protected:
  // The test drives the tasks by hand, standing in for the task thread.
  TaskThreadScope taskThread_;

  SharingTest() {
    mkdir(shared.c_str(), 0700);
    mkdir(incoming.c_str(), 0700);
    sharing.setPaths(tmp.file("known.met"), tmp.file("share.dat"));
    queue.registerHandler(&recorder, MessageCode::AddSharedFile);
    queue.registerHandler(&recorder, MessageCode::PublishFiles);
  }
  // Runs one hash pass and delivers what it posted.
  void pass() {
    sharing.hashShared();
    ASSERT_TRUE(waitFor([&] { return sharing.ready(); }, std::chrono::seconds(20)));
    // Once the thread has stopped, everything it posted is queued.
    sharing.hashThread().stop();
    while (queue.pending() > 0) queue.run(0);
  }

  CaptureUI ui;
  TempDir tmp;
  std::string shared = tmp.file("shared");
  std::string incoming = tmp.file("incoming");
  MessageQ queue;
  Recorder recorder;
  Sharing sharing{queue, 2};
};

TEST_F(SharingTest, PassPostsEveryRecordThenPublishesAndSavesBothFiles) {
  ASSERT_TRUE(testsupport::writeFile(shared + "/a.txt", "alpha"));
  ASSERT_TRUE(testsupport::writeFile(incoming + "/b.txt", "beta"));
  sharing.shareList().addDirectory(shared, true);
  sharing.load(incoming);
  pass();
  EXPECT_EQ(recorder.codes,
            (std::vector<int>{MessageCode::AddSharedFile, MessageCode::AddSharedFile,
                              MessageCode::PublishFiles}));
  EXPECT_EQ(Sharing::directoryOf(recorder.records[0].get()), shared);
  EXPECT_EQ(sharing.known().getList()->size(), 2);

  // A new start finds both files known and both directories shared.
  Sharing again(queue, 1);
  again.setPaths(tmp.file("known.met"), tmp.file("share.dat"));
  again.load(incoming);
  EXPECT_EQ(again.known().getList()->size(), 2);
  EXPECT_EQ(again.shareList().listDirectories(), (std::vector<std::string>{shared, incoming}));
}

TEST_F(SharingTest, TruncatedKnownMetIsReportedAndShareDatStillLoads) {
  ASSERT_TRUE(testsupport::writeFile(shared + "/a.txt", "alpha"));
  ASSERT_TRUE(testsupport::writeFile(shared + "/b.txt", "beta"));
  ASSERT_TRUE(testsupport::writeFile(shared + "/c.txt", "gamma"));
  sharing.shareList().addDirectory(shared, true);
  sharing.load(incoming);
  pass();
  std::string bytes;
  ASSERT_TRUE(testsupport::readFile(tmp.file("known.met"), &bytes));
  ASSERT_TRUE(testsupport::writeFile(tmp.file("known.met"), bytes.substr(0, bytes.size() - 3)));

  ui.out.clear();
  Sharing again(queue, 1);
  again.setPaths(tmp.file("known.met"), tmp.file("share.dat"));
  again.load(incoming);
  EXPECT_NE(ui.out.find("Error loading: " + tmp.file("known.met")), std::string::npos);
  // The records read before the damage stay known, so their files are not read again; the
  // damaged file itself is kept aside whole.
  EXPECT_EQ(again.known().getList()->size(), 2);
  std::string kept;
  ASSERT_TRUE(testsupport::readFile(tmp.file("known.met.bad"), &kept));
  EXPECT_EQ(kept, bytes.substr(0, bytes.size() - 3));
  EXPECT_EQ(again.shareList().listDirectories(), (std::vector<std::string>{shared, incoming}));
}

// Where the temp directory is also shared (the incoming directory set to it in an older run), the
// unfinished downloads' files there are not shared; other files there are.
TEST_F(SharingTest, TheTempDirectorysPartialFilesAreNeverShared) {
  for (const char* name :
       {"1.part", "1.part.met", "12.part.met.bad", "a.txt", "3.partial", "x1.part", ".part"})
    ASSERT_TRUE(testsupport::writeFile(incoming + "/" + name, name));
  sharing.setTempDirectory(incoming + "/.");
  sharing.load(incoming);
  pass();
  std::vector<std::string> shared;
  for (const auto& record : recorder.records) shared.push_back(record->getFileName());
  std::sort(shared.begin(), shared.end());
  EXPECT_EQ(shared, (std::vector<std::string>{".part", "3.partial", "a.txt", "x1.part"}));
}

// The client's state files (pref.met holds the controller and proxy passwords) and the copies that
// their saves and loads leave are not shared from the directory the client keeps its state in,
// known.met's; files of the same names in any other shared directory are the user's, and shared.
TEST_F(SharingTest, TheStateFilesAndTheirCopiesAreNeverSharedFromTheStateDirectory) {
  const std::vector<std::string> state = {
      "pref.met",
      "server.met",
      "known.met",
      "friend.met",
      "share.dat",
      "tempServer.met",
      "pref.met.bad",
      "server.met.bad.1",
      "known.met.bad.12",
      "friend.met.bad",
      "share.dat.bad.2",
      "pref.met.tmp-0123456789ab",
      "known.met.tmp-abcdef012345",
      "share.dat.tmp-000000000000",
  };
  const std::vector<std::string> others = {
      "notes.txt",
      "pref.met.old",
      "xpref.met",
      "pref.mets",
      "Pref.met",
      "pref.met.bad.",
      "pref.met.badx",
      "pref.met.bad.1x",
      // One hexadecimal digit short of a save's temporary file.
      "pref.met.tmp-0123456789a",
  };
  sharing.load(incoming);
  sharing.shareList().addDirectory(tmp.path(), true);
  sharing.shareList().addDirectory(shared, true);
  for (const std::vector<std::string>* names : {&state, &others})
    for (const std::string& name : *names) {
      ASSERT_TRUE(testsupport::writeFile(tmp.file(name), name));
      ASSERT_TRUE(testsupport::writeFile(shared + "/" + name, name));
    }
  pass();
  std::vector<std::string> got;
  for (const auto& record : recorder.records)
    got.push_back(Sharing::directoryOf(record.get()) + "/" + record->getFileName());
  std::sort(got.begin(), got.end());
  std::vector<std::string> expected;
  for (const std::string& name : others) expected.push_back(tmp.path() + "/" + name);
  for (const std::vector<std::string>* names : {&state, &others})
    for (const std::string& name : *names) expected.push_back(shared + "/" + name);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(got, expected);
}

TEST(SharingPlaces, RecordsAreFiledUnderTheirDirectory) {
  FileMeta complete;
  complete.setPath("/data/music/song.mp3");
  FileMeta partial;
  EXPECT_EQ(Sharing::directoryOf(&complete), "/data/music");
  EXPECT_EQ(Sharing::directoryOf(&partial), kIncompleteFiles);
}

}  // namespace
