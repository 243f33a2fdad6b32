#pragma once
// The core message queue: any thread posts a code with its payload, and the task thread delivers
// one message per pass to the handler registered for the code.
//
// Each code is declared once below with the type it carries (MessagePayload). postMessage<Code>
// accepts only that type, so a wrong payload does not compile; a handler takes the payload with
// takePayload<Code>, and whatever no handler took (no handler, a handler that ignored it or
// failed, a queue destroyed with messages left) the queue frees. The untyped post() remains for
// data the queue must never free.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "foundation/LL.h"
#include "foundation/RefHandle.h"
#include "foundation/TimeSliceTask.h"
#include "foundation/WakeSignal.h"

// Payload types of other layers, declared here so that the core can carry them (with the same
// class or struct keyword as their definitions).
class FileMeta;
class UserMeta;
class Search;
class Download;
class PeerHandle;
class ServerAddress;
class i4_proxy_settings;
struct SourceOffer;
class TaskJob;
struct PartCheckResult;

// The codes in use. 19 and 20 are unused; their payload is not declared, so they cannot be
// posted typed.
namespace MessageCode {
inline constexpr int32_t LoadAll = 0;
inline constexpr int32_t SaveAll = 1;
inline constexpr int32_t ConnectServer = 2;
inline constexpr int32_t DisconnectServer = 3;
inline constexpr int32_t TryNextServer = 4;
inline constexpr int32_t SearchServer = 5;
inline constexpr int32_t SearchUsers = 6;
inline constexpr int32_t MoreResults = 7;
inline constexpr int32_t SearchNextServer = 8;
inline constexpr int32_t SearchUsersNextServer = 9;
inline constexpr int32_t StartDownload = 10;
inline constexpr int32_t DownloadEnded = 11;
inline constexpr int32_t PauseDownload = 12;
inline constexpr int32_t ResumeDownload = 13;
inline constexpr int32_t CancelDownload = 14;
inline constexpr int32_t RescanShared = 15;
inline constexpr int32_t PublishFiles = 16;
inline constexpr int32_t AddSharedFile = 17;
// A resumed download's file passed its check on the hash thread; the task thread takes it on.
inline constexpr int32_t ResumedFileChecked = 18;
inline constexpr int32_t ChatEvent = 21;
inline constexpr int32_t CheckDiskSpace = 22;
inline constexpr int32_t PeerAvailable = 23;
inline constexpr int32_t ReloadFilters = 24;
inline constexpr int32_t MergeServerList = 25;
inline constexpr int32_t RunCommand = 26;
inline constexpr int32_t ProxyChanged = 27;
inline constexpr int32_t TempDirChanged = 28;
// Work that another thread hands to the task thread and waits for (runOnTaskThread).
inline constexpr int32_t RunOnTaskThread = 29;
// A finished part of a download was checked on the disk worker; the task thread takes the verdict.
inline constexpr int32_t PartChecked = 30;
inline constexpr int32_t AddSource = 31;
}  // namespace MessageCode

// What each code carries: void for nothing, std::unique_ptr for a record the message owns (null
// allowed where the code gives null a meaning), Ref for a use-counted object whose use travels
// with the message, a value (std::string) for text.
template <int32_t Code>
struct MessagePayload;  // undeclared code: no payload type, no typed post

