/*
 * Tests the importer chain that tags a file record by its kind. Each fixture case writes bytes to
 * a temporary file, runs ImportMaster::importFile over it, and compares the record's tags as
 * "name=value" strings. Helpers build little-endian RIFF/AVI structures and ID3 blocks, so headers
 * can be given exact sizes or sizes that lie. The fixture registers the importers in its
 * constructor, so every fixture test sees the same chain. Separate tests cover format names,
 * extension matching, an importer that throws, 32-bit size limits, collection files and the hash
 * thread's import step.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "foundation/FileHash.h"
#include "foundation/TypedList.h"
#include "support/capture_ui.h"
#include "support/temp_dir.h"
#include "transfers/importers/AVIImporter.h"
#include "transfers/importers/ImportMaster.h"
#include "transfers/sharing/HashThread.h"
#include "v4oru/error/error.h"
#include "v4oru/file/file.h"
#include "v4oru/memory/malloc4.h"

namespace {

using testsupport::CaptureUI;
using testsupport::TempDir;

// Least significant byte first, so 12 becomes the bytes 0C 00 00 00.
std::string le32(uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}

// A RIFF chunk with its pad byte.
std::string chunk(const std::string& id, const std::string& data) {
  // The size counts only the data and not the pad byte: 3 data bytes give 4 + 4 + 3 + 1 = 12
  // bytes.
  std::string c = id + le32(static_cast<uint32_t>(data.size())) + data;
  if (data.size() & 1) c += '\0';
  return c;
}

// The LIST size covers the four-byte type as well as the content.
std::string list(const std::string& type, const std::string& content) {
  return chunk("LIST", type + content);
}

// A stream header: type, handler, then scale at 20, rate at 24 and length at 32 of 56 bytes.
std::string strh(const std::string& type, const std::string& handler, uint32_t scale, uint32_t rate,
                 uint32_t length) {
  std::string d = type + handler + std::string(12, '\0') + le32(scale) + le32(rate) +
                  std::string(4, '\0') + le32(length) + std::string(20, '\0');
  return chunk("strh", d);
}

// The RIFF size counts "AVI " and both lists, but not the eight bytes of "RIFF" and the size
// itself. The movi list is left empty.
std::string avi(const std::string& hdrlContent) {
  std::string body = "AVI " + list("hdrl", hdrlContent) + list("movi", "");
  return "RIFF" + le32(static_cast<uint32_t>(body.size())) + body;
}

// One and a half hours at 25 frames per second, after an audio stream.
std::string goodHeaderList() {
  // 135000 frames at rate 25 over scale 1 is 5400 seconds, which the tables show as "1:30"
  // (hours:minutes). The strf chunk sits after strh in the same strl list.
  return chunk("avih", std::string(56, '\0')) + list("strl", strh("auds", "\0\0\0\0", 1, 1, 1)) +
         list("strl", strh("vids", "DX50", 1, 25, 135000) + chunk("strf", std::string(40, 'f')));
}

// The MPEG frame header of MPEG-1 Layer III, 128 kbit/s, 44100 Hz.
const std::string kFrameHeader("\xFF\xFB\x90\x44", 4);

// "TAG" plus three 30-byte fields padded with zero bytes makes 93 bytes. The rest is zero up to
// the 128-byte block.
std::string id3(const std::string& title, const std::string& artist, const std::string& album) {
  std::string block("TAG");
  for (const std::string* f : {&title, &artist, &album})
    block += *f + std::string(30 - f->size(), 0);
  return block + std::string(128 - 93, '\0');
}

// "name=value" for each tag of the record, in order; special tags by their table name.
std::vector<std::string> tagsOf(FileMeta& record) {
  // Special ids 1 to 4 map to these table names; any other id uses the tag's own name.
  static const char* const kSpecial[] = {"", "Name", "Size", "Type", "Format"};
  std::vector<std::string> out;
  for (MetaTag* tag : ListView<MetaTag>(record.getTagList())) {
    int id = tag->getSpecialId();
    std::string name = id > 0 && id < 5 ? kSpecial[id] : tag->getOwnName();
    char value[256];
    out.push_back(name + "=" + tag->toString(value, sizeof value));
  }
  return out;
}

struct ImportTest : ::testing::Test {
  ImportTest() { master.registerImporters(); }

  // Failures here are non-fatal EXPECTs, so the caller still gets the tags to compare. The
  // record's path must be the temporary file's path, not the display name.
  std::vector<std::string> import(const std::string& name, const std::string& bytes) {
    std::string path = tmp.file(name);
    EXPECT_TRUE(testsupport::writeFile(path, bytes));
    FileMeta record;
    EXPECT_TRUE(master.importFile(&record, path.c_str(), name.c_str()));
    EXPECT_STREQ(record.path.c_str(), path.c_str());
    return tagsOf(record);
  }

  TempDir tmp;
  CaptureUI ui;
  ImportMaster master;
};

TEST_F(ImportTest, TheChainTagsEachKindOfFile) {
  using Tags = std::vector<std::string>;
  // 4 + 159868 + 128 = 160000 bytes. At 128 kbit/s, which is 16000 bytes a second, that is 10
  // seconds, hence "length=00:10".
  std::string song =
      kFrameHeader + std::string(16000 * 10 - 4 - 128, '\0') + id3("Song", "Band", "");
  struct Case {
    const char* name;
    std::string bytes;
    Tags tags;  // after Name and Size
  };
  const Case cases[] = {
      {"song.MP3",
       song,
       {"Type=Audio", "Format=mp3", "Artist=Band", "Title=Song", "length=00:10", "bitrate=128"}},
      {"song.mp3", std::string(300000, '\0'), {}},
      {".mp3", song, {}},
      {"tune.Ogg", "", {"Type=Audio", "Format=ogg"}},
      {"movie.avi",
       avi(goodHeaderList()),
       {"Type=Video", "Format=avi", "codec=DX50", "length=1:30"}},
      {"short.DivX",
       avi(list("strl", strh("vids", "xvid", 1, 25, 7500))),
       {"Type=Video", "Format=divx", "codec=xvid", "length=0: 5"}},
      {"movie.avi.txt", avi(goodHeaderList()), {"Type=Doc", "Format=txt"}},
      {"picture.jpg", "\xFF\xD8", {"Type=Image", "Format=jpeg", "Artist="}},
      {"clip.mpeg", "", {"Type=Video", "Format=mpeg"}},
      {"disc.ISO", "", {"Type=Pro", "Format=iso"}},
      {"paper.pdf", "", {"Type=Doc", "Format=pdf"}},
      {"archive.tar.gz", "data", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every import yields Name and Size first, so each case lists only the tags after them.
    Tags expected = {std::string("Name=") + c.name, "Size=" + std::to_string(c.bytes.size())};
    expected.insert(expected.end(), c.tags.begin(), c.tags.end());
    EXPECT_EQ(import(c.name, c.bytes), expected);
  }
}

// Header lists with sizes that lie, or fields that are missing: the file is left with its name and
// size (or, where the stream is merely incomplete, its type), and nothing is read out of bounds.
TEST_F(ImportTest, AviHeaderListsWithBadSizes) {
  std::string good = avi(goodHeaderList());
  std::string hugeList = good;
  // Offset 16 comes after "RIFF", the RIFF size, "AVI " and "LIST".
  hugeList.replace(16, 4, le32(0xFFFFFFF0));  // the header list's size
  // Cut 20 bytes past the first strl, so the sizes of the enclosing lists reach beyond the end of
  // the file.
  std::string pastFile = good.substr(0, good.find("strl") + 20);
  std::string chunkPastList =
      avi(chunk("avih", std::string(56, '\0')) + "strh" + le32(1000) + "vids" + std::string(32, 0));
  std::string chunkPastStrl =
      avi(list("strl", "strh" + le32(200) + "vids") + std::string(300, '\0'));
  // 28 bytes of data, which is fewer than the 36 needed to reach the length field.
  std::string shortStrh = avi(list("strl", chunk("strh", "vidsDX50" + std::string(20, '\0'))));
  // A LIST size of 2 is smaller than the four bytes of its own type.
  std::string tinyList = "RIFF" + le32(12) + "AVI LIST" + le32(2) + "hd";
  std::string noRiff = good;
  noRiff[0] = 'X';
  // A 52-byte avih instead of 56 is the case that prints the size notice checked below.
  std::string badAvih = avi(chunk("avih", std::string(52, '\0')) + goodHeaderList());

  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> tags;  // after Name and Size
  };
  const Case cases[] = {
      {"huge header list", hugeList, {}},
      {"header list past the end of the file", pastFile, {}},
      {"chunk past the header list", chunkPastList, {}},
      {"chunk past its strl list", chunkPastStrl, {}},
      {"strh shorter than its fields", shortStrh, {}},
      {"list size below its type", tinyList, {}},
      {"no RIFF", noRiff, {}},
      {"avih of the wrong size", badAvih, {}},
      {"no video stream",
       avi(list("strl", strh("auds", "", 1, 1, 1))),
       {"Type=Video", "Format=avi"}},
      {"rate 0",
       avi(list("strl", strh("vids", "DX50", 1, 0, 100))),
       {"Type=Video", "Format=avi", "codec=DX50"}},
      {"slowest rate, longest stream",
       avi(list("strl", strh("vids", "DX50", 0xFFFFFFFF, 1, 0xFFFFFFFF))),
       {"Type=Video", "Format=avi", "codec=DX50", "length=596523:14"}},
  };
  // The size notice goes to standard output, not to a user interface.
  testing::internal::CaptureStdout();
  // In the expected results, "rate 0" keeps its codec but gets no length. The slowest case's
  // 596523:14 is 35791394 minutes, about 2147483647 seconds, far below (2^32-1)^2 seconds.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> expected = {"Name=m.avi", "Size=" + std::to_string(c.bytes.size())};
    expected.insert(expected.end(), c.tags.begin(), c.tags.end());
    EXPECT_EQ(import("m.avi", c.bytes), expected);
  }
  // The notice must appear on standard output and never in the capture UI's output.
  std::string console = testing::internal::GetCapturedStdout();
  EXPECT_NE(console.find("AVI header not correct size!\n"), std::string::npos);
  EXPECT_EQ(ui.out.find("AVI header"), std::string::npos);
}

TEST(AviFormatTest, FormatNames) {
  // Known codes map to names; any other code is shown as its number in parentheses.
  EXPECT_EQ(AVIImporter::formatName(1), "PCM");
  EXPECT_EQ(AVIImporter::formatName(80), "MPEG");
  EXPECT_EQ(AVIImporter::formatName(85), "MP3");
  EXPECT_EQ(AVIImporter::formatName(2), "Unknown format (2)");
}

// The match ignores case and needs at least one character before the extension.
TEST(ExtensionTest, NameMustBeLongerThanTheExtension) {
  EXPECT_TRUE(Importer::hasExtension("x.MP3", ".mp3"));
  EXPECT_TRUE(Importer::hasExtension("a.b.mp3", ".mp3"));
  EXPECT_FALSE(Importer::hasExtension(".mp3", ".mp3"));
  EXPECT_FALSE(Importer::hasExtension("mp3", ".mp3"));
  EXPECT_FALSE(Importer::hasExtension("x.mp4", ".mp3"));
}

// An importer that fails half-way through.
class ThrowingImporter : public Importer {
 public:
  // Adds a tag before throwing, so the test can see that tags set before an error survive.
  bool import(FileMeta* record, const char*, const char*, i4_file*) override {
    addStringTag(record, "codec", "half");
    throw i4_err("read_8 error");
  }
};

TEST_F(ImportTest, AnErrorEndsTheChainAndKeepsTheTags) {
  ImportMaster throwing;
  throwing.add(std::make_unique<ThrowingImporter>());
  throwing.add(std::make_unique<DocImporter>());
  std::string path = tmp.file("a.txt");
  ASSERT_TRUE(testsupport::writeFile(path, "abc"));
  FileMeta record;
  // The chain still reports success. DocImporter would have added Type=Doc and Format=txt for
  // "a.txt", so their absence shows that the throw ended the chain.
  ASSERT_TRUE(throwing.importFile(&record, path.c_str(), "a.txt"));
  EXPECT_EQ(tagsOf(record), (std::vector<std::string>{"Name=a.txt", "Size=3", "codec=half"}));
  EXPECT_STREQ(record.path.c_str(), path.c_str());
  EXPECT_NE(ui.debugOut.find("Exception in import\n"), std::string::npos);

  FileMeta missing;
  // A file that cannot be opened fails and leaves even Name and Size unset.
  EXPECT_FALSE(master.importFile(&missing, tmp.file("gone.mp3").c_str(), "gone.mp3"));
  EXPECT_TRUE(tagsOf(missing).empty());
}

// The size tag is an unsigned 32-bit number: sizes from 2 GiB on keep every bit, and a file that
// does not fit it is not imported (its size would be cut to the low bits).
TEST_F(ImportTest, SizesPastTwoGibibytesAndFilesTooLargeForTheSizeTag) {
  // Sparse files give these sizes without using the disk space. 0x100000000 + 1000 would be cut to
  // 1000 in 32 bits, so importFile refuses it.
  const struct {
    const char* name;
    uint64_t size;
    bool imported;
  } cases[] = {
      {"three billion.iso", 3000000000ull, true},
      {"largest.iso", 0xFFFFFFFFull, true},
      {"four gib and more.iso", 0x100000000ull + 1000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = tmp.file(c.name);
    ASSERT_TRUE(testsupport::writeSparseFile(path, c.size));
    FileMeta record;
    EXPECT_EQ(master.importFile(&record, path.c_str(), c.name), c.imported);
    if (c.imported) {
      EXPECT_EQ(record.getFileSize(), c.size);
    }
  }
}

TEST(ColImporterTest, ACollectionFileCarriesItsOwnRecord) {
  FileMeta inner;
  inner.setFileName("inside.bin");
  inner.hash[0] = 0x42;
  i4_ram_file_class out(nullptr, 0, 256);
  // The 12-byte header written first marks the bytes as a collection. The record's serialized
  // bytes follow it.
  out.write("\x0A\0collectio2", 12);
  ASSERT_TRUE(inner.toBytes(&out));
  std::string bytes(static_cast<const char*>(out.get_data()), static_cast<size_t>(out.size()));
  i4_free(out.get_data());

  ColImporter importer;
  FileMeta record;
  i4_ram_file_class in(bytes.data(), static_cast<uint32_t>(bytes.size()), 0);
  ASSERT_TRUE(importer.import(&record, "c.col", "c.col", &in));
  EXPECT_STREQ(record.getFileName(), "inside.bin");
  EXPECT_EQ(record.hash[0], 0x42);

  // Changing one header byte makes the importer reject the data and leave the record without a
  // name.
  bytes[2] = 'C';
  i4_ram_file_class other(bytes.data(), static_cast<uint32_t>(bytes.size()), 0);
  FileMeta untouched;
  EXPECT_FALSE(importer.import(&untouched, "c.col", "c.col", &other));
  EXPECT_EQ(untouched.getFileName(), nullptr);
}

// The hash thread's import step for a new file is the registered chain.
struct BareOwner : HashOwner {
  // Every hook is empty, because the test only needs the importFile step that HashOwner provides.
  FileList* knownFiles() override { return nullptr; }
  void fileReady(std::unique_ptr<FileMeta>) override {}
  void directoryFailed(const std::string&) override {}
  void saveState() override {}
  void hashingFinished() override {}
};

TEST_F(ImportTest, TheHashThreadsImportStepRunsTheChain) {
  std::string path = tmp.file("picture.PNG");
  ASSERT_TRUE(testsupport::writeFile(path, "png"));
  BareOwner owner;
  FileMeta record;
  // An upper-case ".PNG" still matches, and image records get an empty Artist tag.
  ASSERT_TRUE(owner.importFile(&record, path.c_str(), "picture.PNG"));
  EXPECT_EQ(tagsOf(record), (std::vector<std::string>{"Name=picture.PNG", "Size=3", "Type=Image",
                                                      "Format=png", "Artist="}));
  EXPECT_FALSE(owner.importFile(&record, tmp.file("gone").c_str(), "gone"));
}

}  // namespace
