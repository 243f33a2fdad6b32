#pragma once
// The core message queue: any thread posts a code with a data pointer, and the task thread
// delivers one message per pass to the handler registered for the code. What the data points at
// belongs to the handler of that code.
#include <array>
#include <atomic>
#include <cstdint>

#include "foundation/LL.h"
#include "foundation/TimeSliceTask.h"

// The codes in use and what their data is. 18, 20, 29 and 30 are unused.
namespace MessageCode {
inline constexpr int32_t LoadAll = 0;                // none
inline constexpr int32_t SaveAll = 1;                // none
inline constexpr int32_t ConnectServer = 2;          // ServerAddress, or null for any server
inline constexpr int32_t DisconnectServer = 3;       // none
inline constexpr int32_t TryNextServer = 4;          // none
inline constexpr int32_t SearchServer = 5;           // Search
inline constexpr int32_t SearchUsers = 6;            // Search
inline constexpr int32_t MoreResults = 7;            // none
inline constexpr int32_t SearchNextServer = 8;       // Search
inline constexpr int32_t SearchUsersNextServer = 9;  // Search
inline constexpr int32_t StartDownload = 10;         // FileMeta of its own; the handler deletes it
inline constexpr int32_t DownloadEnded = 11;         // Download
inline constexpr int32_t PauseDownload = 12;         // Download
inline constexpr int32_t ResumeDownload = 13;        // Download
inline constexpr int32_t CancelDownload = 14;        // Download
inline constexpr int32_t RescanShared = 15;          // none
inline constexpr int32_t PublishFiles = 16;          // none
inline constexpr int32_t AddSharedFile = 17;         // FileMeta
inline constexpr int32_t Reserved19 = 19;            // ignored
inline constexpr int32_t ChatEvent = 21;             // UserMeta; the handler deletes it
inline constexpr int32_t CheckDiskSpace = 22;        // none
inline constexpr int32_t PeerAvailable = 23;         // peer connection
inline constexpr int32_t ReloadFilters = 24;         // none
inline constexpr int32_t MergeServerList = 25;       // none
inline constexpr int32_t RunCommand = 26;            // i4_string; the handler frees it
inline constexpr int32_t ProxyChanged = 27;          // proxy settings; the handler deletes them
inline constexpr int32_t TempDirChanged = 28;        // i4_string; the handler frees it
inline constexpr int32_t AddSource = 31;  // UserMeta followed by a 16-byte file hash; deleted by
                                          // the handler
}  // namespace MessageCode

struct Message {
  int32_t code;
  void* data;
};

class MessageHandler {
 public:
  virtual ~MessageHandler() = default;
  // Runs on the task thread. The Message record stays the queue's; its data is the handler's.
  virtual void handleMessage(Message* msg) = 0;
};

class MessageQ : public TimeSliceTask {
 public:
  // Size of the handler table: valid codes are 0 to kHandlerCount - 1.
  static constexpr int32_t kHandlerCount = 256;

  MessageQ() = default;
  // Deletes the Message records still queued, not their data.
  ~MessageQ() override;
  MessageQ(const MessageQ&) = delete;
  MessageQ& operator=(const MessageQ&) = delete;

  // From any thread. False for a code outside the table: nothing is queued and the data stays
  // the caller's.
  bool post(int32_t code, void* data, bool atFront = false);
  // A later registration for a code replaces the earlier one; null unregisters. False for a code
  // outside the table. Safe while the task thread delivers.
  bool registerHandler(MessageHandler* handler, int32_t code);
  // Delivers the oldest message. True when a handler took it; false for an empty queue, a code
  // without a handler (reported on the debug channel, data not freed) or a handler that failed
  // with an error (reported on the debug channel; the message is dropped).
  bool run(int32_t elapsedMs) override;

  // Messages waiting (for tests and status lines).
  int pending() const { return queue_.size(); }

 private:
  LLsafe queue_;
  std::array<std::atomic<MessageHandler*>, kHandlerCount> handlers_{};
};

// The one core message queue of the process.
MessageQ& coreMessageQ();