template <class T>
struct PayloadIs {
  using type = T;
};
template <>
struct MessagePayload<MessageCode::LoadAll> : PayloadIs<void> {};
template <>
struct MessagePayload<MessageCode::SaveAll> : PayloadIs<void> {};
// Null: connect to any server.
template <>
struct MessagePayload<MessageCode::ConnectServer> : PayloadIs<std::unique_ptr<ServerAddress>> {};
template <>
struct MessagePayload<MessageCode::DisconnectServer> : PayloadIs<void> {};
template <>
struct MessagePayload<MessageCode::TryNextServer> : PayloadIs<void> {};
template <>
struct MessagePayload<MessageCode::SearchServer> : PayloadIs<Ref<Search>> {};
template <>
struct MessagePayload<MessageCode::SearchUsers> : PayloadIs<Ref<Search>> {};
template <>
struct MessagePayload<MessageCode::MoreResults> : PayloadIs<void> {};
template <>
struct MessagePayload<MessageCode::SearchNextServer> : PayloadIs<Ref<Search>> {};
template <>
struct MessagePayload<MessageCode::SearchUsersNextServer> : PayloadIs<Ref<Search>> {};
// A record made or copied for the message.
template <>
struct MessagePayload<MessageCode::StartDownload> : PayloadIs<std::unique_ptr<FileMeta>> {};
template <>
struct MessagePayload<MessageCode::DownloadEnded> : PayloadIs<Ref<Download>> {};
template <>
struct MessagePayload<MessageCode::PauseDownload> : PayloadIs<Ref<Download>> {};
template <>
struct MessagePayload<MessageCode::ResumeDownload> : PayloadIs<Ref<Download>> {};
template <>
struct MessagePayload<MessageCode::CancelDownload> : PayloadIs<Ref<Download>> {};
template <>
struct MessagePayload<MessageCode::RescanShared> : PayloadIs<void> {};
template <>
struct MessagePayload<MessageCode::PublishFiles> : PayloadIs<void> {};
template <>
struct MessagePayload<MessageCode::AddSharedFile> : PayloadIs<std::unique_ptr<FileMeta>> {};
template <>
struct MessagePayload<MessageCode::ResumedFileChecked> : PayloadIs<Ref<Download>> {};
template <>
struct MessagePayload<MessageCode::ChatEvent> : PayloadIs<std::unique_ptr<UserMeta>> {};
template <>
struct MessagePayload<MessageCode::CheckDiskSpace> : PayloadIs<void> {};
// The peer connection, with the use its poster took (a handle that resolves to nothing once the
// connection is gone).
template <>
struct MessagePayload<MessageCode::PeerAvailable> : PayloadIs<PeerHandle> {};
template <>
struct MessagePayload<MessageCode::ReloadFilters> : PayloadIs<void> {};
// The path of the fetched server-list file.
template <>
struct MessagePayload<MessageCode::MergeServerList> : PayloadIs<std::string> {};
// The command line.
template <>
struct MessagePayload<MessageCode::RunCommand> : PayloadIs<std::string> {};
template <>
struct MessagePayload<MessageCode::ProxyChanged> : PayloadIs<std::unique_ptr<i4_proxy_settings>> {};
// The new temporary directory.
template <>
struct MessagePayload<MessageCode::TempDirChanged> : PayloadIs<std::string> {};
template <>
struct MessagePayload<MessageCode::AddSource> : PayloadIs<std::unique_ptr<SourceOffer>> {};
template <>
struct MessagePayload<MessageCode::RunOnTaskThread> : PayloadIs<std::unique_ptr<TaskJob>> {};
template <>
struct MessagePayload<MessageCode::PartChecked> : PayloadIs<std::unique_ptr<PartCheckResult>> {};

// How a payload travels in Message::data. A unique_ptr or Ref goes as the object's pointer (with
// its ownership or its use); any other type goes boxed, as a pointer to a heap copy.
template <class T>
struct MessageData {
  static constexpr bool kBoxed = true;
  static void* toData(T&& value) { return new T(std::move(value)); }
  static void* toData(std::unique_ptr<T>&& box) { return box.release(); }
  static T fromData(void* data) {
    std::unique_ptr<T> box(static_cast<T*>(data));
    return box ? std::move(*box) : T{};
  }
  static void dispose(void* data) {
    static_assert(sizeof(T) > 0, "a payload is posted and taken where its type is complete");
    delete static_cast<T*>(data);
  }
};
template <class T>
struct MessageData<std::unique_ptr<T>> {
  static constexpr bool kBoxed = false;
  static void* toData(std::unique_ptr<T>&& object) { return object.release(); }
  static std::unique_ptr<T> fromData(void* data) {
    return std::unique_ptr<T>(static_cast<T*>(data));
  }
  static void dispose(void* data) {
    static_assert(sizeof(T) > 0, "a payload is posted and taken where its type is complete");
    delete static_cast<T*>(data);
  }
};
template <class T>
struct MessageData<Ref<T>> {
  static constexpr bool kBoxed = false;
  static void* toData(Ref<T>&& object) { return object.detach(); }
  static Ref<T> fromData(void* data) { return Ref<T>::adopt(static_cast<T*>(data)); }
  static void dispose(void* data) { Ref<T>::adopt(static_cast<T*>(data)); }
};

template <int32_t Code>
using MessagePayloadType = typename MessagePayload<Code>::type;

struct Message {
  int32_t code;
  void* data;
  // Frees data when no handler took it; null for an untyped post, whose data is never freed.
  void (*dispose)(void* data) = nullptr;
};

class MessageHandler {
 public:
  virtual ~MessageHandler() = default;
  // Runs on the task thread. The Message record stays the queue's. A typed payload is the
  // handler's once taken with takePayload; an untyped post's data is the handler's outright.
  virtual void handleMessage(Message* msg) = 0;
};

