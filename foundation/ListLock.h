#pragma once
// Holds a locked list's lock for a scope, so that a walk made of unlocked steps cannot leave the
// list locked on an early return.
#include "foundation/LL.h"

class ListLock {
 public:
  explicit ListLock(const LLsafe* list) : list_(list) { list_->lock(); }
  ~ListLock() { list_->unlock(); }
  ListLock(const ListLock&) = delete;
  ListLock& operator=(const ListLock&) = delete;

 private:
  const LLsafe* list_;
};
