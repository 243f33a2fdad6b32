#pragma once
// The users that asked for a file and wait for an upload slot, grouped by the file they asked
// for. The highest file priority is served first, files of equal priority in turn, the users of
// one file in the order they asked. Every operation runs under the upload pool's lock.
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/UserMeta.h"

// What a user had of the offers (0x55) of slots that gave it back, so that coming back on a new
// connection gives it neither more time to ask nor another turn.
struct OfferSpent {
  // How long it held offers without asking.
  int waitedMs = 0;
  // An offer over a connection of its own went with that connection, and it was given back for
  // that (it may never have had the offer); another such loss is not given back.
  bool lostOnce = false;
};

// One user in a line: only what reaches and ranks it (see waitingCopyOf).
struct WaitingUser {
  std::unique_ptr<UserMeta> user;
  // The address its request came from (that of its connection, whatever ID it claims).
  uint32_t address = 0;
  // Milliseconds since its connection went away; kPresent while it is connected or was last
  // heard of through a request.
  static constexpr int kPresent = -1;
  int absentMs = kPresent;
  // The order users were queued in, counted by the queue; a user given back by a slot counts
  // before everyone (it had waited).
  int64_t seq = 0;
  OfferSpent offer;
};

// One requested file and its line of users. Only the queue changes a line, so the places it
// counts per address and per network follow every user that comes or goes.
class UploadQueueEntry {
 public:
  UploadQueueEntry(const uint8_t* hash, int priority);

  // The queued record of the same user and its 1-based place in the line, or null.
  const UserMeta* findUser(const UserMeta* user, int* position) const;

  const uint8_t* hash() const { return hash_; }
  int priority() const { return priority_; }
  int count() const { return static_cast<int>(users_.size()); }
  const std::list<WaitingUser>& users() const { return users_; }

 private:
  friend class UploadQueue;
  using Place = std::list<WaitingUser>::iterator;
  WaitingUser* findWaiting(const UserMeta* user, int* position);
  Place append(std::unique_ptr<UserMeta> user, uint32_t address, int64_t seq);
  Place prepend(std::unique_ptr<UserMeta> user, uint32_t address, int64_t seq);
  void erase(Place place) { users_.erase(place); }
  // The first user, its address, sequence and what it had of offers, or null when the line is
  // empty.
  std::unique_ptr<UserMeta> popFront(uint32_t* address, int64_t* seq, OfferSpent* offer);
  // Adds ms to every absent user's clock and removes those past the limit, adding their
  // addresses and sequences to forgotten.
  void age(int ms, int limitMs, std::vector<std::pair<uint32_t, int64_t>>* forgotten);

  std::list<WaitingUser> users_;
  int priority_;
  uint8_t hash_[16] = {};
};

class UploadQueue {
 public:
  static constexpr int kNoPriority = -30000;
  // Users waiting at once. A newcomer to a full queue takes the place of the newest user of the
  // /24 network that holds the most places (the newest among several that hold as many) when its
  // own network, with it, would still hold fewer: own + 1 < most. Else it is not queued. Taking
  // the newest keeps those who waited longest, so a flood's arrivals displace one another; and
  // with every network at one place (or at equal shares) nobody is displaced, so arrivals from
  // ever new networks cannot churn a queued user out.
  static constexpr int kMaxUsers = 2000;
  // Places the users of one address may hold: a few users behind one shared address (a household,
  // an office) each get one, while one host cannot fill the line with users it makes up, each of
  // which costs a slot a call and a wait when its turn comes.
  static constexpr int kMaxPerAddress = 3;
  // Places the users of one /24 network may hold: a few dozen of one provider's block or one site.
  // A host that has a whole block holds this many, and sixteen such blocks hold 512, a quarter of
  // kMaxUsers: a newcomer from another network finds a place, and the places ahead of it are few
  // enough that their calls end within an hour.
  static constexpr int kMaxPerNetwork = 32;
  // How long a user whose connection went away keeps its place: longer than a downloader counts
  // on a place without asking again (20 minutes), so one that comes back as it should keeps it.
  static constexpr int kAbsentLimitMs = 30 * 60 * 1000;
  // The name of the hash tag a user taken from the queue carries: the hash of its entry.
  static constexpr const char* kEntryTag = "w";

