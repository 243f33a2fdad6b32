#include "foundation/NetProtocolHolder.h"

#include <algorithm>

#include "v4oru/network/protocol.h"

NetProtocolHolder::~NetProtocolHolder() {
  delete current_.exchange(nullptr);
  for (i4_protocol* p : retired_) delete p;
}

void NetProtocolHolder::install(i4_protocol* protocol) {
  ScopedLock lock(&retiredMutex_);
  i4_protocol* old = current_.exchange(protocol);
  if (old == protocol) return;
  // A protocol installed again is current, not retired: it must be deleted once only.
  std::erase(retired_, protocol);
  if (old) retired_.push_back(old);
}
