/*
 * Caps the bytes that all connections together hold in unfinished frames, keeping each holder in a
 * set ordered by size, then connection.
 */
#include "foundation/FrameBudget.h"

#include "foundation/TCPConnection.h"
#include "foundation/UIGateway.h"

bool FrameBudget::grow(TCPConnection* connection, uint32_t held, uint32_t wanted) {
  const auto mine = std::make_pair(held, connection);
  // Limit 100, total 90, this one holding 10 and wanting 40: 120 is too much, so a holder of 50 is
  // dropped, leaving 70. A largest other holder no larger than wanted refuses the growth.
  while (total_ - held + wanted > limit_) {
    auto largest = held_.rbegin();
    if (largest != held_.rend() && *largest == mine) ++largest;
    if (largest == held_.rend() || largest->first <= wanted) return false;
    const auto victim = *largest;
    held_.erase(victim);
    total_ -= victim.first;
    getUIGateway()->debug("Unfinished frames over %lld bytes: dropping %s, holding %u\n",
                          static_cast<long long>(limit_), victim.second->getIPText(), victim.first);
    // Its release comes back here and finds nothing left to count.
    victim.second->dropUnfinishedFrame();
  }
  if (held > 0) held_.erase(mine);
  held_.emplace(wanted, connection);
  total_ += static_cast<int64_t>(wanted) - held;
  return true;
}

void FrameBudget::release(TCPConnection* connection, uint32_t held) {
  if (held_.erase(std::make_pair(held, connection)) > 0) total_ -= held;
}