  // The Priority tag of the shared file with that hash; false when no shared file has it.
  using PriorityLookup = std::function<bool(const uint8_t* hash, int* priority)>;
  explicit UploadQueue(PriorityLookup lookup);

  // A request for a file from that address: queues a copy of the user unless it waits already
  // (in any entry), the queue is full, or its address or /24 network holds its share of places.
  // Returns the rank to tell it, entries x its place in its line, or 0 when it was not queued.
  int add(const UserMeta& requester, const uint8_t* hash, uint32_t address);
  // A copy of the user at the head of the line of that hash, unless it waits already (a user
  // given back by a slot is queued even when the queue or its address's share is full: it had its
  // place), with what it had of the slot's offers.
  void requeueFront(const UserMeta& user, const uint8_t* hash, uint32_t address,
                    OfferSpent offer = {});
  // The next user to serve when the best file priority is strictly above threshold, else null.
  // It carries the kEntryTag tag; address and offer, when given, take the address it asked from
  // and what it had of offers before it was given back.
  std::unique_ptr<UserMeta> takeNext(int threshold, uint32_t* address = nullptr,
                                     OfferSpent* offer = nullptr);
  // The record of the same user in the first entry that holds one, and its place there.
  const UserMeta* findUser(const UserMeta* user, int* position) const;
  const UploadQueueEntry* findEntry(const uint8_t* hash) const;
  // The user's connection went away: its absence clock starts.
  void userLeft(const UserMeta& user);
  // The user is connected again: its absence clock stops.
  void userBack(const UserMeta& user);
  // Users absent longer than kAbsentLimitMs are forgotten, with the entries they leave empty.
  void age(int ms);

  int maxPriority() const { return maxPriority_; }
  int entryCount() const { return static_cast<int>(entries_.size()); }
  int userCount() const { return userCount_; }
  // The places held by users that asked from that address, and from its /24 network.
  int placesAt(uint32_t address) const;
  int placesInNetworkOf(uint32_t address) const;
  const std::list<std::unique_ptr<UploadQueueEntry>>& entries() const { return entries_; }

 private:
  PriorityLookup lookup_;
  int maxPriority_ = kNoPriority;
  std::list<std::unique_ptr<UploadQueueEntry>> entries_;
  int userCount_ = 0;
  using Line = std::list<std::unique_ptr<UploadQueueEntry>>::iterator;
  struct Held {
    Line line;
    UploadQueueEntry::Place place;
  };
  // Places per address and per /24 network, kept with every user queued or removed, so the
  // bounds are checked and the user to displace found without a walk; an address or network that
  // holds none has no key. A network's users are kept by sequence, its newest last.
  std::unordered_map<uint32_t, int> perAddress_;
  std::unordered_map<uint32_t, std::map<int64_t, Held>> perNetwork_;
  // (places, newest sequence, network) of every network that holds places: the last one gives a
  // place up to a newcomer.
  std::set<std::tuple<int, int64_t, uint32_t>> holders_;
  int64_t lastSeq_ = 0;
  int64_t frontSeq_ = 0;
  WaitingUser* findWaiting(const UserMeta* user, int* position);
  // The line of that hash, made (last) when there is none.
  Line lineOf(const uint8_t* hash);
  void placeTaken(uint32_t address, int64_t seq, Held held);
  void placeFreed(uint32_t address, int64_t seq);
  // Drops the user a newcomer from that address displaces; false when none gives its place up.
  bool makeRoomFor(uint32_t address);
  // Debug builds: aborts unless the lines, the user count, the places per address and those per
  // network (with the networks ordered for displacement) agree. Run after every change.
#ifdef NDEBUG
  void checkCounts() const {}
#else
  void checkCounts() const;
#endif
};

// What the queue keeps of a requester: its identity (UserMeta::assignIdentity), none of the other
// tags its hello carried.
std::unique_ptr<UserMeta> waitingCopyOf(const UserMeta& user);

// The hash of the entry a user was taken from (its kEntryTag tag); false when it has none.
bool entryHashOf(const UserMeta& user, uint8_t out[16]);
