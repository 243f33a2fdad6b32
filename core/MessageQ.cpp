#include "core/MessageQ.h"

#include <exception>
#include <memory>
#include <vector>

#include "foundation/ListLock.h"
#include "foundation/TaskThread.h"
#include "foundation/UIGateway.h"
#include "v4oru/error/error.h"

namespace {

// Frees what no handler took: a typed payload still in the message, then the record.
struct MessageDeleter {
  void operator()(Message* msg) const {
    if (msg->data && msg->dispose) msg->dispose(msg->data);
    delete msg;
  }
};
using OwnedMessage = std::unique_ptr<Message, MessageDeleter>;

}  // namespace

MessageQ::~MessageQ() {
  // The queue goes once no thread delivers it any more: what is left is freed here as the task
  // thread would have freed it (a download's last use among them).
  TaskThreadScope standIn;
  std::vector<OwnedMessage> left;
  ListLock hold(&queue_);
  LLNode* cursor = nullptr;
  while (void* msg = LL::next(&queue_, cursor)) left.emplace_back(static_cast<Message*>(msg));
  queue_.LL::clear();
}

bool MessageQ::post(int32_t code, void* data, bool atFront) {
  if (code < 0 || code >= kHandlerCount) return false;
  Message* msg = new Message{code, data};
  if (atFront) {
    queue_.prepend(msg);
  } else {
    queue_.append(msg);
  }
  if (WakeSignal* wake = wake_.load()) wake->notify();
  return true;
}

bool MessageQ::postData(int32_t code, void* data, void (*dispose)(void*)) {
  // A payload that cannot be queued is freed at once, as one that no handler takes.
  OwnedMessage msg(new Message{code, data, dispose});
  if (code < 0 || code >= kHandlerCount) return false;
  queue_.append(msg.release());
  if (WakeSignal* wake = wake_.load()) wake->notify();
  return true;
}

void MessageQ::runAndWait(std::function<void()> work) {
  auto job = std::make_unique<TaskJob>(std::move(work));
  std::future<void> done = job->done();
  postMessage<MessageCode::RunOnTaskThread>(std::move(job));
  done.wait();
}

bool MessageQ::registerHandler(MessageHandler* handler, int32_t code) {
  if (code < 0 || code >= kHandlerCount || code == MessageCode::RunOnTaskThread) return false;
  handlers_[code].store(handler);
  return true;
}

bool MessageQ::run(int32_t) {
  assertTaskThread();
  // Taken off the queue before delivery, so the record and an untaken payload are freed however
  // the handler ends.
  OwnedMessage msg(static_cast<Message*>(queue_.removeAt(0)));
  if (!msg) return false;
  if (msg->code == MessageCode::RunOnTaskThread) {
    // The job is freed, and its waiter released, however its work ends.
    std::unique_ptr<TaskJob> job = takePayload<MessageCode::RunOnTaskThread>(msg.get());
    if (!job) return false;
    try {
      job->run();
    } catch (const i4_err& e) {
      getUIGateway()->debug("Handed-over work failed: %s\n", e.message());
    } catch (const std::exception& e) {
      getUIGateway()->debug("Handed-over work failed: %s\n", e.what());
    }
    return true;
  }
  MessageHandler* handler = handlers_[msg->code].load();
  if (!handler) {
    getUIGateway()->debug("Message Handler not found: %d\n", msg->code);
    return false;
  }
  // A bad message must not end the task thread, and with it the process.
  try {
    handler->handleMessage(msg.get());
  } catch (const i4_err& e) {
    getUIGateway()->debug("Message handler error for %d: %s\n", msg->code, e.message());
    return false;
  } catch (const std::exception& e) {
    getUIGateway()->debug("Message handler error for %d: %s\n", msg->code, e.what());
    return false;
  }
  return true;
}