// Work handed to the task thread (message 29, which every queue runs itself, MessageQ::runAndWait).
// Its waiter is released when the job is destroyed: after it ran, or when its message was dropped
// without running it.
class TaskJob {
 public:
  explicit TaskJob(std::function<void()> work) : work_(std::move(work)) {}
  ~TaskJob() { done_.set_value(); }
  TaskJob(const TaskJob&) = delete;
  TaskJob& operator=(const TaskJob&) = delete;

  void run() { work_(); }
  std::future<void> done() { return done_.get_future(); }

 private:
  std::function<void()> work_;
  std::promise<void> done_;
};

class MessageQ : public TimeSliceTask {
 public:
  // Size of the handler table: valid codes are 0 to kHandlerCount - 1.
  static constexpr int32_t kHandlerCount = 256;

  MessageQ() = default;
  // Deletes the Message records still queued and frees their typed payloads (not untyped data),
  // standing in for the task thread, which no longer delivers.
  ~MessageQ() override;
  MessageQ(const MessageQ&) = delete;
  MessageQ& operator=(const MessageQ&) = delete;

  // From any thread. False for a code outside the table: nothing is queued and the data stays
  // the caller's.
  bool post(int32_t code, void* data, bool atFront = false);
  // From any thread: posts the code with its declared payload, at the back of the queue. A code
  // with a payload takes exactly that type (or, for a boxed type, a box the caller made, whose
  // address a handler then sees as msg->data); a code without one takes no argument.
  template <int32_t Code>
  bool postMessage() requires std::is_void_v<MessagePayloadType<Code>> {
    static_assert(Code >= 0 && Code < kHandlerCount);
    return post(Code, nullptr);
  }
  template <int32_t Code>
  bool postMessage(MessagePayloadType<Code> payload) requires(
      !std::is_void_v<MessagePayloadType<Code>>) {
    static_assert(Code >= 0 && Code < kHandlerCount);
    using Data = MessageData<MessagePayloadType<Code>>;
    return postData(Code, Data::toData(std::move(payload)), &Data::dispose);
  }
  template <int32_t Code>
      bool postMessage(std::unique_ptr<MessagePayloadType<Code>> box) requires(
          !std::is_void_v<MessagePayloadType<Code>>) &&
      MessageData<MessagePayloadType<Code>>::kBoxed {
    static_assert(Code >= 0 && Code < kHandlerCount);
    using Data = MessageData<MessagePayloadType<Code>>;
    return postData(Code, Data::toData(std::move(box)), &Data::dispose);
  }
  // The one way to have the thread that serves the queue do something and wait for it: posts the
  // work as message 29, which the queue runs itself, and returns once it has run, or once its
  // message was dropped unrun. Never from the thread that serves the queue.
  void runAndWait(std::function<void()> work);
  // A later registration for a code replaces the earlier one; null unregisters. False for a code
  // outside the table (message 29 is the queue's own). Safe while the task thread delivers.
  bool registerHandler(MessageHandler* handler, int32_t code);
  // Delivers the oldest message. True when a handler took it; false for an empty queue, a code
  // without a handler (reported on the debug channel) or a handler that failed with an error
  // (reported on the debug channel; the message is dropped). A typed payload left in the message
  // afterwards is freed.
  bool run(int32_t elapsedMs) override;

  // Notified after every post, so the delivering thread's idle wait ends (null: none). The signal
  // must outlive the posts that may still find it: the core sets its task thread's while that
  // thread is started and clears it when it stops.
  void setWakeSignal(WakeSignal* signal) { wake_.store(signal); }

  // Messages waiting (for tests and status lines).
  int pending() const { return queue_.size(); }

 private:
  bool postData(int32_t code, void* data, void (*dispose)(void*));

  LLsafe queue_;
  std::array<std::atomic<MessageHandler*>, kHandlerCount> handlers_{};
  std::atomic<WakeSignal*> wake_{nullptr};
};

// The handler's side: the message's payload, which from now on belongs to the caller. Empty (null,
// or an empty text) when the message is of another code, was posted untyped, or was taken already.
template <int32_t Code>
MessagePayloadType<Code> takePayload(Message* msg) requires(
    !std::is_void_v<MessagePayloadType<Code>>) {
  using Data = MessageData<MessagePayloadType<Code>>;
  if (!msg || msg->code != Code || msg->dispose != &Data::dispose)
    return MessagePayloadType<Code>{};
  void* data = std::exchange(msg->data, nullptr);
  msg->dispose = nullptr;
  return Data::fromData(data);
}
