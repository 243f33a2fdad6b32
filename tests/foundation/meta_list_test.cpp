// Records of tags and record lists: their byte forms, loading, saving and copying.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "foundation/Meta.h"
#include "foundation/MetaList.h"
#include "support/capture_ui.h"
#include "support/temp_dir.h"
#include "v4oru/file/file.h"
#include "v4oru/memory/malloc4.h"

namespace {

using Bytes = std::vector<uint8_t>;

template <class Writer>
Bytes written(Writer write) {
  // The writer fills an in-memory file. get_data hands over its buffer, which is copied into the
  // vector and then released with i4_free.
  i4_ram_file_class out(nullptr, 0, 64);
  EXPECT_TRUE(write(&out));
  auto* data = static_cast<uint8_t*>(out.get_data());
  Bytes bytes(data, data + out.size());
  i4_free(data);
  return bytes;
}

std::string asString(const Bytes& b) {
  return std::string(b.begin(), b.end());
}

// A record with the special int tag 2 = value.
Meta* sizedRecord(int32_t value) {
  // The value is passed by address and stored under the Size id, so sizedRecord(1000) encodes its
  // value as E8 03 00 00, little-endian.
  auto* record = new Meta();
  record->setTagById(TagId::Size, &value);
  return record;
}

class MetaListTest : public ::testing::Test {
 protected:
  void SetUp() override { initTagNames(); }
  // The destructor body runs before the members are destroyed, so the records are cleared while ui
  // and dir still exist.
  ~MetaListTest() override { list.clear(); }
  testsupport::CaptureUI ui;
  testsupport::TempDir dir;
  MetaList list;
};

TEST_F(MetaListTest, ByteForms) {
  // The disk form starts with the byte 0x0E and then a four-byte count; the network form is the
  // count alone. getSize matches the network form, 4 bytes for an empty list, without the leading
  // byte.
  EXPECT_EQ(written([&](i4_file* f) { return list.toBytes(f); }), (Bytes{0x0E, 0, 0, 0, 0}));
  EXPECT_EQ(written([&](i4_file* f) { return list.toNetwork(f); }), (Bytes{0, 0, 0, 0}));
  EXPECT_EQ(list.getSize(), 4);

  Meta empty;
  // A record with no tags is just its four-byte tag count of zero.
  EXPECT_EQ(written([&](i4_file* f) { return empty.toBytes(f); }), (Bytes{0, 0, 0, 0}));
  EXPECT_EQ(empty.getSize(), 4);

  list.add(sizedRecord(1000));
  // The record is a tag count of 1 followed by one 8-byte tag, so getSize grows from 4 to 16 while
  // the disk form is 17 bytes long.
  const Bytes record = {1, 0, 0, 0, 0x03, 0x01, 0x00, 0x02, 0xE8, 0x03, 0x00, 0x00};
  Bytes disk = {0x0E, 1, 0, 0, 0};
  disk.insert(disk.end(), record.begin(), record.end());
  EXPECT_EQ(written([&](i4_file* f) { return list.toBytes(f); }), disk);
  EXPECT_EQ(list.getSize(), 4 + static_cast<int>(record.size()));
}

TEST_F(MetaListTest, SaveAndLoadRoundTrip) {
  std::string path = dir.file("known.met");
  // Saving an empty list writes only the 5-byte header, and loading that header succeeds with zero
  // records.
  EXPECT_TRUE(list.save(path.c_str()));
  std::string bytes;
  ASSERT_TRUE(testsupport::readFile(path, &bytes));
  EXPECT_EQ(bytes, std::string("\x0E\0\0\0\0", 5));
  EXPECT_TRUE(list.load(path.c_str()));
  EXPECT_EQ(list.getList()->size(), 0);

  for (int32_t v : {1, 2, 3}) list.add(sizedRecord(v));
  list.getAt(1)->setTag("comment", "second", MetaTagType::String);
  ASSERT_TRUE(list.save(path.c_str()));

  MetaList loaded;
  ASSERT_TRUE(loaded.load(path.c_str()));
  ASSERT_EQ(loaded.getList()->size(), 3);
  // Each Size value comes back in saved order, 1, 2 and 3.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(loaded.getAt(i)->getTagIntById(TagId::Size), i + 1);
  char text[16];
  loaded.getAt(1)->getTagString("comment", text, sizeof text);
  EXPECT_STREQ(text, "second");
  loaded.clear();
  // A file that does not exist makes load return false.
  EXPECT_FALSE(loaded.load(dir.file("missing").c_str()));
}

TEST_F(MetaListTest, DamagedFilesLoadWhatComesBefore) {
  // first is a record holding the single tag Size = 5. Every damaged file below starts with it, so
  // exactly that one record should survive.
  const Bytes first = {1, 0, 0, 0, 0x03, 0x01, 0x00, 0x02, 0x05, 0x00, 0x00, 0x00};
  struct Case {
    const char* name;
    Bytes tail;  // after the marker, the count 2 and the first record
    const char* messages;
    const char* verbose;
  };
  const Case cases[] = {
      {"unknown type in second record",
       {1, 0, 0, 0, 0x09, 0x01, 0x00, 'a'},
       "ERROR: unknown type MetaTag::makeTag() 9\nerror in tag from bytes\n"
       "ERROR: Meta::fromDisk()\nERROR: MetaList::fromDisk()\n",
       "meta #:2, n=1\n"},
      {"ends inside the second record's tags",
       {1, 0, 0, 0, 0x03, 0x01},
       "error in tag from bytes\nERROR: Meta::fromDisk()\nERROR: MetaList::fromDisk()\n",
       "meta #:2, n=1\n"},
      {"ends before the second record's count",
       {1, 0},
       "ERROR: MetaList::fromDisk()\n",
       "meta #:2, n=1\n"},
  };
  // Each damaged file is kept aside before a save could overwrite it with fewer records; a
  // copy kept earlier is never replaced: the next one takes the next number.
  const char* const keptSuffixes[] = {".bad", ".bad.1", ".bad.2"};
  // All three cases reuse the path damaged.met. Because the earlier copies are still there, n
  // walks through .bad, .bad.1 and .bad.2 in step with the cases.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes file = {0x0E, 2, 0, 0, 0};
    file.insert(file.end(), first.begin(), first.end());
    file.insert(file.end(), c.tail.begin(), c.tail.end());
    std::string path = dir.file("damaged.met");
    ASSERT_TRUE(testsupport::writeFile(path, asString(file)));
    ui.out.clear();
    ui.debugOut.clear();
    // The load fails but keeps the records read before the damage, here only the first one.
    EXPECT_FALSE(list.load(path.c_str()));
    ASSERT_EQ(list.getList()->size(), 1);
    EXPECT_EQ(list.getAt(0)->getTagIntById(TagId::Size), 5);
    std::string kept = path + keptSuffixes[n++];
    // The error lines run from the innermost reader to the outermost, then a closing sentence
    // names the file and where it was moved. debugOut shows the record number at which reading
    // stopped.
    EXPECT_EQ(ui.out, c.messages + path + " could not be read whole; kept as " + kept + ".\n");
    EXPECT_EQ(ui.debugOut, c.verbose);
    std::string bytes;
    ASSERT_TRUE(testsupport::readFile(kept, &bytes));
    EXPECT_EQ(bytes, asString(file));
    // The damaged file is moved, not copied, so the original path no longer exists.
    EXPECT_FALSE(testsupport::readFile(path, &bytes));
    list.clear();
  }
  std::string first_kept;
  ASSERT_TRUE(testsupport::readFile(dir.file("damaged.met.bad"), &first_kept));
  // The first copy still holds the first case's 5 + 12 + 8 = 25 bytes, which shows the later cases
  // did not overwrite it.
  EXPECT_EQ(first_kept.size(), 5 + first.size() + cases[0].tail.size());

