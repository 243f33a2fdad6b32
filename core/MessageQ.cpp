#include "core/MessageQ.h"

#include <exception>
#include <memory>

#include "foundation/UIGateway.h"
#include "v4oru/error/error.h"

MessageQ::~MessageQ() {
  queue_.lock();
  LLNode* cursor = nullptr;
  while (void* msg = LL::next(&queue_, cursor)) delete static_cast<Message*>(msg);
  queue_.LL::clear();
  queue_.unlock();
}

bool MessageQ::post(int32_t code, void* data, bool atFront) {
  if (code < 0 || code >= kHandlerCount) return false;
  Message* msg = new Message{code, data};
  if (atFront) {
    queue_.prepend(msg);
  } else {
    queue_.append(msg);
  }
  return true;
}

bool MessageQ::registerHandler(MessageHandler* handler, int32_t code) {
  if (code < 0 || code >= kHandlerCount) return false;
  handlers_[code].store(handler);
  return true;
}

bool MessageQ::run(int32_t) {
  // Taken off the queue before delivery, so the record is freed however the handler ends.
  std::unique_ptr<Message> msg(static_cast<Message*>(queue_.removeAt(0)));
  if (!msg) return false;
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

MessageQ& coreMessageQ() {
  static MessageQ queue;
  return queue;
}
