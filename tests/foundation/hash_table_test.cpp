/*
 * Checks two hash tables that map a key to an entry holding a list of values. HT32 takes 32-bit
 * keys. HT128 takes 16-byte keys, and keys sharing their first four bytes land in one bucket.
 * Values added under a key are read back through the entry's LL in the order they were added. In
 * HT32, removing a key's last value removes its entry; in HT128, filtered removal leaves emptied
 * entries in place.
 */
#include <gtest/gtest.h>

#include <vector>

#include "foundation/HashTable.h"

namespace {

// Walks the entry's list with LL::next and a cursor until it returns null, collecting each value.
std::vector<void*> items(LL* list) {
  std::vector<void*> out;
  LLNode* cursor = nullptr;
  while (void* item = LL::next(list, cursor)) out.push_back(item);
  return out;
}

// Used only for their addresses, as three distinct value pointers.
int a, b, c;

TEST(HT32, EntriesFollowTheirValues) {
  HT32 table;
  table.setBucketCount(16);
  table.add(5, &a);
  table.add(5, &b);
  // A null value is not stored, so the list holds only &a and &b.
  table.add(5, nullptr);
  ASSERT_NE(table.find(5), nullptr);
  EXPECT_EQ(items(table.find(5)), (std::vector<void*>{&a, &b}));
  EXPECT_EQ(table.find(5)->key, 5u);

  EXPECT_TRUE(table.removeValue(5, &a));
  EXPECT_EQ(items(table.find(5)), (std::vector<void*>{&b}));
  // Removing the last value removes the entry itself, so find returns null and later removals by
  // value or key fail.
  EXPECT_TRUE(table.removeValue(5, &b));
  EXPECT_EQ(table.find(5), nullptr);
  EXPECT_FALSE(table.removeValue(5, &b));
  EXPECT_FALSE(table.removeKey(5));

  // 5 and 21 share a bucket of 16 and stay apart.
  table.add(21, &c);
  table.add(5, &a);
  EXPECT_EQ(items(table.find(21)), (std::vector<void*>{&c}));
  EXPECT_EQ(items(table.find(5)), (std::vector<void*>{&a}));
  EXPECT_TRUE(table.removeKey(21));
  EXPECT_EQ(table.find(21), nullptr);
  EXPECT_NE(table.find(5), nullptr);
}

TEST(HT32, WithoutBucketsNothingIsStored) {
  HT32 table;
  // setBucketCount was never called, so add stores nothing and returns null.
  EXPECT_EQ(table.add(1, &a), nullptr);
  EXPECT_EQ(table.find(1), nullptr);
}

class TaggedEntry : public HT128_InnerList {
 public:
  // The table builds entries through this factory, so they have the derived type, as the
  // dynamic_cast below shows.
  HT128_InnerList* create() override { return new TaggedEntry(); }
};

class DropAll : public HT128Filter {
 public:
  // Keeps only &c, and only when the argument is 1: removeIf with 1 leaves one value of three, and
  // with 0 leaves none.
  bool keep(void* value, int argument) override { return value == &c && argument == 1; }
};

TEST(HT128, KeysAreWholeHashes) {
  HT128 table(new TaggedEntry());
  table.setBucketCount(7);
  uint8_t k1[16] = {1, 2, 3, 4, 9};
  uint8_t k2[16] = {1, 2, 3, 4, 8};  // same first four bytes: same bucket
  HT128_InnerList* e1 = table.add(k1, &a);
  table.add(k2, &b);
  table.add(k2, &c);
  EXPECT_NE(dynamic_cast<TaggedEntry*>(e1), nullptr);
  EXPECT_EQ(items(table.find(k1)), (std::vector<void*>{&a}));
  EXPECT_EQ(items(table.find(k2)), (std::vector<void*>{&b, &c}));
  EXPECT_EQ(table.countAll(), 3);

  DropAll filter;
  table.removeIf(filter, 1);
  EXPECT_EQ(table.countAll(), 1);
  table.removeIf(filter, 0);
  EXPECT_EQ(table.countAll(), 0);
  // Emptied entries stay in place.
  EXPECT_NE(table.find(k1), nullptr);
  EXPECT_TRUE(table.removeKey(k1));
  EXPECT_EQ(table.find(k1), nullptr);
}

}  // namespace
