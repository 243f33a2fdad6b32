// An upload of a file that is still downloading: blocks come from the partial file, and once the
// download completed they come from the file where completion put it, even when it had to take
// another name there.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "core/FileMeta.h"
#include "foundation/Md4.h"
#include "foundation/MetaTag.h"
#include "foundation/RefHandle.h"
#include "foundation/TaskThread.h"
#include "support/capture_ui.h"
#include "support/recording_transfer_host.h"
#include "support/temp_dir.h"
#include "transfers/partial/DLProgress.h"
#include "transfers/partial/PartialFile.h"
#include "transfers/uploads/Upload.h"

namespace {

struct NoOwner : UploadOwner {
  void partCompleted(Upload*) override {}
  void endUpload(Upload*) override {}
  void blockSent(Upload*) override {}
};

std::string contentOf(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + 7) >> 3);
  return s;
}

std::string readRange(Upload& upload, uint32_t start, uint32_t end, bool* ok) {
  const uint32_t starts[3] = {start, 0, 0};
  const uint32_t ends[3] = {end, 0, 0};
  upload.setRanges(starts, ends);
  std::string out(end - start, '\0');
  *ok = upload.readBlock(reinterpret_cast<uint8_t*>(out.data()), static_cast<int>(end - start));
  return out;
}

// Reads length bytes at position in a request for [position, end): what follows the block in the
// range is read ahead.
std::string readFrom(Upload& upload, uint32_t position, uint32_t end, int length, bool* ok) {
  // No ranges first: a request whose range holds the position would go on from there.
  const uint32_t none[3] = {0, 0, 0};
  upload.setRanges(none, none);
  const uint32_t starts[3] = {position, 0, 0};
  const uint32_t ends[3] = {end, 0, 0};
  upload.setRanges(starts, ends);
  std::string out(static_cast<size_t>(length), '\0');
  *ok = upload.readBlock(reinterpret_cast<uint8_t*>(out.data()), length);
  return out;
}

TEST(PartUpload, ReadsThePartialFileThenTheCompletedFileWhereverItWent) {
  TaskThreadScope taskThread;  // the test runs the slices by hand
  namespace fs = std::filesystem;
  testsupport::CaptureUI ui;
  testsupport::TempDir dir;
  const std::string temp = dir.file("temp"), incoming = dir.file("incoming");
  fs::create_directories(temp);
  fs::create_directories(incoming);
  // The download's own name is taken in the incoming directory, so completion picks another.
  ASSERT_TRUE(testsupport::writeFile(incoming + "/song.mp3", "old"));
  testsupport::RecordingOwner owner;
  testsupport::RecordingPartialServices services(temp, incoming);
  DLProgress progress;
  owner.progress = &progress;

  const std::string content = contentOf(4000);
  FileMeta record;
  record.setFileName("song.mp3");
  int32_t size = 4000;
  record.setTagById(TagId::Size, &size);
  // One part: the file hash is the MD4 of the content.
  Md4Context md4;
  md4Init(&md4);
  md4Update(&md4, content.data(), content.size());
  md4Final(record.hash, &md4);
  Ref<PartialFile> partial(new PartialFile(&owner, &services));
  ASSERT_TRUE(partial->createNew(record));
  progress.rebuild(partial.get(), partial->getSize());
  auto write = [&](int64_t start, int64_t end) {
    int64_t outStart = -1, outEnd = -1;
    partial->writeData(start, end, reinterpret_cast<const uint8_t*>(content.data()) + start,
                       outStart, outEnd);
    progress.markReceived(outStart, outEnd);
  };
  write(0, 2000);

  NoOwner slot;
  partial->addRef();  // the upload's use
  Ref<Upload> upload = makeRef<PartUpload>(partial.get(), nullptr, &slot);
  EXPECT_EQ(upload->getFileName(), "song.mp3");
  bool ok = false;
  EXPECT_EQ(readRange(*upload, 0, 1000, &ok), content.substr(0, 1000));
  EXPECT_TRUE(ok);
  readRange(*upload, 1500, 2500, &ok);
  EXPECT_FALSE(ok) << "a range not downloaded yet";

  write(2000, 4000);
  ASSERT_EQ(partial->complete(), PartialFile::CompleteResult::Done);
  ASSERT_EQ(std::string(partial->getMeta().path.c_str()), incoming + "/2_song.mp3");
  EXPECT_EQ(readRange(*upload, 2500, 4000, &ok), content.substr(2500));
  EXPECT_TRUE(ok);
  readRange(*upload, 3500, 4500, &ok);
  EXPECT_FALSE(ok) << "past the end of the completed file";
}

// Bytes read ahead are served only while the partial file still has them: not once they went
// missing again (a part that failed its check), nor the old bytes once new ones replaced them,
// nor anything once the download was cancelled.
TEST(PartUpload, ServesBytesReadAheadOnlyWhileThePartialFileHasThem) {
  TaskThreadScope taskThread;
  namespace fs = std::filesystem;
  testsupport::CaptureUI ui;
  testsupport::TempDir dir;
  const std::string temp = dir.file("temp"), incoming = dir.file("incoming");
  fs::create_directories(temp);
  fs::create_directories(incoming);
  testsupport::RecordingOwner owner;
  testsupport::RecordingPartialServices services(temp, incoming);
  DLProgress progress;
  owner.progress = &progress;

  const std::string first = contentOf(4000);
  std::string second = first;
  for (char& c : second) c = static_cast<char>(~c);
  FileMeta record;
  record.setFileName("song.mp3");
  int32_t size = 4000;
  record.setTagById(TagId::Size, &size);
  Ref<PartialFile> partial(new PartialFile(&owner, &services));
  ASSERT_TRUE(partial->createNew(record));
  progress.rebuild(partial.get(), partial->getSize());
  auto write = [&](const std::string& content, int64_t start, int64_t end) {
    int64_t outStart = -1, outEnd = -1;
    partial->writeData(start, end, reinterpret_cast<const uint8_t*>(content.data()) + start,
                       outStart, outEnd);
  };
  write(first, 0, 3000);

  NoOwner slot;
  partial->addRef();  // the upload's use
  Ref<Upload> upload = makeRef<PartUpload>(partial.get(), nullptr, &slot);
  bool ok = false;
  readFrom(*upload, 2800, 4000, 500, &ok);
  EXPECT_FALSE(ok) << "the block reaches bytes not downloaded yet";
  EXPECT_EQ(readFrom(*upload, 0, 4000, 500, &ok), first.substr(0, 500));
  EXPECT_TRUE(ok);
  EXPECT_EQ(readFrom(*upload, 500, 4000, 500, &ok), first.substr(500, 500));
  EXPECT_TRUE(ok);

  partial->addGap(0, 3000);
  readFrom(*upload, 1000, 4000, 500, &ok);
  EXPECT_FALSE(ok) << "bytes missing again";
  write(second, 0, 3000);
  EXPECT_EQ(readFrom(*upload, 1500, 4000, 500, &ok), second.substr(1500, 500));
  EXPECT_TRUE(ok);
  // Read ahead to the end of its range, 1000; beyond that the buffer still holds older bytes. A
  // block that ends one byte past what was read ahead is read again.
  EXPECT_EQ(readFrom(*upload, 0, 1000, 500, &ok), second.substr(0, 500));
  EXPECT_EQ(readFrom(*upload, 501, 1001, 500, &ok), second.substr(501, 500));
  EXPECT_TRUE(ok);

  partial->discard();
  readFrom(*upload, 2000, 4000, 500, &ok);
  EXPECT_FALSE(ok) << "the download was cancelled";
}

}  // namespace
