#pragma once
// The untyped singly linked list every collection of the client is built on, its locked variant
// and its iterator. A list never owns its items: removing or clearing frees only the list's cells.
//
// The chain is circular through an embedded end marker whose item is always null; every walk stops
// at the first null item, so a null item is never stored (operations that add one ignore it).
#include <cstdint>

#include "v4oru/threads/threads.h"

struct LLNode {
  void* item;
  LLNode* next;
};

// Comparator of LL::sort. comesBefore must be strict (false for equal items) and order a null
// item last: (null, x) false, (x, null) true for non-null x, (null, null) false. The sort asks it
// about the end marker's null item.
class LLSortFuntor {
 public:
  virtual ~LLSortFuntor() = default;
  virtual bool comesBefore(void* a, void* b) = 0;
};

class LL {
 public:
  using CompareFunction = bool (*)(void* a, void* b);

  LL();
  virtual ~LL();
  LL(const LL&) = delete;
  LL& operator=(const LL&) = delete;

  // The new cell, or null for a null item.
  virtual LLNode* append(void* item);
  virtual void prepend(void* item);
  // False when the item (by pointer) is already in the list, or is null.
  virtual bool addUnique(void* item);
  // Replaces the item at index; appends when there is no cell at index (also for index < 0).
  virtual void set(int index, void* item);
  // Inserts so the item lands at index; appends when index is past the end or negative.
  virtual LLNode* insertAt(int index, void* item);
  // Unlinks the first cell holding that pointer.
  virtual bool remove(void* item);
  // The item that was at index, or null when index is out of range.
  virtual void* removeAt(int index);
  virtual void clear();
  // Counted by walking: linear.
  virtual int size() const;
  // The index is 16 bits wide: a caller's int is taken modulo 65,536, so only the first 65,536
  // items are reachable. Range-check numbers that come from a user or a peer before calling.
  virtual void* getAt(uint16_t index) const;
  // Unlinks the cell after cell (null = the first cell). Returns cell (null given: the end
  // marker), or null when nothing follows cell.
  virtual LLNode* removeAfter(LLNode* cell);
  virtual bool contains(void* item) const;
  // Appends the other list's items in order through append(); null does nothing.
  virtual void appendAll(LL* other);
  // Removes the other list's items through remove(); null does nothing.
  virtual void removeAll(LL* other);
  // In-place insertion sort, allocates nothing, not stable: equal items end in reverse order of
  // arrival, except that an item equal to the first one stays after it.
  virtual void sort(LLSortFuntor& comparator);
  virtual void sortBy(CompareFunction comparator);
  // Random order from the C library generator (one number per item).
  virtual void shuffle();

  // A new cell after cell (null = at the head).
  LLNode* insertAfter(LLNode* cell, void* item);
  // size() without the virtual call: for callers that hold an LLsafe's lock.
  int count() const;
  // The walking primitive: start with a null cursor; each call moves it one cell on and returns
  // that cell's item, null once the end marker is reached. A call after the end starts again.
  static void* next(const LL* list, LLNode*& cursor);

  // The cell of the first item, or null for an empty list (for the iterator).
  LLNode* firstCell() const { return end_.next == &end_ ? nullptr : end_.next; }
  // The cell of the last item, or null for an empty list.
  LLNode* lastCell() const { return tail_ == &end_ ? nullptr : tail_; }

 private:
  template <class Less>
  void sortCells(Less&& comesBefore);
  // Resolves the "null means the end marker" convention of cell arguments.
  LLNode* cellOrEnd(LLNode* cell) { return cell ? cell : &end_; }

  LLNode end_;
  LLNode* tail_;
  // The last cell unlinked, kept for the next insertion: a queue that takes one item and gives one
  // back for every packet costs no allocation.
  LLNode* spare_ = nullptr;
};

// An LL guarded by one non-recursive mutex. The overridden operations take the lock; a caller
// that needs several steps as one takes lock(), uses only the base LL operations (LL::count,
// LL::append, LL::next, ...) and calls unlock(). addUnique, insertAt, removeAfter, contains, sort
// and shuffle take no lock of their own.
class LLsafe : public LL {
 public:
  LLsafe() = default;
  ~LLsafe() override = default;

  void lock() const { mutex_.lock(); }
  void unlock() const { mutex_.unlock(); }

  LLNode* append(void* item) override;
  void prepend(void* item) override;
  void set(int index, void* item) override;
  bool remove(void* item) override;
  void* removeAt(int index) override;
  void clear() override;
  int size() const override;
  void* getAt(uint16_t index) const override;
  void appendAll(LL* other) override;
  void removeAll(LL* other) override;
  void sortBy(CompareFunction comparator) override;

  // The first item under the lock, null when empty.
  void* first() const;
  // Unlinks the first item, under the lock; returns the item first after it (null when none).
  void* dropFirst();

 private:
  mutable i4_mutex mutex_;
};

// Walks a list and can remove or insert around the item it returned last. Changes made to the
// list other than through the iterator make its position stale.
class LLIterator {
 public:
  explicit LLIterator(LL* list);

  void reset();
  bool hasMore() const { return current_ != nullptr; }
  // The current item (null when the walk is over), then one step on.
  void* next();
  void skip(int n);
  // Removes the item next() returned last. A second call before the following next() does
  // nothing.
  void removeLast();
  // Inserts before the item returned last; the new item then counts as the one returned last.
  void insertBeforeLast(void* item);
  // Inserts right after the item returned last; this walk does not visit it.
  void insertAfterLast(void* item);

 private:
  // Cells: null stands for the position before the first cell.
  LLNode* cursor_ = nullptr;  // cell of the current item
  LLNode* last_ = nullptr;    // cell of the item returned last
  LLNode* prev_ = nullptr;    // cell before last_
  LLNode* before_ = nullptr;  // cell before cursor_
  void* current_ = nullptr;
  // True between a next() that returned an item and the following removeLast().
  bool canRemove_ = false;
  LL* list_;
};
