// The typed list views, the owning list and the use-count handle.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "foundation/RefCounter.h"
#include "foundation/RefHandle.h"
#include "foundation/TypedList.h"

namespace {

int gLive = 0;

struct Item {
  explicit Item(int v) : value(v) { ++gLive; }
  ~Item() { --gLive; }
  int value;
};

struct Counted : RefCounter {
  Counted() { ++gLive; }
  ~Counted() override { --gLive; }
};

std::vector<int> values(ListView<Item> view) {
  std::vector<int> out;
  for (Item* item : view) out.push_back(item->value);
  return out;
}

TEST(ListView, TypedOperationsOverPlainAndLockedLists) {
  Item a(1), b(2), c(3);
  LL plain;
  LLsafe locked;
  for (ListView<Item> view : {ListView<Item>(plain), ListView<Item>(locked)}) {
    EXPECT_TRUE(view.empty());
    EXPECT_EQ(values(view), std::vector<int>{});
    view.append(&b);
    view.append(&c);
    view.prepend(&a);
    EXPECT_EQ(values(view), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(view.size(), 3);
    EXPECT_EQ(view.getAt(1), &b);
    EXPECT_EQ(view.getAt(3), nullptr);
    EXPECT_TRUE(view.contains(&c));
    EXPECT_TRUE(view.remove(&b));
    EXPECT_FALSE(view.remove(&b));
    EXPECT_FALSE(view.contains(&b));
    EXPECT_EQ(view.removeAt(0), &a);
    EXPECT_EQ(values(view), std::vector<int>{3});
  }
  EXPECT_EQ(gLive, 3);  // a view owns nothing
}

TEST(OwnedList, DeletesOnRemoveClearAndDestructionButNotOnTake) {
  auto list = std::make_unique<OwnedList<Item>>();
  list->append(std::make_unique<Item>(1));
  list->append(std::make_unique<Item>(2));
  list->prepend(std::make_unique<Item>(0));
  list->append(nullptr);  // ignored, as the list ignores null items
  EXPECT_EQ(values(list->view()), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(gLive, 3);

  Item* one = list->view().getAt(1);
  std::unique_ptr<Item> taken = list->take(one);
  ASSERT_EQ(taken.get(), one);
  EXPECT_EQ(gLive, 3);
  EXPECT_FALSE(list->contains(one));
  // A pointer the list does not hold is not adopted.
  EXPECT_EQ(list->take(one), nullptr);
  EXPECT_FALSE(list->remove(one));
  EXPECT_EQ(gLive, 3);

  EXPECT_TRUE(list->remove(list->view().getAt(0)));
  EXPECT_EQ(gLive, 2);
  list->append(std::move(taken));
  list->clear();
  EXPECT_EQ(list->size(), 0);
  EXPECT_EQ(gLive, 0);

  list->append(std::make_unique<Item>(7));
  list.reset();
  EXPECT_EQ(gLive, 0);
}

TEST(Ref, EachHandleHoldsOneUse) {
  {
    Ref<Counted> first = makeRef<Counted>();
    Counted* object = first.get();
    EXPECT_EQ(object->getRefCount(), 1);
    {
      Ref<Counted> copy = first;  // copy takes a use
      Ref<RefCounter> base = copy;
      EXPECT_EQ(object->getRefCount(), 3);
      Ref<Counted> moved = std::move(copy);  // a move does not
      EXPECT_FALSE(copy);
      EXPECT_EQ(object->getRefCount(), 3);
      Ref<Counted>& same = moved;
      moved = same;  // self-assignment keeps the use
      EXPECT_EQ(object->getRefCount(), 3);
      moved = nullptr;
      EXPECT_EQ(object->getRefCount(), 2);
    }
    EXPECT_EQ(object->getRefCount(), 1);

    // A use handed over by hand is wrapped without taking another.
    object->addRef();
    Ref<Counted> adopted = Ref<Counted>::adopt(object);
    EXPECT_EQ(object->getRefCount(), 2);
    Counted* raw = adopted.detach();
    EXPECT_EQ(object->getRefCount(), 2);
    raw->release();
    EXPECT_EQ(gLive, 1);
  }
  // The last handle gave the last use back.
  EXPECT_EQ(gLive, 0);

  Ref<Counted> empty;
  empty.reset();
  Ref<Counted> alsoEmpty(static_cast<Counted*>(nullptr));
  EXPECT_TRUE(empty == alsoEmpty);
}

}  // namespace
