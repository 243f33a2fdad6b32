#pragma once
// Typed access to the untyped lists: ListView<T> sees an LL or LLsafe as a list of T* without
// owning anything, and OwnedList<T> keeps a locked list whose items it deletes. Code that uses
// them never casts an item pointer itself.
#include <cstdint>
#include <iterator>
#include <memory>
#include <vector>

#include "foundation/LL.h"
#include "foundation/ListLock.h"

// A non-owning typed view. Each operation goes through the list's own (virtual) operation, so on
// an LLsafe it takes the list's lock; a walk (range-for) takes none: hold the list's lock
// (ListLock) for the whole walk when other threads may change the list.
template <class T>
class ListView {
 public:
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = T*;
    using difference_type = std::ptrdiff_t;
    using pointer = T**;
    using reference = T*;

    iterator() = default;
    iterator(const LL* list, LLNode* cursor, T* item) : list_(list), cursor_(cursor), item_(item) {}
    T* operator*() const { return item_; }
    iterator& operator++() {
      item_ = static_cast<T*>(LL::next(list_, cursor_));
      return *this;
    }
    iterator operator++(int) {
      iterator before = *this;
      ++*this;
      return before;
    }
    // Every walk ends on the null item of the end marker, so only the item tells the end apart.
    friend bool operator==(const iterator& a, const iterator& b) { return a.item_ == b.item_; }

   private:
    const LL* list_ = nullptr;
    LLNode* cursor_ = nullptr;
    T* item_ = nullptr;
  };

  explicit ListView(LL* list) : list_(list) {}
  explicit ListView(LL& list) : list_(&list) {}
  explicit ListView(LLsafe* list) : list_(list), safe_(list) {}
  explicit ListView(LLsafe& list) : list_(&list), safe_(&list) {}

  iterator begin() const {
    LLNode* cursor = nullptr;
    T* first = static_cast<T*>(LL::next(list_, cursor));
    return iterator(list_, cursor, first);
  }
  iterator end() const { return iterator(); }

  void append(T* item) { list_->append(item); }
  void prepend(T* item) { list_->prepend(item); }
  bool remove(T* item) { return list_->remove(item); }
  T* removeAt(int index) { return static_cast<T*>(list_->removeAt(index)); }
  // LL::contains takes no lock of its own, so the view takes an LLsafe's.
  bool contains(const T* item) const {
    if (!safe_) return list_->contains(const_cast<T*>(item));
    ListLock hold(safe_);
    return list_->contains(const_cast<T*>(item));
  }
  // The index is 16 bits wide, as LL::getAt's.
  T* getAt(uint16_t index) const { return static_cast<T*>(list_->getAt(index)); }
  int size() const { return list_->size(); }
  bool empty() const { return list_->firstCell() == nullptr; }

  LL* list() const { return list_; }

 private:
  LL* list_;
  const LLsafe* safe_ = nullptr;
};

// A locked list that owns its items: removal, clear and destruction delete them; take() hands an
// item back to the caller instead. The list is reachable as an LLsafe (list()) for interfaces that
// show it, which must not add or remove through it.
template <class T>
class OwnedList {
 public:
  OwnedList() = default;
  ~OwnedList() { clear(); }
  OwnedList(const OwnedList&) = delete;
  OwnedList& operator=(const OwnedList&) = delete;

  void append(std::unique_ptr<T> item) {
    if (item) list_.append(item.release());
  }
  void prepend(std::unique_ptr<T> item) {
    if (item) list_.prepend(item.release());
  }
  // The item leaves the list and belongs to the caller; null when it was not in the list (then
  // nothing changes, so a pointer the list does not own is never adopted).
  std::unique_ptr<T> take(T* item) {
    if (!item || !list_.remove(item)) return nullptr;
    return std::unique_ptr<T>(item);
  }
  std::unique_ptr<T> takeAt(int index) {
    return std::unique_ptr<T>(static_cast<T*>(list_.removeAt(index)));
  }
  // Removes and deletes the item; false when it was not in the list.
  bool remove(T* item) { return take(item) != nullptr; }
  // Deletes every item. They are unlinked under the lock and deleted after it, so a destructor
  // that reads the list cannot deadlock on it.
  void clear() {
    std::vector<std::unique_ptr<T>> gone;
    ListLock hold(&list_);
    gone.reserve(list_.count());
    LLNode* cursor = nullptr;
    while (void* item = LL::next(&list_, cursor)) gone.emplace_back(static_cast<T*>(item));
    list_.LL::clear();
  }

  bool contains(const T* item) const { return view().contains(item); }
  int size() const { return list_.size(); }
  ListView<T> view() const { return ListView<T>(const_cast<LLsafe*>(&list_)); }
  LLsafe& list() { return list_; }
  const LLsafe& list() const { return list_; }

 private:
  LLsafe list_;
};
