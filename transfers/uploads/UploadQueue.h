#pragma once
// The users that asked for a file and wait for an upload slot, grouped by the file they asked
// for. The highest file priority is served first, files of equal priority in turn, the users of
// one file in the order they asked. Every operation runs under the upload pool's lock.
#include <cstdint>
#include <functional>
#include <list>
#include <memory>

#include "core/UserMeta.h"

// One user in a line: only what reaches and ranks it (see waitingCopyOf).
struct WaitingUser {
  std::unique_ptr<UserMeta> user;
  // Milliseconds since its connection went away; kPresent while it is connected or was last
  // heard of through a request.
  static constexpr int kPresent = -1;
  int absentMs = kPresent;
};

// One requested file and its line of users.
class UploadQueueEntry {
 public:
  UploadQueueEntry(const uint8_t* hash, int priority);

  // The queued record of the same user and its 1-based place in the line, or null.
  UserMeta* findUser(const UserMeta* user, int* position);
  WaitingUser* findWaiting(const UserMeta* user, int* position);
  void append(std::unique_ptr<UserMeta> user);
  void prepend(std::unique_ptr<UserMeta> user);
  // The first user, or null when the line is empty.
  std::unique_ptr<UserMeta> popFront();
  // Adds ms to every absent user's clock and removes those past the limit; returns how many.
  int age(int ms, int limitMs);

  const uint8_t* hash() const { return hash_; }
  int priority() const { return priority_; }
  int count() const { return static_cast<int>(users_.size()); }
  const std::list<WaitingUser>& users() const { return users_; }

 private:
  std::list<WaitingUser> users_;
  int priority_;
  uint8_t hash_[16] = {};
};

class UploadQueue {
 public:
  static constexpr int kNoPriority = -30000;
  // Users waiting at once; a newcomer to a full queue is not queued.
  static constexpr int kMaxUsers = 2000;
  // How long a user whose connection went away keeps its place: longer than a downloader counts
  // on a place without asking again (20 minutes), so one that comes back as it should keeps it.
  static constexpr int kAbsentLimitMs = 30 * 60 * 1000;
  // The name of the hash tag a user taken from the queue carries: the hash of its entry.
  static constexpr const char* kEntryTag = "w";

  // The Priority tag of the shared file with that hash; false when no shared file has it.
  using PriorityLookup = std::function<bool(const uint8_t* hash, int* priority)>;
  explicit UploadQueue(PriorityLookup lookup);

  // A request for a file: queues a copy of the user unless it waits already (in any entry) or
  // the queue is full. Returns the rank to tell it, entries x its place in its line, or 0 when it
  // was not queued.
  int add(const UserMeta& requester, const uint8_t* hash);
  // A copy of the user at the head of the line of that hash, unless it waits already (a user
  // given back by a slot is queued even when the queue is full: it had its place).
  void requeueFront(const UserMeta& user, const uint8_t* hash);
  // The next user to serve when the best file priority is strictly above threshold, else null.
  // It carries the kEntryTag tag.
  std::unique_ptr<UserMeta> takeNext(int threshold);
  // The record of the same user in the first entry that holds one, and its place there.
  UserMeta* findUser(const UserMeta* user, int* position);
  WaitingUser* findWaiting(const UserMeta* user, int* position);
  UploadQueueEntry* findEntry(const uint8_t* hash);
  UploadQueueEntry* findOrCreateEntry(const uint8_t* hash);
  // The user's connection went away: its absence clock starts.
  void userLeft(const UserMeta& user);
  // The user is connected again: its absence clock stops.
  void userBack(const UserMeta& user);
  // Users absent longer than kAbsentLimitMs are forgotten, with the entries they leave empty.
  void age(int ms);

  int maxPriority() const { return maxPriority_; }
  int entryCount() const { return static_cast<int>(entries_.size()); }
  int userCount() const { return userCount_; }
  const std::list<std::unique_ptr<UploadQueueEntry>>& entries() const { return entries_; }

 private:
  PriorityLookup lookup_;
  int maxPriority_ = kNoPriority;
  std::list<std::unique_ptr<UploadQueueEntry>> entries_;
  int userCount_ = 0;
};

// What the queue keeps of a requester: its identity (UserMeta::assignIdentity), none of the other
// tags its hello carried.
std::unique_ptr<UserMeta> waitingCopyOf(const UserMeta& user);

// The hash of the entry a user was taken from (its kEntryTag tag); false when it has none.
bool entryHashOf(const UserMeta& user, uint8_t out[16]);