  // A wrong leading byte loads nothing and prints no load error; a file that ends in the count
  // too. Either is kept aside all the same.
  for (const Bytes& bytes : {Bytes{0x0D, 0, 0, 0, 0}, Bytes{0x0E, 1, 0}, Bytes{}}) {
    std::string path = dir.file("bad.met");
    ASSERT_TRUE(testsupport::writeFile(path, asString(bytes)));
    ui.out.clear();
    EXPECT_FALSE(list.load(path.c_str()));
    EXPECT_EQ(list.getList()->size(), 0);
    // None of these three files yields a load error line, but each is still reported and moved to
    // a .bad copy.
    EXPECT_EQ(ui.out.find("ERROR"), std::string::npos);
    EXPECT_NE(ui.out.find("kept as " + path + ".bad"), std::string::npos);
  }
}

// Bytes after the counted records are records the count no longer covers (a count lowered by
// damage) or damage appended: the file did not load whole and is kept aside, the counted records
// stay.
TEST_F(MetaListTest, BytesAfterTheCountedRecordsKeepTheFileAside) {
  // The two records differ only in their Size value, 5 or 6, so a record read can be matched to
  // its place in the file.
  const Bytes one = {1, 0, 0, 0, 0x03, 0x01, 0x00, 0x02, 0x05, 0x00, 0x00, 0x00};
  const Bytes two = {1, 0, 0, 0, 0x03, 0x01, 0x00, 0x02, 0x06, 0x00, 0x00, 0x00};
  struct Case {
    const char* name;
    uint8_t count;
    Bytes tail;  // after the two records
    size_t loaded;
  };
  const Case cases[] = {
      {"count lowered to 1", 1, {}, 1},
      {"count lowered to 0", 0, {}, 0},
      {"one byte appended", 2, {0x00}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The count byte is the only field that varies here, so the count can claim fewer records than
    // the file holds.
    Bytes file = {0x0E, c.count, 0, 0, 0};
    file.insert(file.end(), one.begin(), one.end());
    file.insert(file.end(), two.begin(), two.end());
    file.insert(file.end(), c.tail.begin(), c.tail.end());
    // Each case uses its own temporary directory, so its copy is always plain .bad, with no number
    // added.
    testsupport::TempDir here;
    std::string path = here.file("list.met");
    ASSERT_TRUE(testsupport::writeFile(path, asString(file)));
    ui.out.clear();
    EXPECT_FALSE(list.load(path.c_str()));
    EXPECT_EQ(static_cast<size_t>(list.getList()->size()), c.loaded);
    // Even with the counted records read whole, leftover bytes make load return false and move the
    // file aside.
    EXPECT_EQ(ui.out, path + " could not be read whole; kept as " + path + ".bad.\n");
    std::string kept;
    ASSERT_TRUE(testsupport::readFile(path + ".bad", &kept));
    EXPECT_EQ(kept, asString(file));
    list.clear();
  }
}

TEST_F(MetaListTest, NetworkFormAppendsAndCatchesErrors) {
  // The bytes hold a count of 2, then a record with no tags, then a record with one tag of type
  // 0x05 named 'b' with value 1.
  Bytes wire = {2, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0x05, 0x01, 0x00, 'b', 0x01};
  i4_ram_file_class in(wire.data(), static_cast<uint32_t>(wire.size()), 0);
  list.add(sizedRecord(9));
  // fromNetwork appends to the records already present, so the one record given beforehand plus
  // two read gives three.
  ASSERT_TRUE(list.fromNetwork(&in));
  EXPECT_EQ(list.getList()->size(), 3);

  // The data ends inside the second record's tag count. The first record is still appended, giving
  // four, and the error goes only to debugOut, not to ui.out.
  Bytes cut = {2, 0, 0, 0, 0, 0, 0, 0, 1, 0};
  i4_ram_file_class shortIn(cut.data(), static_cast<uint32_t>(cut.size()), 0);
  ui.out.clear();
  EXPECT_FALSE(list.fromNetwork(&shortIn));
  EXPECT_EQ(list.getList()->size(), 4);
  EXPECT_EQ(ui.out, "");
  EXPECT_EQ(ui.debugOut, "meta #:2, n=1\nERROR: MetaList::fromNetwork()\n");
}

// A record whose disk form cannot be written.
class FailingRecord : public Meta {
 public:
  // Returning false from toBytes makes the save fail in the middle of the list.
  bool toBytes(i4_file*) override { return false; }
};

TEST_F(MetaListTest, FailedSaveKeepsThePreviousFile) {
  std::string path = dir.file("server.met");
  list.add(sizedRecord(1));
  ASSERT_TRUE(list.save(path.c_str()));
  std::string before;
  ASSERT_TRUE(testsupport::readFile(path, &before));

  list.add(new FailingRecord());
  list.add(sizedRecord(2));
  ui.out.clear();
  // The failed save reports its error and returns false. The file saved earlier keeps its old
  // bytes, and no .tmp file is left behind.
  EXPECT_FALSE(list.save(path.c_str()));
  EXPECT_EQ(ui.out, "ERROR: Serializable::saveList()\n");
  std::string after;
  ASSERT_TRUE(testsupport::readFile(path, &after));
  EXPECT_EQ(after, before);
  EXPECT_FALSE(testsupport::readFile(path + ".tmp", &after));

  // A save into a directory that does not exist also returns false.
  EXPECT_FALSE(list.save(dir.file("no/such/dir/x.met").c_str()));
}

TEST(MetaRecord, TagOperations) {
  testsupport::CaptureUI ui;
  initTagNames();
  Meta record;
  int32_t one = 1, two = 2;
  record.setTagById(TagId::Priority, &one);
  // Setting the same id twice replaces the tag, so the list keeps one tag, with value 2.
  record.setTagById(TagId::Priority, &two);
  ASSERT_EQ(record.getTagList()->size(), 1);
  MetaTag* prio = record.findTagById(TagId::Priority);
  ASSERT_NE(prio, nullptr);
  // A tag made from an id stores the one-byte id as its own name, not the display name.
  EXPECT_STREQ(prio->getOwnName(), "\x13");
  EXPECT_EQ(record.getTagIntById(TagId::Priority), 2);

  // A nameless tag is not found under "n", even though its name is written as 'n' in its byte
  // form.
  record.addTag(MetaTag::makeTag(MetaTagType::String, nullptr, "nameless"));
  EXPECT_EQ(record.findTag("n"), nullptr);
  // addTagIfMissing returns true only when it adds a tag. setTagValue fails on a missing name, and
  // setTag with kind 9 adds nothing.
  EXPECT_TRUE(record.addTagIfMissing("x", MetaTagType::Int));
  EXPECT_FALSE(record.addTagIfMissing("x", MetaTagType::String));
  EXPECT_FALSE(record.setTagValue("missing", &one));
  record.setTag("bad", &one, 9);
  EXPECT_EQ(record.findTag("bad"), nullptr);
  record.removeTag("x");
  record.removeTagById(TagId::Priority);
  // Only the nameless string tag is left after the removals.
  EXPECT_EQ(record.getTagList()->size(), 1);

  // getName returns null until a Name tag is set.
  EXPECT_EQ(record.getName(), nullptr);
  record.setTagById(TagId::Name, "file.mp3");
  EXPECT_STREQ(record.getName(), "file.mp3");

  ui.out.clear();
  record.print();
  // print writes one line per tag; the nameless tag gets an empty label before its colon.
  EXPECT_EQ(ui.out, ": nameless\nName: file.mp3\n");
}

TEST(MetaRecord, NumericReadsByKind) {
  testsupport::CaptureUI ui;
  Meta record;
  int32_t i = -7;
  float f = 2.5f;
  int64_t big = 0x1234567800000009LL;
  uint8_t yes = 1;
  record.setTag("int", &i, MetaTagType::Int);
  record.setTag("float", &f, MetaTagType::Float);
  record.setTag("big", &big, MetaTagType::Int64);
  record.setTag("text", "12345", MetaTagType::String);
  record.setTag("bool", &yes, MetaTagType::Bool);
  uint8_t blobBytes[] = {0xFF, 0xFF, 0xFF, 0x7F};
  MetaBlob blob{4, blobBytes};
  record.setTag("blob", &blob, MetaTagType::Blob);

  int32_t floatBits;
  // getTagInt on a float returns its raw bits, so the expected value is copied from the float's
  // bytes.
  std::memcpy(&floatBits, &f, 4);
  struct Case {
    const char* name;
    bool found;
    int value;
  };
  // An Int64 yields its low 32 bits, here 9. Strings, bools, blobs and missing names give 0 and
  // report not found.
  const Case cases[] = {{"int", true, -7},    {"float", true, floatBits}, {"big", true, 9},
                        {"text", false, 0},   {"bool", false, 0},         {"blob", false, 0},
                        {"missing", false, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(record.getTagInt(c.name), c.value);
    int out = 12345;
    EXPECT_EQ(record.getTagInt(c.name, out), c.found);
    // When nothing is found, the two-argument getTagInt leaves out unchanged.
    EXPECT_EQ(out, c.found ? c.value : 12345);
  }
  EXPECT_FLOAT_EQ(record.getTagFloat("float"), 2.5f);
  // getTagFloat on a string tag gives 0.
  EXPECT_EQ(record.getTagFloat("text"), 0.0f);
  char buffer[8] = "zzz";
  // A missing tag leaves an empty string in the buffer, replacing "zzz".
  record.getTagString("missing", buffer, 8);
  EXPECT_STREQ(buffer, "");
}

// A record from a file or a peer may hold a name with another kind than the one a setter means;
// the setter must replace that tag, never copy its value through it in the wrong shape.
TEST(MetaRecord, SettersReplaceATagOfAnotherKind) {
  testsupport::CaptureUI ui;
  initTagNames();
  // Tags: "a" as a one-byte string, 0x11 (Version) as a hash, "z" as an int 5 (last).
  Bytes wire = {3, 0, 0, 0, 0x02, 0x01, 0x00, 'a', 0x01, 0x00, 'x', 0x01, 0x01, 0x00, 0x11};
  // These are the 16 raw bytes of the Version hash value.
  wire.insert(wire.end(), 16, 0xAB);
  wire.insert(wire.end(), {0x03, 0x01, 0x00, 'z', 0x05, 0x00, 0x00, 0x00});
  Meta record;
  i4_ram_file_class in(wire.data(), static_cast<uint32_t>(wire.size()), 0);
  ASSERT_TRUE(record.fromDisk(&in));

  int32_t big = 0x7FFFFFFF;
  // "a" is read as a string tag, so setting it as Int replaces that tag in place instead of
  // writing an int into it.
  record.setTag("a", &big, MetaTagType::Int);
  int32_t version = 45;
  record.setTagById(TagId::Version, &version);
  uint8_t hash[16] = {1, 2, 3};
  record.setTag("z", hash, MetaTagType::Hash);
  // Kind 0 names no type to replace the tag with, so "z" stays the Hash set just above.
  record.setTag("z", &big, 0);  // no kind to replace it with: left alone

  // Replacement keeps each tag at its position, so there are still three tags in their first
  // order.
  ASSERT_EQ(record.getTagList()->size(), 3);
  auto at = [&](int i) { return static_cast<MetaTag*>(record.getTagList()->getAt(i)); };
  EXPECT_STREQ(at(0)->getOwnName(), "a");
  EXPECT_EQ(at(0)->getType(), MetaTagType::Int);
  EXPECT_EQ(record.getTagInt("a"), big);
  EXPECT_EQ(at(1)->getType(), MetaTagType::Int);
  EXPECT_EQ(at(1)->getSpecialId(), TagId::Version);
  EXPECT_STREQ(at(1)->getName(), "Version");
  EXPECT_EQ(record.getTagIntById(TagId::Version), 45);
  EXPECT_EQ(at(2)->getType(), MetaTagType::Hash);
  EXPECT_EQ(std::memcmp(at(2)->getValue(), hash, 16), 0);
  EXPECT_EQ(ui.out, "");
}

TEST(MetaRecord, ReadingReplacesOrAppends) {
  testsupport::CaptureUI ui;
  Bytes wire = {1, 0, 0, 0, 0x03, 0x01, 0x00, 'a', 0x01, 0x00, 0x00, 0x00};
  Meta record;
  record.setTag("old", "x", MetaTagType::String);
  i4_ram_file_class in(wire.data(), static_cast<uint32_t>(wire.size()), 0);
  // fromNetwork appends the read tag next to "old". fromDisk, after seek(0) rereads the same
  // bytes, replaces every tag, leaving only "a".
  ASSERT_TRUE(record.fromNetwork(&in));
  EXPECT_EQ(record.getTagList()->size(), 2);
  in.seek(0);
  ASSERT_TRUE(record.fromDisk(&in));
  EXPECT_EQ(record.getTagList()->size(), 1);
  EXPECT_EQ(record.getTagInt("a"), 1);
}

TEST(MetaListCopy, CopiesAreNewObjects) {
  MetaList source, target;
  source.add(sizedRecord(4));
  source.add(sizedRecord(5));
  target.add(sizedRecord(99));
  // copyFrom leaves target with clones of source's two records, in place of its own record.
  target.copyFrom(&source);
  ASSERT_EQ(target.getList()->size(), 2);
  for (int i = 0; i < 2; ++i) {
    EXPECT_NE(target.getAt(i), source.getAt(i));
    EXPECT_EQ(target.getAt(i)->getTagIntById(TagId::Size), 4 + i);
  }
  MetaList shared;
  shared.addAll(&source);
  // addAll shares the same record objects as source instead of copying them.
  EXPECT_EQ(shared.getAt(0), source.getAt(0));
  shared.removeAll(&source);
  EXPECT_EQ(shared.getList()->size(), 0);
  source.clear();
  target.clear();
}

}  // namespace
