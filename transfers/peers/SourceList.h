#pragma once
// The remote upload queues this client waits in: the users asked for an upload (0x54), each with
// the time of the last request in milliseconds of the core's clock. The download side asks whether
// a high-ID user was asked recently, so a source can wait in that queue without a new connection.
// Connect threads, the task thread and the main thread all use it, so every operation holds the
// list's mutex; the answers are yes or no, never a record another thread might delete.
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "v4oru/threads/threads.h"

class Peer;
class UserMeta;

class SourceList {
 public:
  // A request this many milliseconds old or older has expired.
  static constexpr uint32_t kExpiryMs = 1200000;

  using Clock = std::function<uint32_t()>;
  // Default clock: milliseconds since the list was made (only their differences count).
  SourceList();
  explicit SourceList(Clock clock);
  ~SourceList();
  SourceList(const SourceList&) = delete;
  SourceList& operator=(const SourceList&) = delete;

  // Sends the upload request and stamps the user's entry (added on the first request).
  void requestUpload(Peer* connection, const uint8_t* hash);
  // Whether a high-ID user with that client ID and port was asked less than kExpiryMs ago; an
  // expired entry found here is removed. Low-ID users are never found. When found and record is
  // given, the entry's user record is copied into it.
  bool findRecent(UserMeta* user, UserMeta* record = nullptr);
  bool findByHash(const uint8_t* hash);
  // Forgets the connection's user and sends 0x56 (also when there was no entry); false only for
  // a null connection.
  bool cancelSource(Peer* connection);
  void remove(UserMeta* user);
  void removeByAddress(uint32_t clientId, int port);
  void removeByServer(uint32_t serverIp, uint32_t clientId);
  void clear();
  int size();

 private:
  struct Entry {
    std::unique_ptr<UserMeta> user;
    uint32_t stamp;
  };
  // The first entry that satisfies the predicate leaves the list. Caller holds the mutex.
  void removeFirst(const std::function<bool(const UserMeta&)>& match);
  Entry* findHash(const uint8_t* hash);

  Clock clock_;
  i4_mutex mutex_;
  std::vector<Entry> entries_;
};
