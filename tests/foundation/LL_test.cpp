/*
 * Tests the untyped singly linked list LL, which holds void* items and keeps a tail cell, along
 * with its iterator and the LLsafe variant that locks. Items are Item values on the stack or in
 * vectors, and the list stores only their addresses, so every check compares by pointer. The
 * helpers items() and labels() read a list back through LL::next with a cursor. expectTail() is
 * run after almost every change: it appends a probe and confirms that the probe lands last, which
 * catches a tail left on a removed or stale cell. Most tests are tables of cases with
 * SCOPED_TRACE, each case built on a fresh list.
 */
#include "foundation/LL.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// Items carry a sort key and a label so that the order of equal keys is visible.
struct Item {
  int key;
  const char* label;
};

// Treats null as greater than every item: keyBefore(nullptr, &a) is false and keyBefore(&a,
// nullptr) is true. A null end marker therefore always sorts last.
bool keyBefore(void* a, void* b) {
  if (!a) return false;
  if (!b) return true;
  return static_cast<Item*>(a)->key < static_cast<Item*>(b)->key;
}

// Records every pair it is asked about, null included, so a test can check exactly which
// comparisons the sort made.
class KeyOrder : public LLSortFuntor {
 public:
  bool comesBefore(void* a, void* b) override {
    calls.emplace_back(a, b);
    return keyBefore(a, b);
  }
  std::vector<std::pair<void*, void*>> calls;
};

// The cursor starts null and the walk stops at the first null LL::next returns, so the stored
// items must be non-null.
std::vector<void*> items(const LL& list) {
  std::vector<void*> out;
  LLNode* cursor = nullptr;
  while (void* item = LL::next(&list, cursor)) out.push_back(item);
  return out;
}

// Joins the labels with single spaces; an empty list gives "".
std::string labels(const LL& list) {
  std::string out;
  for (void* item : items(list)) {
    if (!out.empty()) out += ' ';
    out += static_cast<Item*>(item)->label;
  }
  return out;
}

// Stores addresses into the vector, so the vector must outlive the list and must not grow while
// the list holds them.
void fill(LL& list, std::vector<Item>& store) {
  for (Item& item : store) list.append(&item);
}

// The tail is right when it is the last item's cell, so an append lands after it.
void expectTail(LL& list) {
  // The probe is removed again at the end, so the caller's list is left as it was.
  std::vector<void*> before = items(list);
  Item probe{99, "probe"};
  list.append(&probe);
  std::vector<void*> after = items(list);
  ASSERT_EQ(after.size(), before.size() + 1);
  EXPECT_TRUE(std::equal(before.begin(), before.end(), after.begin()));
  EXPECT_EQ(after.back(), &probe);
  EXPECT_EQ(list.lastCell()->item, &probe);
  list.remove(&probe);
}

