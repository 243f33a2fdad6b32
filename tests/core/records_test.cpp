/*
 * Checks how file and user records are written to and read from their disk and network byte forms,
 * how they copy, and how lists of them look up, filter, save and drop entries. Each expected
 * stream is built byte by byte with the shared helpers. The record is written through a memory
 * stream and compared whole, then read back through readInto, so both directions are checked
 * against the same bytes. The lists own records created with new and are emptied with clear at the
 * end. Output lists that only gather the same pointers are emptied with clearList.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/FileList.h"
#include "core/FileMeta.h"
#include "core/Search.h"
#include "core/UserList.h"
#include "core/UserMeta.h"
#include "tests/core/record_fixtures.h"

using namespace recordtest;

namespace {

// Builds a 16-byte hash of consecutive values starting at start, so hashBytes(3) runs 03 04 ... 12
// in hex. Tests can then tell records apart by one start byte.
Bytes hashBytes(uint8_t start) {
  Bytes h;
  for (int i = 0; i < 16; ++i) h.push_back(static_cast<uint8_t>(start + i));
  return h;
}

// The name tag (one-byte name 0x01) and the size tag (0x02) as they sit in a stream.
Bytes nameTag(const std::string& name) {
  // Type byte 0x02, a two-byte name length of 1, the name id 0x01, then a two-byte little-endian
  // text length whose high byte is fixed at 0. This helper therefore suits names of at most 255
  // bytes.
  return cat({{0x02, 0x01, 0x00, 0x01, static_cast<uint8_t>(name.size()), 0x00}, text(name)});
}
// Little-endian int tag with id 0x02, so 1000 (0x3E8) becomes E8 03 00 00.
Bytes sizeTag(int32_t size) {
  return intTagBytes(0x02, size);
}

// Adds the name tag before the size tag, which is the order the expected streams list them in.
void fillFile(FileMeta& f, const char* name, int size, uint32_t date, uint8_t hashStart) {
  f.date = date;
  Bytes h = hashBytes(hashStart);
  std::copy(h.begin(), h.end(), f.hash);
  f.setFileName(name);
  f.addTag(MetaTag::makeTagById(TagId::Size, &size));
}

// The bytes are taken by value so the stream, which only points into them, reads a copy that lives
// until return. When end is given, it reports how far the read got.
template <class T>
bool readInto(T& record, Bytes bytes, bool disk, int64_t* end = nullptr) {
  auto stream = streamOver(bytes);
  bool ok = disk ? record.fromDisk(&stream) : record.fromNetwork(&stream);
  if (end) *end = stream.tell();
  return ok;
}

TEST(FileMeta, DiskAndNetworkForms) {
  FileMeta file;
  fillFile(file, "song.mp3", 1000, 0x11223344, 0xA0);
  file.addPartHash(hashBytes(0x10).data());
  file.addPartHash(hashBytes(0x20).data());
  file.setPath("/share/song.mp3");

  // Disk form: little-endian date, file hash, two-byte part count, each part hash, four-byte tag
  // count, then the tags.
  const Bytes disk = cat({{0x44, 0x33, 0x22, 0x11},
                          hashBytes(0xA0),
                          {0x02, 0x00},
                          hashBytes(0x10),
                          hashBytes(0x20),
                          {0x02, 0x00, 0x00, 0x00},
                          nameTag("song.mp3"),
                          sizeTag(1000)});
  // Network form: hash, six reserved bytes written as zero, four-byte tag count and tags, with no
  // date, parts or path.
  const Bytes network = cat({hashBytes(0xA0),
                             {0, 0, 0, 0, 0, 0},
                             {0x02, 0x00, 0x00, 0x00},
                             nameTag("song.mp3"),
                             sizeTag(1000)});
  EXPECT_EQ(written([&](i4_file* f) { EXPECT_TRUE(file.toBytes(f)); }), disk);
  EXPECT_EQ(written([&](i4_file* f) { EXPECT_TRUE(file.toNetwork(f)); }), network);
  // getSize measures the network form: 16 + 6 + 4 + 14 (name tag) + 8 (size tag) = 48.
  EXPECT_EQ(file.getSize(), static_cast<int>(network.size()));

  FileMeta fromDisk;
  ASSERT_TRUE(readInto(fromDisk, disk, true));
  EXPECT_EQ(fromDisk.date, 0x11223344u);
  EXPECT_EQ(fromDisk.partCount(), 2);
  EXPECT_STREQ(fromDisk.getFileName(), "song.mp3");
  EXPECT_EQ(fromDisk.getFileSize(), 1000u);
  EXPECT_STREQ(fromDisk.path.c_str(), "");  // the path is never stored
  // Writing the read record again reproduces the input exactly, so nothing was lost or reordered.
  EXPECT_EQ(written([&](i4_file* f) { fromDisk.toBytes(f); }), disk);

  // The six reserved bytes are ignored, and a network record has no date or part hashes.
  Bytes noisy = network;
  // Offsets 16 to 21 are the reserved bytes right after the 16-byte hash.
  for (int i = 16; i < 22; ++i) noisy[i] = 0xEE;
  FileMeta fromNet;
  ASSERT_TRUE(readInto(fromNet, noisy, false));
  EXPECT_EQ(fromNet.date, 0u);
  EXPECT_EQ(fromNet.partCount(), 0);
  EXPECT_EQ(written([&](i4_file* f) { fromNet.toNetwork(f); }), network);
}

TEST(FileMeta, NetworkReadAppendsTagsDiskReadReplacesThem) {
  const Bytes network = cat({hashBytes(0), {0, 0, 0, 0, 0, 0}, {0x01, 0, 0, 0}, sizeTag(7)});
  FileMeta file;
  file.setFileName("kept");
  file.addPartHash(hashBytes(1).data());
  file.date = 5;
  // A network read into a filled record appends tags, so the old name survives beside the new size
  // tag, and date and part hashes stay as they were.
  ASSERT_TRUE(readInto(file, network, false));
  EXPECT_STREQ(file.getFileName(), "kept");
  EXPECT_EQ(file.getFileSize(), 7u);
  EXPECT_EQ(file.partCount(), 1);
  EXPECT_EQ(file.date, 5u);

  const Bytes disk = cat({{9, 0, 0, 0}, hashBytes(0), {0, 0}, {0x01, 0, 0, 0}, sizeTag(8)});
  // A disk read drops the old tags and parts first: the name is gone and only the new size tag
  // remains.
  ASSERT_TRUE(readInto(file, disk, true));
  EXPECT_EQ(file.getFileName(), nullptr);
  EXPECT_EQ(file.partCount(), 0);
  EXPECT_EQ(file.partHashesSize(), 2);
  EXPECT_EQ(file.getTagList()->count(), 1);
}

TEST(FileMeta, DamagedFormsFailWithoutCrashing) {
  // This sample holds one part hash, so the prefixes also end inside the part list, not just in
  // the header and tags.
  const Bytes disk =
      cat({{9, 0, 0, 0}, hashBytes(0), {0x01, 0}, hashBytes(1), {0x01, 0, 0, 0}, sizeTag(8)});
  const Bytes network = cat({hashBytes(0), {0, 0, 0, 0, 0, 0}, {0x01, 0, 0, 0}, sizeTag(7)});
  // Every strict prefix of a valid form is refused.
  for (size_t n = 0; n < disk.size(); ++n) {
    SCOPED_TRACE(testing::Message() << "disk prefix " << n);
    FileMeta file;
    EXPECT_FALSE(readInto(file, Bytes(disk.begin(), disk.begin() + n), true));
  }
  for (size_t n = 0; n < network.size(); ++n) {
    SCOPED_TRACE(testing::Message() << "network prefix " << n);
    FileMeta file;
    EXPECT_FALSE(readInto(file, Bytes(network.begin(), network.begin() + n), false));
  }
  // A part count far beyond the bytes present.
  FileMeta file;
  // Claims 0xFFFF parts while only one hash follows, so the read must fail instead of reading on.
  EXPECT_FALSE(readInto(file, cat({{9, 0, 0, 0}, hashBytes(0), {0xFF, 0xFF}, hashBytes(1)}), true));
}

TEST(FileMeta, CopiesAreDeepAndSelfCopyIsHarmless) {
  FileMeta original;
  fillFile(original, "a.txt", 12, 77, 3);
  original.addPartHash(hashBytes(9).data());
  original.setPath("/p/a.txt");

  // Copying a record onto itself must keep its part hash and name intact.
  original.copyFrom(&original);
  EXPECT_EQ(original.partCount(), 1);
  EXPECT_STREQ(original.getFileName(), "a.txt");

  // The copy constructor takes fields, path and parts. Part hashes live in separate buffers, so
  // their addresses differ.
  FileMeta copy(&original);
  EXPECT_EQ(written([&](i4_file* f) { copy.toBytes(f); }),
            written([&](i4_file* f) { original.toBytes(f); }));
  EXPECT_STREQ(copy.path.c_str(), "/p/a.txt");
  EXPECT_NE(copy.partHashAt(0), original.partHashAt(0));

  FileMeta tagsOnly;
  // copyMeta copies only the tags, so date and parts keep their defaults.
  copyMeta(&tagsOnly, &original);
  EXPECT_STREQ(tagsOnly.getFileName(), "a.txt");
  EXPECT_EQ(tagsOnly.date, 0u);
  EXPECT_EQ(tagsOnly.partCount(), 0);

  // Renaming replaces the copied name tag in place, so the count stays at two (name and size).
  tagsOnly.setFileName("b.txt");
  EXPECT_STREQ(tagsOnly.getFileName(), "b.txt");
  EXPECT_EQ(tagsOnly.getTagList()->count(), 2);
}

TEST(FileMeta, NameSetOverATagOfAnotherKind) {
  // A damaged record may hold the name id with an int: setting a name replaces that tag instead of
  // copying text into an int (or reading an int as text).
  FileMeta file;
  UserMeta user;
  file.addTag(intTag("\x01", 7));
  user.addTag(intTag("\x01", 7));
  file.setFileName("song.mp3");
  user.setName("bob");
  EXPECT_STREQ(file.getFileName(), "song.mp3");
  EXPECT_STREQ(user.getName(), "bob");
  // The int tag was replaced rather than kept beside the new string, so one tag remains in each
  // record.
  EXPECT_EQ(file.getTagList()->count(), 1);
  EXPECT_EQ(user.getTagList()->count(), 1);
}

TEST(UserMeta, FormsKeepHighIdsAndDropLowOnesOnDisk) {
  struct Case {
    uint32_t id;
    uint32_t diskId;
    uint16_t diskPort;
  };
  // Each case pairs an id with what the disk form keeps. 0x01000000 keeps its id and port, while
  // the lower ids 0xFFFFFF and 0x100 are written as id 0 and port 0.
  const Case cases[] = {{0xFFFFFF, 0, 0}, {0x01000000, 0x01000000, 4662}, {0x100, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    UserMeta user;
    user.clientId = c.id;
    user.port = 4662;
    user.serverIp = 0x04030201;
    user.serverPort = 4661;
    Bytes h = hashBytes(0x40);
    std::copy(h.begin(), h.end(), user.hash);
    user.setName("bob");

    auto le32 = [](uint32_t v) {
      return Bytes{static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                   static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
    };
    const Bytes disk =
        cat({le32(c.diskId),
             {static_cast<uint8_t>(c.diskPort), static_cast<uint8_t>(c.diskPort >> 8)},
             h,
             {0x01, 0, 0, 0},
             nameTag("bob")});
    // Network form: hash, full id, port 4662 as 36 12 little-endian, tag count and tags. The
    // server address is not included.
    const Bytes network = cat({h, le32(c.id), {0x36, 0x12}, {0x01, 0, 0, 0}, nameTag("bob")});
    EXPECT_EQ(written([&](i4_file* f) { EXPECT_TRUE(user.toBytes(f)); }), disk);
    EXPECT_EQ(written([&](i4_file* f) { EXPECT_TRUE(user.toNetwork(f)); }), network);
    // 16 + 4 + 2 + 4 + 9 (name tag for "bob") = 35 bytes.
    EXPECT_EQ(user.getSize(), static_cast<int>(network.size()));

    UserMeta back;
    ASSERT_TRUE(readInto(back, network, false));
    EXPECT_EQ(back.clientId, c.id);
    EXPECT_EQ(back.port, 4662);
    EXPECT_EQ(back.serverIp, 0u);  // carried beside the record, never in it
    // The disk read replaces the network read's tags, so one remains, and an id dropped on disk
    // reads back as 0.
    ASSERT_TRUE(readInto(back, disk, true));
    EXPECT_EQ(back.clientId, c.diskId);
    EXPECT_EQ(back.getTagList()->count(), 1);
    // Ten bytes end inside the hash, which starts at offset 6, so the read fails.
    EXPECT_FALSE(readInto(back, Bytes(disk.begin(), disk.begin() + 10), true));
  }
}

TEST(UserMeta, SameUserRule) {
  // A zero h leaves the hash all zero; otherwise only its first byte is set.
  auto make = [](uint32_t id, uint16_t port, uint32_t serverIp, uint16_t serverPort, uint8_t h) {
    auto u = std::make_unique<UserMeta>();
    u->clientId = id;
    u->port = port;
    u->serverIp = serverIp;
    u->serverPort = serverPort;
    if (h) u->hash[0] = h;
    return u;
  };
  struct Case {
    const char* name;
    std::unique_ptr<UserMeta> a, b;
    bool same;
  };
  Case cases[] = {
      {"high id, other server", make(0x05000001, 10, 1, 1, 0), make(0x05000001, 10, 2, 2, 0), true},
      {"high id, other port", make(0x05000001, 10, 1, 1, 0), make(0x05000001, 11, 1, 1, 0), false},
      // Without a port the address names no one user: only the hash tells.
      {"high id without a port, other hash", make(0x05000001, 0, 1, 1, 3),
       make(0x05000001, 0, 1, 1, 4), false},
      {"high id without a port, same hash", make(0x05000001, 0, 1, 1, 3),
       make(0x05000001, 0, 2, 2, 3), true},
      {"low id, other server", make(0x100, 10, 1, 1, 0), make(0x100, 10, 2, 1, 0), false},
      {"low id, other server port", make(0x100, 10, 1, 1, 0), make(0x100, 10, 1, 2, 0), false},
      {"low id, all equal", make(0x100, 10, 1, 1, 0), make(0x100, 10, 1, 1, 0), true},
      {"zero hashes never match", make(0x100, 1, 1, 1, 0), make(0x200, 2, 2, 2, 0), false},
      {"equal non-zero hashes", make(0x100, 1, 1, 1, 7), make(0x05000000, 2, 2, 2, 7), true},
      // A low ID is stored as ID 0 and port 0: records read from disk differ by their hashes.
      {"no id, other hashes", make(0, 0, 0, 0, 3), make(0, 0, 0, 0, 4), false},
      {"no id, same hash", make(0, 0, 0, 0, 3), make(0, 0, 0, 0, 3), true},
      {"no id, no hashes", make(0, 0, 0, 0, 0), make(0, 0, 0, 0, 0), false},
      {"low id 1, all equal", make(1, 0, 0, 0, 3), make(1, 0, 0, 0, 4), true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.a->isSameUser(c.b.get()), c.same);
  }
  // A null other record never counts as the same user.
  EXPECT_FALSE(make(1, 1, 1, 1, 1)->isSameUser(nullptr));
}

TEST(UserMeta, AssignCopiesEveryFieldTagCopyOnlyTags) {
  UserMeta a;
  a.clientId = 0x05000001;
  a.serverIp = 9;
  a.port = 1;
  a.serverPort = 2;
  a.hash[3] = 1;
  a.friendState = FriendState::Connected;
  a.setName("alice");

  // Built from another user, the record takes every user field as well as the tags.
  UserMeta full(&a);
  EXPECT_EQ(full.clientId, a.clientId);
  EXPECT_EQ(full.serverIp, 9u);
  EXPECT_EQ(full.serverPort, 2);
  EXPECT_EQ(full.friendState, FriendState::Connected);
  EXPECT_EQ(full.hash[3], 1);
  EXPECT_STREQ(full.getName(), "alice");

  UserMeta tags;
  // Calling the base copy explicitly copies tags only, so the user fields keep their defaults.
  tags.Meta::copyFrom(&a);
  EXPECT_STREQ(tags.getName(), "alice");
  EXPECT_EQ(tags.clientId, 0u);
  EXPECT_EQ(tags.friendState, FriendState::NotConnected);

  CaptureGateway ui;
  a.print();
  ASSERT_GE(ui.lines.size(), 4u);
  EXPECT_EQ(ui.lines[0], "IP: 1.0.0.5 : 1\n");
  EXPECT_EQ(ui.lines[1], "BIP: 9.0.0.0 : 2\n");
  EXPECT_EQ(ui.lines[2], "ID: 00000001000000000000000000000000\n");
}

class FileListTest : public testing::Test {
 protected:
  // Ten records: odd indices are odd.mp3 and even ones even.avi, with size 100+i, date 1000+i and
  // hashBytes(i). Record 3 is therefore size 103, date 1003, hash starting at 3.
  void SetUp() override {
    for (int i = 0; i < 10; ++i) {
      auto* f = new FileMeta();
      fillFile(*f, i % 2 ? "odd.mp3" : "even.avi", 100 + i, 1000 + i, static_cast<uint8_t>(i));
      list.add(f);
    }
  }
  void TearDown() override { list.clear(); }
  FileList list;
};

TEST_F(FileListTest, LookUps) {
  EXPECT_EQ(list.findByHash(hashBytes(3).data()), list.getAt(3));
  EXPECT_EQ(list.findByHash(hashBytes(0x77).data()), nullptr);

  // findKnownFile takes size, date and name and needs all three to match, so 103 and 1003 with
  // odd.mp3 pick record 3.
  EXPECT_EQ(list.findKnownFile(103, 1003, "odd.mp3"), list.getAt(3));
  EXPECT_EQ(list.findKnownFile(103, 1003, "ODD.mp3"), nullptr);  // exact bytes
  EXPECT_EQ(list.findKnownFile(103, 1004, "odd.mp3"), nullptr);

  auto* unnamed = new FileMeta();
  unnamed->date = 5;
  list.add(unnamed);
  EXPECT_EQ(list.findKnownFile(0, 5, ""), nullptr);  // no name tag never matches
  unnamed->setFileName("x");
  EXPECT_EQ(list.findKnownFile(0, 5, "x"), unnamed);  // a missing size tag counts as 0
}

TEST_F(FileListTest, AddUniqueKeepsTheListAsItWas) {
  FileMeta duplicate;
  fillFile(duplicate, "other", 1, 1, 4);
  // duplicate shares hashBytes(4) with record 4, so addUnique reports true and the list keeps its
  // ten entries.
  EXPECT_TRUE(list.addUnique(&duplicate));
  EXPECT_EQ(list.getList()->size(), 10);

  auto* fresh = new FileMeta();
  fillFile(*fresh, "new", 1, 1, 0x50);
  // A new hash reports false and the record is appended at index 10.
  EXPECT_FALSE(list.addUnique(fresh));
  EXPECT_EQ(list.getAt(10), fresh);
}

TEST_F(FileListTest, CollectsSharedRecordsInOrder) {
  FileList out;
  // A null search matches every record. The last argument caps how many are collected, and 0
  // gathers all ten.
  list.collectMatches(nullptr, &out, 3);
  ASSERT_EQ(out.getList()->size(), 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(out.getAt(i), list.getAt(i));
  out.clearList();

  list.collectMatches(nullptr, &out, 0);
  EXPECT_EQ(out.getList()->size(), 10);
  out.clearList();

  Search* search = new Search();
  // "ODD" is lower-cased and matches the five odd.mp3 records, the first being index 1.
  search->addNode(new SN_FindStr("ODD"), 0);
  list.collectMatches(search, &out, 0);
  EXPECT_EQ(out.getList()->size(), 5);
  EXPECT_EQ(out.getAt(0), list.getAt(1));
  search->release();
  out.clearList();

  auto* twin = new FileMeta();
  // twin reuses hashBytes(2), so collectByHash finds record 2 and then twin, in list order.
  fillFile(*twin, "twin", 1, 1, 2);
  list.add(twin);
  list.collectByHash(hashBytes(2).data(), &out);
  ASSERT_EQ(out.getList()->size(), 2);
  EXPECT_EQ(out.getAt(1), twin);
  out.clearList();
}

TEST_F(FileListTest, SavesAndLoadsFileRecords) {
  // Record 0 gains an extra named tag and a part hash, so the saved form holds more than the
  // defaults. It must still round-trip byte for byte.
  list.getAt(0)->Meta::addTag(stringTag("Codec", "mp3"));
  static_cast<FileMeta*>(list.getAt(0))->addPartHash(hashBytes(0x60).data());
  Bytes saved = written([&](i4_file* f) { EXPECT_TRUE(list.toBytes(f)); });
  EXPECT_EQ(saved[0], 0x0E);
  FileList back;
  auto stream = streamOver(saved);
  ASSERT_TRUE(back.fromDisk(&stream));
  EXPECT_EQ(back.getList()->size(), 10);
  EXPECT_EQ(written([&](i4_file* f) { back.toBytes(f); }), saved);
  back.clear();
}

TEST(UserList, RemoveUserDropsAnonymousRecordsAndClearsOthers) {
  UserList users;
  // Each added user differs only in server IP, id and the first hash byte.
  auto add = [&](uint32_t server, uint32_t id, uint8_t h) {
    auto* u = new UserMeta();
    u->serverIp = server;
    u->clientId = id;
    u->hash[0] = h;
    users.add(u);
    return u;
  };
  add(1, 0x10, 0);
  UserMeta* known = add(1, 0x10, 5);
  UserMeta* otherServer = add(2, 0x10, 0);
  add(1, 0x10, 0);
  // Matching records with an all-zero hash are removed. The matching record with a hash stays but
  // has its id and server IP cleared, and the record on server 2 is untouched.
  users.removeUser(1, 0x10);
  ASSERT_EQ(users.getList()->size(), 2);
  EXPECT_EQ(users.getAt(0), known);
  EXPECT_EQ(known->clientId, 0u);
  EXPECT_EQ(known->serverIp, 0u);
  EXPECT_EQ(users.getAt(1), otherServer);
  EXPECT_EQ(otherServer->clientId, 0x10u);

  // Only the first byte is 5 and the rest are zero, which matches known's hash.
  uint8_t h[16] = {5};
  EXPECT_EQ(users.findByHash(h), known);
  users.clear();
}

}  // namespace
