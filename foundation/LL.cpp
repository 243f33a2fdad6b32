/*
 * Implements a singly linked list of non-null untyped items around an end cell whose item is null
 * and whose next is the first cell. An empty list is the end cell pointing at itself, and walks
 * stop at the first null item. tail_ marks the last cell so append needs no walk, and one freed
 * cell waits in spare_ for reuse. LLsafe repeats the operations under its mutex. LLIterator
 * remembers the cells around the last item it returned so it can remove or insert there.
 */
#include "foundation/LL.h"

#include <cstdlib>
#include <utility>

LL::LL() : end_{nullptr, &end_}, tail_(&end_) {}

LL::~LL() {
  LL::clear();
  delete spare_;
}

LLNode* LL::insertAfter(LLNode* cell, void* item) {
  // Null items are refused, since a null item marks the end of every walk.
  if (!item) return nullptr;
  LLNode* at = cellOrEnd(cell);
  // The cell freed by the last removal is reused before a new one is allocated.
  LLNode* fresh = spare_ ? std::exchange(spare_, nullptr) : new LLNode;
  *fresh = LLNode{item, at->next};
  at->next = fresh;
  if (at == tail_) tail_ = fresh;
  return fresh;
}

LLNode* LL::append(void* item) {
  return insertAfter(tail_, item);
}

void LL::prepend(void* item) {
  insertAfter(nullptr, item);
}

bool LL::addUnique(void* item) {
  if (!item || contains(item)) return false;
  // The list's own append: a locked list's would take the lock its caller already holds.
  LL::append(item);
  return true;
}

void LL::set(int index, void* item) {
  if (!item) return;
  // An index that is negative or past the last item appends instead.
  if (index >= 0) {
    int i = 0;
    for (LLNode* c = end_.next; c != &end_; c = c->next, ++i) {
      if (i == index) {
        c->item = item;
        return;
      }
    }
  }
  append(item);
}

LLNode* LL::insertAt(int index, void* item) {
  if (!item) return nullptr;
  if (index == 0) return insertAfter(nullptr, item);
  if (index > 0) {
    int i = 0;
    for (LLNode* c = end_.next; c != &end_; c = c->next, ++i) {
      if (i == index - 1) return insertAfter(c, item);
    }
  }
  return append(item);
}

bool LL::remove(void* item) {
  if (!item) return false;
  for (LLNode* before = &end_; before->next != &end_; before = before->next) {
    if (before->next->item == item) {
      LL::removeAfter(before == &end_ ? nullptr : before);
      return true;
    }
  }
  return false;
}

void* LL::removeAt(int index) {
  if (index < 0) return nullptr;
  int i = 0;
  for (LLNode* before = &end_; before->next != &end_; before = before->next, ++i) {
    if (i == index) {
      void* item = before->next->item;
      LL::removeAfter(before == &end_ ? nullptr : before);
      return item;
    }
  }
  return nullptr;
}

LLNode* LL::removeAfter(LLNode* cell) {
  LLNode* at = cellOrEnd(cell);
  LLNode* gone = at->next;
  if (gone == &end_) return nullptr;
  at->next = gone->next;
  // Removing the last cell moves the tail back to the cell before it.
  if (gone == tail_) tail_ = at;
  // Only one freed cell is kept; a second is deleted.
  if (spare_) {
    delete gone;
  } else {
    spare_ = gone;
  }
  // Returns the cell before the removed one, which is the end cell for the first, so the result is
  // non-null whenever a cell was removed.
  return at;
}

void LL::clear() {
  LLNode* c = end_.next;
  while (c != &end_) {
    LLNode* following = c->next;
    delete c;
    c = following;
  }
  end_.next = &end_;
  tail_ = &end_;
}

int LL::size() const {
  int n = 0;
  for (const LLNode* c = end_.next; c->item; c = c->next) ++n;
  return n;
}

int LL::count() const {
  return LL::size();
}

void* LL::getAt(uint16_t index) const {
  int i = 0;
  for (const LLNode* c = end_.next; c->item; c = c->next, ++i) {
    if (i == index) return c->item;
  }
  return nullptr;
}

bool LL::contains(void* item) const {
  if (!item) return false;
  for (const LLNode* c = end_.next; c->item; c = c->next) {
    if (c->item == item) return true;
  }
  return false;
}

void LL::appendAll(LL* other) {
  if (!other) return;
  // Counted first so that appending a list to itself copies it once instead of chasing its tail.
  int n = other->count();
  for (LLNode* c = other->end_.next; n > 0; c = c->next, --n) append(c->item);
}

void LL::removeAll(LL* other) {
  if (!other) return;
  if (other == this) {
    // Walking the list while removing its own cells would step on freed cells.
    clear();
    return;
  }
  for (LLNode* c = other->end_.next; c->item; c = c->next) remove(c->item);
}

void* LL::next(const LL* list, LLNode*& cursor) {
  cursor = cursor ? cursor->next : list->end_.next;
  return cursor->item;
}

