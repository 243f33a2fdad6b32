/*
 * Writes lists of Serializable items to a stream as a 32-bit count followed by each item's network
 * or disk form, and sums a list's byte size. The locked-list overload holds the list's lock
 * throughout, reports a failing item and goes on; the plain-list overload stops at the first
 * failure. Both turn an i4_err thrown while writing into false.
 */
#include "foundation/Serializable.h"

#include "foundation/LL.h"
#include "foundation/ListLock.h"
#include "foundation/UIGateway.h"
#include "v4oru/error/error.h"
#include "v4oru/file/file.h"

namespace {
bool writeItem(Serializable* item, i4_file* stream, bool network) {
  return network ? item->toNetwork(stream) : item->toBytes(stream);
}
}  // namespace

bool Serializable::saveList(i4_file* stream, LLsafe* list, bool network) {
  try {
    ListLock lock(list);
    // A count write that returns anything but 4 bytes fails before any item is written.
    if (stream->write_32(static_cast<uint32_t>(list->count())) != 4) return false;
    bool ok = true;
    LLNode* cursor = nullptr;
    while (void* item = LL::next(list, cursor)) {
      if (!writeItem(static_cast<Serializable*>(item), stream, network)) {
        getUIGateway()->print(network ? "ERROR: Serializable::saveList()2\n"
                                      : "ERROR: Serializable::saveList()\n");
        // Later items are still written; only the result turns false.
        ok = false;
      }
    }
    return ok;
  } catch (const i4_err&) {
    return false;
  }
}

bool Serializable::saveList(i4_file* stream, LL* list, bool network) {
  try {
    if (stream->write_32(static_cast<uint32_t>(list->count())) != 4) return false;
    LLNode* cursor = nullptr;
    while (void* item = LL::next(list, cursor)) {
      if (!writeItem(static_cast<Serializable*>(item), stream, network)) {
        getUIGateway()->print("ERROR: Serializable::saveList()3\n");
        return false;
      }
    }
    return true;
  } catch (const i4_err&) {
    return false;
  }
}

int Serializable::listSize(LL* list) {
  // Starts at 4 for the count, so items of 10 and 6 bytes give 20.
  int size = 4;
  LLNode* cursor = nullptr;
  while (void* item = LL::next(list, cursor)) size += static_cast<Serializable*>(item)->getSize();
  return size;
}
