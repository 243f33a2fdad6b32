#pragma once
// Whether a user may be dialled now, and if not, when: the one answer for the dials an index
// server asks for (call-backs, sources) and for a source that dials again after its own attempt
// ended without a connection.
//
// A server names any address and port in its call-back requests (0x35) and its sources (0x42), so
// a hostile one could point every user of it at one victim, a dial and a hello each time. The
// guard remembers targets (address and port) that were dialled and did not greet, and holds them
// back for kHoldMs when named again; and it allows an address kDialsPerAddress dials per
// kAddressWindowMs to targets that have not greeted, whatever ports are named, whoever asks and
// whatever greeted there before. A target that greeted is a user there, not the address's victim:
// it is dialled without counting, and the dial that brought its greeting gives its count back, so
// several users behind one address are each dialled within seconds.
//
// A source's own retries are not the server naming a target again: they pass the hold, wait
// kRetryWaitMs after the failure, and the source gives the user up at the kMaxFailedInRow-th
// attempt in a row that found no connection or brought no data (a connection the user closes
// before it delivered anything counts, so a user that greets and closes at once is given up like
// one that never answers). Data from the target starts the count anew, and so does the hold
// passing after the last attempt: a user given up once has its attempts again when named later.
// A source kept back by the address's dials is never given up for it: it waits, and the next dial
// the address is allowed goes to a waiting source before any call-back. Among the sources, a
// download (the group) that never had a dial there goes first, in the order they began to wait,
// then the one that had a dial there least recently, whatever order the pool asks in; within one,
// a target never tried before goes ahead of a retry: dead ports that other downloads' servers
// named at an address keep a download's user there waiting for one turn of each (two a minute),
// for as many downloads as an address remembers (kTurnsKept).
//
// Both tables are capped: the least recently used entry gives way to a new one, so a flood of
// distinct targets cannot grow them; what an address keeps of its waiting sources is one claim and
// kTurnsKept groups. An address whose dials are still in their window never gives way: a new
// address waits instead, so naming ever new addresses between dials at a victim wins no dial there.
// Task thread only.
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
  // How long a source whose attempt found no connection waits before it dials again.
  static constexpr int64_t kRetryWaitMs = 5000;
  // The attempt in a row without a connection that gives the user up.
  static constexpr int kMaxFailedInRow = 3;
  // How long past its promised time an address's next dial stays kept for a source that waits
  // for it; a source asks again well within it.
  static constexpr int64_t kSourceClaimMs = 10000;
  // How many groups an address remembers, waiting for its dials or having had them, for their
  // turns.
  static constexpr int kTurnsKept = 8;

  enum class Verdict {
    Go,
    // Wait: the target was dialled and did not greet within kHoldMs, or a source's own retry
    // waits out kRetryWaitMs.
    Held,
    // Wait: the address has had its dials of the window (or its next is kept for a source).
    Busy,
    // A source's retry after its kMaxFailedInRow-th attempt in a row without a connection.
    GiveUp,
  };
  enum class Asker {
    // A server asked us to call the target back.
    Callback,
    // A source of one of our downloads, dialling the user a server named.
    Source,
    // That source dialling again after its own attempt found no connection.
    SourceRetry,
  };
  struct Answer {
    Verdict verdict;
    // With Held or Busy: the guard's time from which the dial may go.
    int64_t untilMs;
  };

  // The task thread's elapsed milliseconds.
  void advance(int64_t elapsedMs) {
    if (elapsedMs > 0) nowMs_ += elapsedMs;
  }
  int64_t nowMs() const { return nowMs_; }
  // Before a dial; Go counts the dial against its address unless the target greeted. group
  // tells the sources of one download from another's (compared, never followed).
  Answer ask(uint32_t ip, uint16_t port, Asker asker, const void* group = nullptr);
  // A source's retry to a user reached only by a call-back through its server (a low ID, no
  // address to count against): the same wait and giving up as a dialled user's retry.
  Answer askRetryByCallback(uint32_t clientId, uint16_t port);
  // A call-back's dial.
  Verdict mayDial(uint32_t ip, uint16_t port) { return ask(ip, port, Asker::Callback).verdict; }
  // Whether a source whose attempt just ended without a connection or data gives the user up.
  bool givesUp(uint32_t ip, uint16_t port);
  // The target delivered file data: its attempts in a row start anew.
  void delivered(uint32_t ip, uint16_t port);
  // A connection to the target closed while a source needed it; one that brought no data was an
  // attempt without it. A source's retry waits kRetryWaitMs from here.
  void connectionLost(uint32_t ip, uint16_t port, bool broughtData);
  // A greeting came from the address; port is the one it listens on (0: not known). A dial to that
  // port within the window gives its count back.
  void greeted(uint32_t ip, uint16_t port);
  // A dial to the target ended without a greeting.
  void failed(uint32_t ip, uint16_t port);
  // A dial to the target failed before anything went out: its address's count is given back and
  // the target is not held, but it is an attempt without a connection all the same.
  void unreached(uint32_t ip, uint16_t port);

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
    bool full() const { return index_.size() >= cap_; }
    // The entry the next new key would push out.
    const Value* leastRecent() const { return order_.empty() ? nullptr : &order_.front().second; }

   private:
    size_t cap_;
    std::list<std::pair<Key, Value>> order_;
    std::unordered_map<Key, typename std::list<std::pair<Key, Value>>::iterator> index_;
  };

  struct Target {
    bool greeted = false;
    // Held when named again: dialled, reached, and no greeting.
    bool failed = false;
    int64_t failedAtMs = 0;
    // Attempts in a row that found no connection or brought no data, the last at lastTryMs;
    // forgotten kHoldMs after it.
    int failedInRow = 0;
    int64_t lastTryMs = 0;
  };
  static constexpr int64_t kNever = INT64_MIN / 4;
  struct Address {
    // One of its last dials to a target that had not greeted (atMs kNever: none).
    struct Dial {
      int64_t atMs = kNever;
      uint16_t port = 0;
    };
    // A source waiting for the address's next dial.
    struct Claim {
      const void* group = nullptr;
      uint16_t port = 0;
      bool retry = false;
      // The dial is kept for it until then.
      int64_t untilMs = kNever;
    };
    // A group whose sources asked for its dials.
    struct Turn {
      const void* group = nullptr;
      // The lower goes first: a group that never had a dial here goes by when it began to wait,
      // ahead of every group that had one, which go by when they had it (kNever: a free entry).
      int64_t rank = kNever;
      // When one of its sources was last kept waiting; past kSourceClaimMs it no longer waits.
      int64_t waitingMs = kNever;
    };
    Dial dials[kDialsPerAddress];
    Claim claim;
    Turn turns[kTurnsKept];
  };
  // Above every time the guard reaches: the rank of a group that had a dial.
  static constexpr int64_t kServedRank = INT64_MAX / 4;
  // The rank of a group the address does not remember: behind all it does.
  static constexpr int64_t kUnranked = INT64_MAX;
  static Address::Dial* oldestDial(Address& address);
  static int64_t latestDialAt(const Address& address);
  static int64_t rankOf(const Address& address, const void* group);
  // The group's entry, made when it first asks; null when every entry is of a group ahead of it
  // that still waits.
  Address::Turn* turnOf(Address& address, const void* group);
  // The group that waits and goes first, or null.
  const Address::Turn* firstWaiting(const Address& address) const;
  // Whether the waiting source goes ahead of the one the address's next dial is kept for.
  static bool goesFirst(const Address& address, const Address::Claim& waiting);
  // Gives the dial to the port back to its address.
  static void giveBack(Address& address, uint16_t port);
  // The target's entry (found, or made), its count of failures aged.
  Target* findTarget(uint32_t ip, uint16_t port);
  Target& target(uint32_t ip, uint16_t port);
  void age(Target& target) const;
  // Held or GiveUp when a source's retry to the target must not go yet, else Go.
  Answer retryAnswer(const Target* target) const;
  Target& attemptFailed(uint32_t ip, uint16_t port);
  static uint64_t targetKey(uint32_t ip, uint16_t port) { return uint64_t{ip} << 16 | port; }

  int64_t nowMs_ = 0;
  Recent<uint64_t, Target> targets_{kMaxTargets};
  Recent<uint32_t, Address> addresses_{kMaxAddresses};
};