template <class Less>
void LL::sortCells(Less&& comesBefore) {
  // An insertion sort: cells from runFirst to runLast are in order. Each next cell x either goes
  // to the front, is inserted before the first cell that does not come before it, or extends the
  // run. Sorting 3, 1, 2 ascending moves 1 to the front, then inserts 2 before 3.
  LLNode* const end = &end_;
  LLNode* runFirst = end_.next;
  LLNode* runLast = runFirst;
  while (runLast != end) {
    LLNode* x = runLast->next;
    // The end marker is compared too (a correct comparator puts its null last), but it is never
    // moved, whatever the comparator answers, so a faulty comparator cannot break the chain.
    if (comesBefore(x->item, runFirst->item)) {
      if (x == end) break;
      runLast->next = x->next;
      x->next = runFirst;
      runFirst = x;
      continue;
    }
    LLNode* before = runFirst;
    LLNode* y = runFirst->next;
    // The scan ends at x at the latest, whatever a non-strict comparator says about x itself.
    for (;;) {
      bool yFirst = comesBefore(y->item, x->item);
      if (y == x || !yFirst) break;
      before = y;
      y = y->next;
    }
    if (y == x) {
      runLast = x;
      continue;
    }
    if (x == end) break;
    runLast->next = x->next;
    before->next = x;
    x->next = y;
  }
  end_.next = runFirst;
  tail_ = end;
  // The tail is found again by a walk, since cells were moved.
  for (LLNode* c = runFirst; c != end; c = c->next) tail_ = c;
}

void LL::sort(LLSortFuntor& comparator) {
  sortCells([&](void* a, void* b) { return comparator.comesBefore(a, b); });
}

void LL::sortBy(CompareFunction comparator) {
  if (!comparator) return;
  sortCells(comparator);
}

void LL::shuffle() {
  LL pool;
  pool.appendAll(this);
  clear();
  // Each step takes a random remaining item out of the copy, so every item is appended once.
  for (int n = pool.count(); n > 0; --n) append(pool.removeAt(std::rand() % n));
}

// LLsafe

LLNode* LLsafe::append(void* item) {
  ScopedLock hold(&mutex_);
  return LL::append(item);
}

void LLsafe::prepend(void* item) {
  ScopedLock hold(&mutex_);
  LL::prepend(item);
}

void LLsafe::set(int index, void* item) {
  if (!item) return;
  {
    ScopedLock hold(&mutex_);
    // Only an existing index is set under the lock; otherwise the block ends first and append
    // takes the lock on its own.
    if (index >= 0 && index < LL::count()) {
      LL::set(index, item);
      return;
    }
  }
  append(item);
}

bool LLsafe::remove(void* item) {
  ScopedLock hold(&mutex_);
  return LL::remove(item);
}

void* LLsafe::removeAt(int index) {
  ScopedLock hold(&mutex_);
  return LL::removeAt(index);
}

void LLsafe::clear() {
  ScopedLock hold(&mutex_);
  LL::clear();
}

int LLsafe::size() const {
  ScopedLock hold(&mutex_);
  return LL::size();
}

void* LLsafe::getAt(uint16_t index) const {
  ScopedLock hold(&mutex_);
  return LL::getAt(index);
}

void LLsafe::appendAll(LL* other) {
  if (!other) return;
  ScopedLock hold(&mutex_);
  int n = other->count();
  LLNode* cursor = nullptr;
  // Only this list's mutex is held while the other list is read.
  for (; n > 0; --n) LL::append(LL::next(other, cursor));
}

void LLsafe::removeAll(LL* other) {
  if (!other) return;
  ScopedLock hold(&mutex_);
  if (other == this) {
    LL::clear();
    return;
  }
  LLNode* cursor = nullptr;
  while (void* item = LL::next(other, cursor)) LL::remove(item);
}

void LLsafe::sortBy(CompareFunction comparator) {
  ScopedLock hold(&mutex_);
  LL::sortBy(comparator);
}

void* LLsafe::first() const {
  ScopedLock hold(&mutex_);
  LLNode* cell = firstCell();
  return cell ? cell->item : nullptr;
}

void* LLsafe::dropFirst() {
  ScopedLock hold(&mutex_);
  // Removes the first cell, if any, and returns the item that is first afterwards, or null when
  // the list is then empty.
  LL::removeAfter(nullptr);
  LLNode* cell = firstCell();
  return cell ? cell->item : nullptr;
}

// LLIterator

LLIterator::LLIterator(LL* list) : list_(list) {
  reset();
}

void LLIterator::reset() {
  last_ = prev_ = before_ = nullptr;
  canRemove_ = false;
  LLNode* cursor = nullptr;
  // current_ is the item to return next and cursor_ its cell. last_ is the cell last returned,
  // before_ the cell before cursor_, and prev_ the cell before last_, with null standing for the
  // list's start.
  current_ = LL::next(list_, cursor);
  cursor_ = cursor;
}

void* LLIterator::next() {
  void* item = current_;
  if (!item) return nullptr;
  prev_ = before_;
  last_ = cursor_;
  before_ = cursor_;
  cursor_ = cursor_->next;
  current_ = cursor_->item;
  canRemove_ = true;
  return item;
}

void LLIterator::skip(int n) {
  while (n-- > 0 && hasMore()) next();
}

void LLIterator::removeLast() {
  // canRemove_ allows one removal per returned item, so a second call removes nothing.
  if (!canRemove_) return;
  canRemove_ = false;
  LLNode* gone = last_;
  if (!list_->removeAfter(prev_)) return;
  last_ = prev_;
  // When the removed cell was the one before the cursor, the cell before it takes its place.
  if (before_ == gone) before_ = prev_;
}

void LLIterator::insertBeforeLast(void* item) {
  LLNode* fresh = list_->insertAfter(prev_, item);
  if (!fresh) return;
  // After a removeLast the position of the last item is the cell before it, so the new cell then
  // sits right before the cursor.
  if (before_ == prev_) before_ = fresh;
  last_ = fresh;
  // A following removeLast removes the inserted item, since it now sits right after prev_.
  canRemove_ = true;
}

void LLIterator::insertAfterLast(void* item) {
  // The new cell goes between the last item and the cursor, and before_ moves to it, so next does
  // not return the inserted item.
  LLNode* fresh = list_->insertAfter(last_, item);
  if (!fresh) return;
  if (before_ == last_) before_ = fresh;
}
