/*
 * Two intrusive singly linked lists of self-registering objects. Each constructor pushes its
 * object onto the head of a list, and each destructor unlinks it. i4_init runs levels 0 to 9 and
 * then the thread hooks; i4_uninit does the reverse.
 */
#include "v4oru/init/init.h"

namespace {

// Constant-initialised, so objects constructed during static initialisation in any translation
// unit find the lists ready.
i4_init_class* g_init_head = nullptr;
i4_thread_init_class* g_thread_init_head = nullptr;
bool g_initialized = false;

}  // namespace

// Pushing onto the head means that, within one level, the most recently constructed object runs
// first.
i4_init_class::i4_init_class() : next_init_(g_init_head) {
  g_init_head = this;
}

i4_init_class::~i4_init_class() {
  // Walking through the address of each link unlinks the head the same way as any other node.
  for (i4_init_class** link = &g_init_head; *link; link = &(*link)->next_init_) {
    if (*link == this) {
      *link = next_init_;
      next_init_ = nullptr;
      return;
    }
  }
}

// The base constructor has already put this object on the init list, so it is on both lists.
i4_thread_init_class::i4_thread_init_class() : next_thread_init_(g_thread_init_head) {
  g_thread_init_head = this;
}

i4_thread_init_class::~i4_thread_init_class() {
  for (i4_thread_init_class** link = &g_thread_init_head; *link;
       link = &(*link)->next_thread_init_) {
    if (*link == this) {
      *link = next_thread_init_;
      next_thread_init_ = nullptr;
      return;
    }
  }
}

void i4_init() {
  // Each level walks the whole list, making ten passes in all.
  for (int level = 0; level <= 9; ++level) {
    for (i4_init_class* p = g_init_head; p; p = p->next_init_) {
      if (p->init_level() == level) p->init();
    }
    // Set once level 0 is done, so code at levels 1 to 9 already sees i4_is_initialized as true.
    if (level == 0) g_initialized = true;
  }
  for (i4_thread_init_class* p = g_thread_init_head; p; p = p->next_thread_init_) p->thread_init();
}

void i4_uninit() {
  for (i4_thread_init_class* p = g_thread_init_head; p; p = p->next_thread_init_) {
    p->thread_uninit();
  }
  for (int level = 9; level >= 0; --level) {
    for (i4_init_class* p = g_init_head; p; p = p->next_init_) {
      if (p->init_level() == level) p->uninit();
    }
  }
  g_initialized = false;
}

bool i4_is_initialized() {
  return g_initialized;
}
