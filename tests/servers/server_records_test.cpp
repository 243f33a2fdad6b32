/*
 * Tests the server record's score rule and its disk and network byte forms, and how reading them
 * resets the ping, score and figure tags. They also cover the cap on tags, the ordering used for
 * sorting, and address matching. Finally they test the pool list, which merges records by address
 * and saves and loads the server.met file. Records are built with the server() helper. Their bytes
 * are captured through written() and compared with arrays assembled from the record fixtures (cat,
 * intTagBytes, text), then read back through streamOver.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "servers/ServerList.h"
#include "servers/ServerMeta.h"
#include "support/temp_dir.h"
#include "tests/core/record_fixtures.h"

using namespace recordtest;
using testsupport::TempDir;

namespace {

// A ping of 1 means "leave as constructed". setPing runs only for other values, because it also
// clears failures and rescores the record.
std::unique_ptr<ServerMeta> server(const char* dotted, int port, int priority = 0, int ping = 1) {
  auto s = std::make_unique<ServerMeta>();
  s->setAddress(dotted, port);
  s->setPriority(priority);
  if (ping != 1) s->setPing(ping);
  return s;
}

// From the table, the score is a priority weight plus 100000 minus the ping. The weight is
// 3,000,000 × priority, except 2,000,000 for priority 0 and 1,000,000 for priority -2. A ping of 0
// or 1 scores 0. For example, priority 0 at ping 250 gives 2,000,000 + 100,000 − 250 = 2,099,750.
TEST(ServerMeta, ScoreRule) {
  struct Case {
    int priority;
    int ping;
    int64_t score;
  };
  const Case cases[] = {
      {0, 250, 2099750},
      {2, 250, 6099750},
      {1, 250, 3099750},
      {-2, 250, 1099750},
      {-1, 250, -2900250},
      {0, 0, 0},
      {2, 1, 0},
      {-5, 1, 0},
      {INT_MAX, 2, int64_t{INT_MAX} * 3000000 + 99998},  // no overflow, whatever a file says
      {INT_MIN, 2, int64_t{INT_MIN} * 3000000 + 99998},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "priority " << c.priority << " ping " << c.ping);
    ServerMeta s;
    s.setPriority(c.priority);
    s.ping = c.ping;
    s.computeScore();
    EXPECT_EQ(s.score, c.score);
  }
}

TEST(ServerMeta, DiskFormCarriesHistoryAndReadingSyncsFields) {
  auto s = server("1.2.3.4", 4661, 2);
  s->failures = 3;
  s->addTag(MetaTag::makeTagById(TagId::Name, "Big"));
  // The layout is six address bytes, then a u32 tag count, then the tags in written order: pref
  // (0x0E), the name, then history (0x0D). The address bytes are the IP in dotted order, then port
  // 4661 = 0x1235 low byte first. The name tag is type 2, a one-byte name 0x01, then a u16 length
  // and "Big".
  const Bytes disk = cat({{1, 2, 3, 4, 0x35, 0x12},
                          {0x03, 0, 0, 0},
                          intTagBytes(0x0E, 2),
                          {0x02, 0x01, 0x00, 0x01, 0x03, 0x00, 'B', 'i', 'g'},
                          intTagBytes(0x0D, 3)});
  EXPECT_EQ(written([&](i4_file* f) { EXPECT_TRUE(s->toBytes(f)); }), disk);

  // A stored record: history 6, pref -2, stale ping and user figures.
  Bytes stored = cat({{1, 2, 3, 4, 0x35, 0x12},
                      {0x04, 0, 0, 0},
                      intTagBytes(0x0D, 6),
                      intTagBytes(0x0E, -2),
                      intTagBytes(0x0C, 99),
                      cat({{0x03, 0x05, 0x00}, text("users"), {9, 0, 0, 0}})});
  // Reading takes failures from tag 0x0D and priority from 0x0E. It resets the ping field to 1 and
  // the score to 0, and zeroes the ping and users figure tags. It also adds a files tag of 0,
  // although the stored record had none.
  ServerMeta back;
  auto stream = streamOver(stored);
  ASSERT_TRUE(back.fromDisk(&stream));
  EXPECT_EQ(back.ip, 0x04030201u);
  EXPECT_EQ(back.port, 4661);
  EXPECT_EQ(back.failures, 6);
  EXPECT_EQ(back.priority, -2);
  EXPECT_EQ(back.ping, 1);
  EXPECT_EQ(back.score, 0);
  EXPECT_EQ(back.getTagIntById(TagId::Ping), 0);
  EXPECT_EQ(back.getTagInt(kUsersTag), 0);
  ASSERT_NE(back.findTag(kFilesTag), nullptr);
  EXPECT_EQ(back.getTagInt(kFilesTag), 0);
}

// The 16 bytes before the address are all zero for a record made from an address alone. Port 4242
// = 0x1092, written as 0x92 0x10.
TEST(ServerMeta, NetworkFormAppendsTags) {
  auto s = server("10.0.0.1", 4242);
  Bytes network = written([&](i4_file* f) { EXPECT_TRUE(s->toNetwork(f)); });
  ASSERT_GE(network.size(), 22u);
  EXPECT_EQ(Bytes(network.begin(), network.begin() + 16), Bytes(16, 0));
  EXPECT_EQ(Bytes(network.begin() + 16, network.begin() + 22), Bytes({10, 0, 0, 1, 0x92, 0x10}));
  EXPECT_EQ(s->getSize(), static_cast<int>(network.size()));

  Bytes received = cat({Bytes(16, 0xAB),
                        {5, 6, 7, 8, 0x35, 0x12},
                        {0x01, 0, 0, 0},
                        {0x02, 0x01, 0x00, 0x01, 0x03, 0x00, 'N', 'e', 'w'}});
  ServerMeta record;
  record.addTag(MetaTag::makeTagById(TagId::Name, "Old"));
  auto stream = streamOver(received);
  ASSERT_TRUE(record.fromNetwork(&stream));
  EXPECT_EQ(record.ip, 0x08070605u);
  EXPECT_STREQ(record.getName(), "Old");  // the first of two name tags wins
  i4_string name;
  EXPECT_STREQ(record.displayName(name), "Old");
  // With no name tag, displayName falls back to the IP in dotted form, first byte first.
  ServerMeta unnamed;
  unnamed.ip = 0x08070605;
  EXPECT_STREQ(unnamed.displayName(name), "5.6.7.8");

  // Every strict prefix, including the empty one, must make fromNetwork return false rather than
  // throw or accept a partial record.
  for (size_t n = 0; n < received.size(); ++n) {
    SCOPED_TRACE(n);
    ServerMeta cut;
    Bytes prefix(received.begin(), received.begin() + n);
    auto s2 = streamOver(prefix);
    EXPECT_FALSE(cut.fromNetwork(&s2));
  }
}

TEST(ServerMeta, StatusAnswersAndHostileTagKinds) {
  ServerMeta s;
  s.failures = 4;
  s.setPing(0);
  EXPECT_EQ(s.failures, 4);  // a 0 ms reply is no answer
  EXPECT_EQ(s.score, 0);
  // A real answer clears failures and the history tag, stores the ping as a tag, and rescores. At
  // priority 0 that is 2,000,000 + 100,000 − 250.
  s.setPing(250);
  EXPECT_EQ(s.failures, 0);
  EXPECT_EQ(s.getTagIntById(TagId::History), 0);
  EXPECT_EQ(s.getTagIntById(TagId::Ping), 250);
  EXPECT_EQ(s.score, 2099750);

  // Figures made in this run are table tags, shown under their table names like those read back.
  s.setPriority(1);
  written([&](i4_file* f) { s.toBytes(f); });
  // The toBytes call before this loop is where the pref tag is expected to appear, alongside the
  // ping and history tags.
  for (int id : {TagId::Ping, TagId::History, TagId::Pref}) {
    SCOPED_TRACE(id);
    MetaTag* tag = s.findTagById(id);
    ASSERT_NE(tag, nullptr);
    EXPECT_EQ(tag->getSpecialId(), id);
    EXPECT_STREQ(tag->getName(), getTagDef(id)->name.load());
  }

  // Tags named like the figures but of other kinds cannot take an int: they are replaced.
  BitField bits(100);
  ServerMeta odd;
  odd.addTag(MetaTag::makeTag(MetaTagType::BoolArray, tagOneByteName(TagId::Ping), &bits));
  odd.addTag(MetaTag::makeTag(MetaTagType::Hash, kUsersTag, nullptr));
  odd.addTag(MetaTag::makeTag(MetaTagType::String, kFilesTag, "many"));
  Bytes disk = written([&](i4_file* f) { EXPECT_TRUE(odd.toBytes(f)); });
  ServerMeta back;
  auto stream = streamOver(disk);
  ASSERT_TRUE(back.fromDisk(&stream));
  for (const char* name : {tagOneByteName(TagId::Ping), kUsersTag, kFilesTag}) {
    ASSERT_NE(back.findTag(name), nullptr);
    EXPECT_EQ(back.findTag(name)->getType(), MetaTagType::Int);
  }
  back.setPing(30);
  back.setUsersFiles(5, 6);
  EXPECT_EQ(back.getTagInt(kFilesTag), 6);
}

// However a record is made (a copy, a server's tags, both read forms), it keeps 17 tags of other
// names at most and still takes the name that comes after them, keeps no tag over 256 bytes, and
// keeps one tag of a name given twice.
TEST(ServerMeta, EveryWayToMakeARecordKeepsTheTagBound) {
  // Only a test builds such records, tag by tag.
  ServerMeta many;
  // There are 30 int tags o0 to o29, then the name. Every way below keeps 17 of the 30 plus the
  // name, which makes 18.
  for (int i = 0; i < 30; ++i) {
    int32_t value = i;
    many.addTag(MetaTag::makeTag(MetaTagType::Int, ("o" + std::to_string(i)).c_str(), &value));
  }
  many.addTag(MetaTag::makeTagById(TagId::Name, "Last"));
  // Blobs of 248 and 249 bytes under one-letter names make tags of 256 and 257 bytes.
  ServerMeta odd;
  std::vector<uint8_t> blobBytes(249, 'b');
  MetaBlob fits{248, blobBytes.data()};
  MetaBlob over{249, blobBytes.data()};
  odd.addTag(MetaTag::makeTag(MetaTagType::Blob, "f", &fits));
  odd.addTag(MetaTag::makeTag(MetaTagType::Blob, "o", &over));
  // The same name "twice" is added with two values, to check that only one tag of that name
  // survives.
  for (int32_t value : {1, 2}) odd.addTag(MetaTag::makeTag(MetaTagType::Int, "twice", &value));
  odd.addTag(MetaTag::makeTagById(TagId::Name, "Last"));
  ASSERT_EQ(odd.findTag("f")->getSize(), 256);
  ASSERT_EQ(odd.findTag("o")->getSize(), 257);

  struct Case {
    const char* name;
    std::function<void(ServerMeta& record, ServerMeta& source)> make;
    int keptOfMany;
    int keptOfOdd;
  };
  // The odd source keeps f, one "twice" and the name, which is 3. The read forms add the ping,
  // users and files tags, so 18 becomes 21 and 3 becomes 6.
  const Case cases[] = {
      {"a copy", [](ServerMeta& r, ServerMeta& source) { r.copyFrom(&source); }, 18, 3},
      {"a server's tags", [](ServerMeta& r, ServerMeta& source) { r.takeServerTags(source); }, 18,
       3},
      // With the ping, users and files tags that reading sets.
      {"the disk form",
       [](ServerMeta& r, ServerMeta& source) {
         // Meta::toBytes writes only the tag section, not ServerMeta's address. The lambda
         // therefore prepends the six address bytes itself to make a whole disk record.
         Bytes disk = written([&](i4_file* f) { source.Meta::toBytes(f); });
         Bytes bytes = cat({{1, 2, 3, 4, 0x35, 0x12}, disk});
         auto stream = streamOver(bytes);
         EXPECT_TRUE(r.fromDisk(&stream));
       },
       21, 6},
      {"the network form",
       [](ServerMeta& r, ServerMeta& source) {
         Bytes network = written([&](i4_file* f) { source.toNetwork(f); });
         auto stream = streamOver(network);
         EXPECT_TRUE(r.fromNetwork(&stream));
       },
       21, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerMeta ofMany;
    c.make(ofMany, many);
    EXPECT_EQ(ofMany.getTagList()->size(), c.keptOfMany);
    EXPECT_STREQ(ofMany.getName(), "Last");
    ServerMeta ofOdd;
    c.make(ofOdd, odd);
    EXPECT_EQ(ofOdd.getTagList()->size(), c.keptOfOdd);
    EXPECT_STREQ(ofOdd.getName(), "Last");
    EXPECT_NE(ofOdd.findTag("f"), nullptr);
    EXPECT_EQ(ofOdd.findTag("o"), nullptr);
  }
}

// Same priority: fast scores 2,099,950 and slow 2,099,100, so fast comes first. Preferred scores
// 6,000,000 + 100,000 − 900 = 6,099,100 and leads despite its 900 ms ping. The comparison is
// strict (false for a record against itself), and null sorts after every record.
TEST(ServerMeta, CompareScoreSortsHighFirstAndNullLast) {
  auto fast = server("1.1.1.1", 1, 0, 50);
  auto slow = server("2.2.2.2", 1, 0, 900);
  auto preferred = server("3.3.3.3", 1, 2, 900);
  EXPECT_TRUE(ServerMeta::compareScore(fast.get(), slow.get()));
  EXPECT_FALSE(ServerMeta::compareScore(slow.get(), fast.get()));
  EXPECT_FALSE(ServerMeta::compareScore(fast.get(), fast.get()));
  EXPECT_TRUE(ServerMeta::compareScore(fast.get(), nullptr));
  EXPECT_FALSE(ServerMeta::compareScore(nullptr, fast.get()));
  EXPECT_FALSE(ServerMeta::compareScore(nullptr, nullptr));

  LL list;
  list.append(slow.get());
  list.append(fast.get());
  list.append(preferred.get());
  list.sortBy(&ServerMeta::compareScore);
  EXPECT_EQ(list.getAt(0), preferred.get());
  EXPECT_EQ(list.getAt(1), fast.get());
  EXPECT_EQ(list.getAt(2), slow.get());
  EXPECT_EQ(list.size(), 3);
}

TEST(ServerMeta, AddressesAndCopies) {
  ServerMeta s;
  // A failed parse still stores the port.
  EXPECT_FALSE(s.setAddress("not an address", 10));
  EXPECT_EQ(s.port, 10);
  EXPECT_TRUE(s.setAddress("9.8.7.6", 4661));
  // A match needs equal IP and equal port. A null record matches nothing.
  EXPECT_TRUE(s.isSameServer(server("9.8.7.6", 4661).get()));
  EXPECT_FALSE(s.isSameServer(server("9.8.7.6", 4662).get()));
  EXPECT_FALSE(s.isSameServer(nullptr));
  ServerMeta none;
  EXPECT_FALSE(none.isSameServer(&none));  // address 0 is no server

  s.setPriority(1);
  s.setPing(40);
  s.timer = 77;
  s.failures = 2;
  ExServer copy;
  // copyFrom into the pool's ExServer kind carries the address, score, timer, failures and tags,
  // including pref.
  copy.copyFrom(&s);
  EXPECT_EQ(copy.ip, s.ip);
  EXPECT_EQ(copy.score, s.score);
  EXPECT_EQ(copy.timer, 77);
  EXPECT_EQ(copy.failures, 2);
  EXPECT_EQ(copy.getTagIntById(TagId::Pref), 1);

  copy.askedHashes.append(std::make_unique<AskedHash>());  // freed with the record
}

TEST(ServerList, MergesByAddress) {
  ExServerList list;
  auto* first = new ExServer();
  first->setAddress("1.2.3.4", 4661);
  // addIfAbsent returns false when it adds the record and true when one with the same address is
  // already present. So the twin leaves the size at 1.
  EXPECT_FALSE(ServerList::addIfAbsent(&list, first));
  auto twin = server("1.2.3.4", 4661);
  EXPECT_TRUE(ServerList::addIfAbsent(&list, twin.get()));
  EXPECT_EQ(list.getList()->size(), 1);

  auto update = server("1.2.3.4", 4661, 2, 100);
  update->addTag(MetaTag::makeTagById(TagId::Name, "Renamed"));
  // A known address updates the existing record in place, taking the update's name and priority.
  // The caller's pointer is never stored.
  ServerList::addOrUpdate(&list, update.get());
  EXPECT_EQ(list.getList()->size(), 1);
  EXPECT_STREQ(first->getName(), "Renamed");
  EXPECT_EQ(first->priority, 2);

  auto other = server("5.6.7.8", 4661);
  ServerList::addOrUpdate(&list, other.get());
  ASSERT_EQ(list.getList()->size(), 2);
  // A new address is added as a copy of the ExServer kind, not as the pointer passed in.
  EXPECT_NE(list.getAt(1), other.get());
  EXPECT_NE(dynamic_cast<ExServer*>(list.getAt(1)), nullptr);  // the pool's kind, never a plain one

  // A record with address 0 and a null record are both ignored, so the size stays 2.
  ServerList::addOrUpdate(&list, server("0.0.0.0", 1).get());
  ServerList::addOrUpdate(&list, nullptr);
  EXPECT_EQ(list.getList()->size(), 2);

  list.lock();
  EXPECT_EQ(ServerList::findServer(&list, 0x08070605, 4661), list.getList()->LL::getAt(1));
  EXPECT_EQ(ServerList::findServer(&list, 0x08070605, 4662), nullptr);
  list.unlock();
  list.clear();
}

TEST(ServerList, ServerMetFileRoundTripsAndSavesSafely) {
  TempDir dir;
  const std::string path = dir.file("server.met");
  ExServerList list;
  for (const char* ip : {"1.1.1.1", "2.2.2.2"}) {
    auto* s = new ExServer();
    s->setAddress(ip, 4661);
    s->setPriority(1);
    s->failures = 2;
    list.add(s);
  }
  // The file begins with the byte 0x0E and then the u32 record count, 2.
  ASSERT_TRUE(list.save(path.c_str()));
  std::string bytes;
  ASSERT_TRUE(testsupport::readFile(path, &bytes));
  ASSERT_GE(bytes.size(), 5u);
  EXPECT_EQ(bytes.substr(0, 5), std::string("\x0E\x02\x00\x00\x00", 5));

  ExServerList back;
  ASSERT_TRUE(back.load(path.c_str()));
  // Loaded records keep their failures and priority, but the ping is reset to 1 and the score to
  // 0, as on any disk read.
  ASSERT_EQ(back.getList()->size(), 2);
  auto* s = dynamic_cast<ExServer*>(back.getAt(1));
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->failures, 2);
  EXPECT_EQ(s->priority, 1);
  EXPECT_EQ(s->ping, 1);
  EXPECT_EQ(s->score, 0);

  // A save that cannot complete leaves the old file as it was.
  std::string before;
  ASSERT_TRUE(testsupport::readFile(path, &before));
  // The new priority makes the attempted save's bytes differ from the file, so an overwrite would
  // be detected.
  static_cast<ServerMeta*>(list.getAt(0))->setPriority(2);
  {
    // The new file cannot be written whole.
    testsupport::FileSizeLimit limit(8);
    EXPECT_FALSE(list.save(path.c_str()));
  }
  std::string after;
  ASSERT_TRUE(testsupport::readFile(path, &after));
  EXPECT_EQ(before, after);

  // A damaged file keeps the records before the damage.
  ASSERT_TRUE(testsupport::writeFile(path, before.substr(0, before.size() - 3)));
  ExServerList damaged;
  EXPECT_FALSE(damaged.load(path.c_str()));
  EXPECT_EQ(damaged.getList()->size(), 1);
  damaged.clear();
  back.clear();
  list.clear();
}

}  // namespace