TEST(LLSort, OrdersAsTheInsertionSortDoes) {
  struct Case {
    const char* name;
    std::vector<Item> input;
    const char* expected;
  };
  // The expected strings pin down how equal keys end up, and that order is not stable. For
  // example, 2a then 2b after a 1 come out as "1 2b 2a", while an item equal to the first stays
  // after it.
  const Case cases[] = {
      {"empty", {}, ""},
      {"one item", {{1, "a"}}, "a"},
      {"equal keys after a smaller one reverse", {{1, "1"}, {2, "2a"}, {2, "2b"}}, "1 2b 2a"},
      {"equal to the first stays after it", {{1, "1a"}, {1, "1b"}}, "1a 1b"},
      {"three equal keys", {{2, "2a"}, {2, "2b"}, {2, "2c"}}, "2a 2c 2b"},
      {"new head then equal", {{2, "2a"}, {1, "1"}, {2, "2b"}}, "1 2b 2a"},
      {"reversed", {{5, "5"}, {4, "4"}, {3, "3"}, {2, "2"}, {1, "1"}}, "1 2 3 4 5"},
      {"mixed", {{3, "3"}, {1, "1a"}, {2, "2"}, {1, "1b"}, {3, "3b"}}, "1a 1b 2 3b 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The functor and the plain function must give identical orders and sizes.
    for (bool byFunction : {false, true}) {
      SCOPED_TRACE(byFunction ? "sortBy" : "sort");
      // A fresh copy for each run, because the list holds addresses into this vector.
      std::vector<Item> store = c.input;
      LL list;
      fill(list, store);
      if (byFunction) {
        list.sortBy(keyBefore);
      } else {
        KeyOrder order;
        list.sort(order);
      }
      EXPECT_EQ(labels(list), c.expected);
      EXPECT_EQ(list.size(), static_cast<int>(store.size()));
      expectTail(list);
    }
  }
}

TEST(LLSort, AsksTheComparatorAboutTheNullEndMarker) {
  Item a{1, "a"};
  LL list;
  list.append(&a);
  KeyOrder order;
  list.sort(order);
  // Even a one-item sort asks the comparator about the null end marker, first against the item and
  // then against itself.
  std::vector<std::pair<void*, void*>> expected = {{nullptr, &a}, {nullptr, nullptr}};
  EXPECT_EQ(order.calls, expected);
  EXPECT_EQ(items(list), std::vector<void*>{&a});

  LL empty;
  KeyOrder none;
  empty.sort(none);
  EXPECT_TRUE(none.calls.empty());
  EXPECT_EQ(empty.size(), 0);
}

// These comparators are not strict weak orders, so only membership, count and tail are checked,
// never the order.
TEST(LLSort, FaultyComparatorsCannotBreakTheList) {
  std::vector<Item> store = {{3, "3"}, {1, "1"}, {2, "2"}};
  struct Case {
    const char* name;
    LL::CompareFunction compare;
  };
  const Case cases[] = {
      // Orders null first: would move the end marker into the chain.
      {"null first", [](void* a, void* b) { return !a || (b && keyBefore(a, b)); }},
      // Not strict: true for equal items, including an item compared with itself.
      {"non-strict", [](void* a, void* b) { return !a ? false : !b || keyBefore(a, b) || a == b; }},
      {"always true", [](void*, void*) { return true; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LL list;
    fill(list, store);
    list.sortBy(c.compare);
    std::vector<void*> after = items(list);
    ASSERT_EQ(after.size(), 3u);
    for (Item& item : store) EXPECT_TRUE(list.contains(&item));
    expectTail(list);
  }
}

// Every operation on an empty list returns null or false. Null items are refused by each add path,
// so the size stays 0.
TEST(LL, EmptyListAndNullItems) {
  LL list;
  Item a{1, "a"};
  EXPECT_EQ(list.size(), 0);
  EXPECT_EQ(list.getAt(0), nullptr);
  EXPECT_EQ(list.removeAt(0), nullptr);
  EXPECT_EQ(list.removeAfter(nullptr), nullptr);
  EXPECT_FALSE(list.remove(&a));
  EXPECT_EQ(list.firstCell(), nullptr);
  EXPECT_EQ(list.lastCell(), nullptr);
  list.shuffle();
  EXPECT_EQ(list.size(), 0);

  EXPECT_EQ(list.append(nullptr), nullptr);
  list.prepend(nullptr);
  list.set(0, nullptr);
  EXPECT_EQ(list.insertAt(0, nullptr), nullptr);
  EXPECT_FALSE(list.addUnique(nullptr));
  EXPECT_EQ(list.size(), 0);

  LLNode* cursor = nullptr;
  EXPECT_EQ(LL::next(&list, cursor), nullptr);
}

TEST(LL, IndexOperations) {
  std::vector<Item> store = {{0, "a"}, {0, "b"}, {0, "c"}};
  Item x{0, "x"};
  struct Case {
    const char* name;
    int size;  // items of store in the list before the operation
    bool insert;
    int index;
    const char* expected;
  };
  // Out-of-range indexes append instead of failing: set at size or below zero, and insertAt past
  // the end or below zero. insertAt returns the new cell.
  const Case cases[] = {
      {"set replaces", 3, false, 1, "a x c"},
      {"set at size appends", 2, false, 2, "a b x"},
      {"set negative appends", 2, false, -1, "a b x"},
      {"insert at 0 of an empty list", 0, true, 0, "x"},
      {"insert at 0", 2, true, 0, "x a b"},
      {"insert in the middle", 3, true, 2, "a b x c"},
      {"insert at 1 of one item appends", 1, true, 1, "a x"},
      {"insert past the end appends", 2, true, 7, "a b x"},
      {"insert negative appends", 2, true, -3, "a b x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LL list;
    // Only the first c.size items of store go into the list.
    for (int i = 0; i < c.size; ++i) list.append(&store[i]);
    if (c.insert) {
      EXPECT_EQ(list.insertAt(c.index, &x)->item, &x);
    } else {
      list.set(c.index, &x);
    }
    EXPECT_EQ(labels(list), c.expected);
    expectTail(list);
  }
}

TEST(LL, TailFollowsRemovals) {
  std::vector<Item> store = {{0, "a"}, {0, "b"}, {0, "c"}};
  struct Case {
    const char* name;
    void (*removeOne)(LL&, std::vector<Item>&);
    const char* expected;
  };
  const Case cases[] = {
      {"remove last item", [](LL& l, std::vector<Item>& s) { EXPECT_TRUE(l.remove(&s[2])); },
       "a b"},
      {"remove first item", [](LL& l, std::vector<Item>& s) { EXPECT_TRUE(l.remove(&s[0])); },
       "b c"},
      {"removeAt last", [](LL& l, std::vector<Item>& s) { EXPECT_EQ(l.removeAt(2), &s[2]); },
       "a b"},
      {"removeAt out of range",
       [](LL& l, std::vector<Item>&) { EXPECT_EQ(l.removeAt(3), nullptr); }, "a b c"},
      {"removeAt negative", [](LL& l, std::vector<Item>&) { EXPECT_EQ(l.removeAt(-1), nullptr); },
       "a b c"},
      {"removeAfter the tail's predecessor",
       [](LL& l, std::vector<Item>&) {
         // Removing after the second cell takes the last item, so the tail has to move back onto
         // the second cell.
         LLNode* second = l.firstCell()->next;
         EXPECT_EQ(l.removeAfter(second), second);
       },
       "a b"},
      {"removeAfter the tail removes nothing",
       [](LL& l, std::vector<Item>&) { EXPECT_EQ(l.removeAfter(l.lastCell()), nullptr); }, "a b c"},
      {"removeAfter null removes the first",
       [](LL& l, std::vector<Item>&) { EXPECT_NE(l.removeAfter(nullptr), nullptr); }, "b c"},
      {"removeAll of another list",
       [](LL& l, std::vector<Item>& s) {
         LL other;
         other.append(&s[2]);
         other.append(&s[1]);
         // Each item of other is removed wherever it sits, whatever order other keeps them in.
         l.removeAll(&other);
       },
       "a"},
      {"removeAll of itself", [](LL& l, std::vector<Item>&) { l.removeAll(&l); }, ""},
      {"clear", [](LL& l, std::vector<Item>&) { l.clear(); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LL list;
    fill(list, store);
    c.removeOne(list, store);
    EXPECT_EQ(labels(list), c.expected);
    expectTail(list);
    // The cell a removal let go may be the one the next item gets.
    list.append(&store[0]);
    list.prepend(&store[1]);
    EXPECT_EQ(labels(list), std::string("b ") + c.expected + (*c.expected ? " a" : "a"));
    expectTail(list);
  }
}

TEST(LL, ComparesByPointerAndKeepsDuplicates) {
  Item a{1, "a"}, b{1, "b"};
  LL list;
  EXPECT_TRUE(list.addUnique(&a));
  EXPECT_FALSE(list.addUnique(&a));
  EXPECT_TRUE(list.addUnique(&b));  // equal content, other pointer
  list.append(&a);                  // append does not check
  EXPECT_EQ(labels(list), "a b a");
  // Equal pointers are duplicates here; remove takes only the first match.
  EXPECT_TRUE(list.remove(&a));  // the first one only
  EXPECT_EQ(labels(list), "b a");
  EXPECT_TRUE(list.contains(&a));
}

TEST(LL, AppendAllOfItselfCopiesOnce) {
  std::vector<Item> store = {{0, "a"}, {0, "b"}};
  LL list;
  fill(list, store);
  // Appending a list to itself copies the two items once and does not keep walking the cells it
  // adds; a null source is ignored.
  list.appendAll(&list);
  EXPECT_EQ(labels(list), "a b a b");
  list.appendAll(nullptr);
  list.removeAll(nullptr);
  EXPECT_EQ(list.size(), 4);
}

TEST(LL, SixteenBitIndexWraps) {
  // getAt takes a 16-bit index: callers range-check numbers from users and peers first.
  std::vector<Item> store = {{0, "a"}, {0, "b"}};
  LL list;
  fill(list, store);
  // 65537 truncated to 16 bits is 1, giving b. 65535 stays out of range for two items and gives
  // null.
  int wrapped = 65536 + 1;
  EXPECT_EQ(list.getAt(wrapped), &store[1]);
  EXPECT_EQ(list.getAt(65535), nullptr);
}

TEST(LL, NextWalksAndStartsOverAfterTheEnd) {
  std::vector<Item> store = {{0, "a"}, {0, "b"}};
  LL list;
  fill(list, store);
  LLNode* cursor = nullptr;
  EXPECT_EQ(LL::next(&list, cursor), &store[0]);
  EXPECT_EQ(LL::next(&list, cursor), &store[1]);
  EXPECT_EQ(LL::next(&list, cursor), nullptr);
  // After the null that marks the end, the cursor is reset, so the next call starts from the head
  // again.
  EXPECT_EQ(LL::next(&list, cursor), &store[0]);
}

TEST(LL, ShuffleKeepsEveryItem) {
  // All 50 items share the same content, so only their addresses tell them apart. Sorting the
  // addresses restores the vector's order because its elements are contiguous.
  std::vector<Item> store(50, Item{0, "x"});
  LL list;
  fill(list, store);
  list.shuffle();
  std::vector<void*> after = items(list);
  std::vector<void*> before;
  for (Item& item : store) before.push_back(&item);
  EXPECT_NE(after, before);  // 1 in 50! of failing by chance
  std::sort(after.begin(), after.end());
  EXPECT_EQ(after, before);
  expectTail(list);
}

TEST(LLIterator, WalksAndRemoves) {
  std::vector<Item> store = {{0, "a"}, {0, "b"}, {0, "c"}};
  LL list;
  fill(list, store);
  LLIterator it(&list);
  EXPECT_EQ(it.next(), &store[0]);
  // Removes a, the item next() just returned.
  it.removeLast();
  it.removeLast();  // no-op: must not remove b, whose cell the cursor holds
  EXPECT_EQ(labels(list), "b c");
  EXPECT_TRUE(it.hasMore());
  EXPECT_EQ(it.next(), &store[1]);
  EXPECT_TRUE(it.hasMore());
  EXPECT_EQ(it.next(), &store[2]);
  EXPECT_FALSE(it.hasMore());
  // Removing the final item c must move the tail back to b, which expectTail then checks.
  it.removeLast();
  EXPECT_EQ(labels(list), "b");
  expectTail(list);
  EXPECT_EQ(it.next(), nullptr);

  // Drains the list: each item is removed right after it is visited.
  it.reset();
  while (it.hasMore()) {
    it.next();
    it.removeLast();
  }
  EXPECT_EQ(list.size(), 0);
  expectTail(list);

  LL empty;
  LLIterator none(&empty);
  EXPECT_FALSE(none.hasMore());
  // On an empty list removeLast does nothing and next() gives null.
  none.removeLast();
  EXPECT_EQ(none.next(), nullptr);
}

TEST(LLIterator, InsertsAroundTheLastItem) {
  std::vector<Item> store = {{0, "a"}, {0, "b"}, {0, "c"}};
  Item x{0, "x"}, y{0, "y"}, z{0, "z"};
  LL list;
  fill(list, store);
  LLIterator it(&list);
  EXPECT_EQ(it.next(), &store[0]);
  it.insertAfterLast(&x);  // not visited by this walk
  EXPECT_EQ(it.next(), &store[1]);
  it.removeLast();  // removes b, not x
  EXPECT_EQ(labels(list), "a x c");
  it.insertBeforeLast(&y);  // lands where b was
  EXPECT_EQ(labels(list), "a x y c");
  it.removeLast();  // the inserted item counts as the last one
  EXPECT_EQ(labels(list), "a x c");
  EXPECT_EQ(it.next(), &store[2]);
  it.insertAfterLast(&z);
  EXPECT_FALSE(it.hasMore());
  EXPECT_EQ(labels(list), "a x c z");
  expectTail(list);

  it.reset();
  // Skipping past the end leaves nothing to visit. From the head, skip(2) passes a and x in "a x c
  // z", so next() gives c.
  it.skip(10);
  EXPECT_FALSE(it.hasMore());
  it.reset();
  it.skip(2);
  EXPECT_EQ(it.next(), &store[2]);
}

TEST(LLsafe, LockedOperationsFromSeveralThreads) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 2000;
  std::vector<std::vector<Item>> stores(kThreads, std::vector<Item>(kPerThread, Item{0, "x"}));
  LLsafe list;
  std::atomic<int> removedByWalk{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread appends 2000 items, removes its first 1000 through the locking calls, and
    // touches the locked readers. It then removes its own last item inside one held lock, so in
    // the end 4 × 999 = 3996 items remain.
    threads.emplace_back([&, t] {
      for (Item& item : stores[t]) list.append(&item);
      for (int i = 0; i < kPerThread / 2; ++i) EXPECT_TRUE(list.remove(&stores[t][i]));
      list.size();
      list.getAt(3);
      list.first();
      // A several-step walk under the caller's lock with the unlocked base operations.
      list.lock();
      LLNode* cursor = nullptr;
      // Trails the cursor by one cell, so removeAfter(before) removes the current item; a null
      // before removes the head.
      LLNode* before = nullptr;
      while (void* item = LL::next(&list, cursor)) {
        if (item == &stores[t][kPerThread - 1]) {
          // Qualified as the base-class call so that it takes no lock of its own, since the walk
          // already holds one.
          list.LL::removeAfter(before);
          removedByWalk++;
          break;
        }
        before = cursor;
      }
      list.unlock();
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(removedByWalk.load(), kThreads);
  EXPECT_EQ(list.size(), kThreads * (kPerThread / 2 - 1));
  expectTail(list);
}

// addUnique takes no lock of its own: it runs under the caller's, which holds the list's lock,
// as the other unlocked operations do (a locking append inside it would wait for ever).
TEST(LLsafe, AddUniqueRunsUnderTheCallersLock) {
  auto* list = new LLsafe;  // left to leak if the call never returns
  static Item a{0, "a"};
  std::atomic<bool> done{false};
  std::thread([list, &done] {
    list->lock();
    EXPECT_TRUE(list->addUnique(&a));
    EXPECT_FALSE(list->addUnique(&a));
    list->unlock();
    done.store(true);
  }).detach();
  // Polls for about two seconds before concluding that addUnique blocked.
  for (int i = 0; i < 200 && !done.load(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(done.load()) << "addUnique waited for the lock its caller holds";
  EXPECT_EQ(labels(*list), "a");
  delete list;
}

TEST(LLsafe, SetAppendAndFirst) {
  std::vector<Item> store = {{0, "a"}, {0, "b"}, {0, "c"}};
  LLsafe list;
  EXPECT_EQ(list.first(), nullptr);
  // On the empty list this appends a; set(0) then replaces a with b, so the list reads "b c" after
  // the append.
  list.set(5, &store[0]);  // past the end: appended through the locked append
  list.set(0, &store[1]);
  list.append(&store[2]);
  EXPECT_EQ(labels(list), "b c");
  EXPECT_EQ(list.first(), &store[1]);
  LL other;
  other.append(&store[0]);
  list.appendAll(&other);
  // Appending the list to itself doubles it once: "b c a" becomes "b c a b c a".
  list.appendAll(&list);
  EXPECT_EQ(labels(list), "b c a b c a");
  // Unlike the case in the unlocked table, only the first a goes, leaving "b c b c a".
  list.removeAll(&other);
  EXPECT_EQ(labels(list), "b c b c a");
  list.removeAll(&list);
  EXPECT_EQ(list.size(), 0);
  expectTail(list);

  list.append(&store[0]);
  list.append(&store[1]);
  // The expectations show that dropFirst removes the head (a) and returns the item after it (b).
  // Dropping b then returns null, because nothing follows it.
  EXPECT_EQ(list.dropFirst(), &store[1]);
  EXPECT_EQ(list.dropFirst(), nullptr);
  EXPECT_EQ(list.dropFirst(), nullptr);  // on an empty list: nothing
  EXPECT_EQ(list.size(), 0);
  expectTail(list);
}

}  // namespace
