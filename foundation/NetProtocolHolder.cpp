#include "foundation/NetProtocolHolder.h"

#include <algorithm>
#include <vector>

#include "v4oru/network/protocol.h"
#include "v4oru/threads/threads.h"

namespace {

// Built on first use, so the holder is empty for any static initialiser that asks early; its
// destructor runs at exit and deletes the protocols.
struct Holder {
  std::atomic<i4_protocol*> current{nullptr};
  i4_mutex retiredMutex;
  std::vector<i4_protocol*> retired;

  ~Holder() {
    delete current.exchange(nullptr);
    for (i4_protocol* p : retired) delete p;
  }
};

Holder& holder() {
  static Holder instance;
  return instance;
}

}  // namespace

i4_protocol* NetProtocolHolder::get() {
  return holder().current.load();
}

void NetProtocolHolder::install(i4_protocol* protocol) {
  Holder& h = holder();
  ScopedLock lock(&h.retiredMutex);
  i4_protocol* old = h.current.exchange(protocol);
  if (old == protocol) return;
  // A protocol installed again is current, not retired: it must be deleted once only.
  std::erase(h.retired, protocol);
  if (old) h.retired.push_back(old);
}
