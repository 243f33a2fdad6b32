#pragma once
// Where the dials that an index server asks for may go. A server names any address and port in
// its call-back requests (0x35) and its sources (0x42), so a hostile one could point every user of
// it at one victim, a dial and a hello each time. The guard remembers targets (address and port)
// that were dialled and did not greet, and holds them back for kHoldMs; and it allows an address
// kDialsPerAddress such dials per kAddressWindowMs, whatever ports are named. An address from
// which a greeting came (over any connection, either way) is not held back, so several users
// behind one address are each dialled; a target there that never greeted and fails takes that
// back. Both tables are capped: the least recently used entry gives way to a new one, so a flood
// of distinct targets cannot grow them. Task thread only.
#include <cstddef>
#include <cstdint>
#include <list>
#include <unordered_map>
#include <utility>

class DialGuard {
 public:
  static constexpr int64_t kHoldMs = 300000;
  static constexpr int64_t kAddressWindowMs = 60000;
  static constexpr int kDialsPerAddress = 2;
  static constexpr size_t kMaxTargets = 4096;
  static constexpr size_t kMaxAddresses = 4096;

  enum class Verdict {
    Go,
    // The target was dialled and did not greet within kHoldMs.
    Held,
    // The address has had its dials of the window.
    Busy,
  };

  // The task thread's elapsed milliseconds.
  void advance(int64_t elapsedMs) {
    if (elapsedMs > 0) nowMs_ += elapsedMs;
  }
  // Before a dial asked for by a server; Go counts the dial against its address.
  Verdict mayDial(uint32_t ip, uint16_t port);
  // A greeting came from the address; port is the one it listens on (0: not known).
  void greeted(uint32_t ip, uint16_t port);
  // A dial to the target ended without a greeting.
  void failed(uint32_t ip, uint16_t port);
  // A dial to the address failed before anything went out: its count is given back.
  void unreached(uint32_t ip);

  size_t targetCount() const { return targets_.size(); }
  size_t addressCount() const { return addresses_.size(); }

 private:
  // A map of at most a given size, found by hash, whose least recently touched entry gives way.
  template <class Key, class Value>
  class Recent {
   public:
    explicit Recent(size_t cap) : cap_(cap) {}
    Value* find(Key key) {
      auto it = index_.find(key);
      if (it == index_.end()) return nullptr;
      order_.splice(order_.end(), order_, it->second);
      return &it->second->second;
    }
    Value& get(Key key) {
      if (Value* found = find(key)) return *found;
      if (index_.size() >= cap_) {
        index_.erase(order_.front().first);
        order_.pop_front();
      }
      order_.emplace_back(key, Value{});
      index_.emplace(key, std::prev(order_.end()));
      return order_.back().second;
    }
    size_t size() const { return index_.size(); }

   private:
    size_t cap_;
    std::list<std::pair<Key, Value>> order_;
    std::unordered_map<Key, typename std::list<std::pair<Key, Value>>::iterator> index_;
  };

  struct Target {
    bool greeted = false;
    bool failed = false;
    int64_t failedAtMs = 0;
  };
  static constexpr int64_t kNever = INT64_MIN / 4;
  struct Address {
    Address() {
      for (int64_t& at : dialsAtMs) at = kNever;
    }
    bool answered = false;
    // The times of its last dials, in turn from next (a slot never used holds kNever).
    int64_t dialsAtMs[kDialsPerAddress];
    int next = 0;
  };
  static uint64_t targetKey(uint32_t ip, uint16_t port) { return uint64_t{ip} << 16 | port; }

  int64_t nowMs_ = 0;
  Recent<uint64_t, Target> targets_{kMaxTargets};
  Recent<uint32_t, Address> addresses_{kMaxAddresses};
};
