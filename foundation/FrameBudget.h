#pragma once
// The memory that the bodies of unfinished incoming frames hold, across all the connections of a
// socket pool. A frame's body grows as its bytes arrive, and one connection alone is bounded by
// its largest frame, but many connections that each send most of a large frame and never finish
// it would hold all of it until they go idle. Past the limit, the connection holding the largest
// unfinished frame is closed and its frame freed: the one that costs most, and most likely the
// one sending what no legitimate message needs. A link the client trusts stays out of it
// (TCPConnection::keepOutOfFrameBudget), and so does a frame that answers what this client asked
// its connection for (TCPConnection::awaitsFrame): however many connections the user lets in,
// strangers' frames filling the budget never cost a requested data block. Task thread only, like
// the reads it counts.
#include <cstddef>
#include <cstdint>
#include <set>
#include <utility>

class TCPConnection;

class FrameBudget {
 public:
  // What unasked frames may hold together: twice the largest frame any connection may send (a
  // shared-file list), and over 170 data blocks caught mid-way (180 KiB and its header each).
  static constexpr int64_t kDefaultLimit = 32 * 1024 * 1024;

  explicit FrameBudget(int64_t limit = kDefaultLimit) : limit_(limit) {}
  FrameBudget(const FrameBudget&) = delete;
  FrameBudget& operator=(const FrameBudget&) = delete;

  // The connection's unfinished frame is about to go from `held` to `wanted` bytes. While that
  // would take the total over the limit, the connection holding the largest frame is dropped
  // (TCPConnection::dropUnfinishedFrame); when that is the asking connection (its frame would be
  // the largest, ties included), nothing is dropped and the answer is false.
  bool grow(TCPConnection* connection, uint32_t held, uint32_t wanted);
  // The connection's frame of `held` bytes was freed.
  void release(TCPConnection* connection, uint32_t held);

  int64_t total() const { return total_; }
  int64_t limit() const { return limit_; }
  void setLimit(int64_t limit) { limit_ = limit; }
  // Connections holding an unfinished frame.
  size_t holders() const { return held_.size(); }

 private:
  // Ordered by bytes held: the largest is the last, found without a walk.
  std::set<std::pair<uint32_t, TCPConnection*>> held_;
  int64_t total_ = 0;
  int64_t limit_;
};
