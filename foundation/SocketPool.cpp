#include "foundation/SocketPool.h"

#include "foundation/Connection.h"
#include "foundation/NetProtocolHolder.h"
#include "foundation/TCPConnection.h"
#include "foundation/TaskThread.h"
#include "foundation/TypedList.h"
#include "foundation/UIGateway.h"
#include "foundation/WakeSignal.h"
#include "v4oru/error/error.h"
#include "v4oru/network/protocol.h"
#include "v4oru/network/socket.h"
#include "v4oru/string/string.h"

SocketPool::SocketPool(NetProtocolHolder& protocols) : protocols_(protocols) {
  if (!protocols_.get()) throw i4_err("SocketPool :prot null");
  // Epoll rather than the protocol's poll set: with many connections of which few have work, a
  // wait then costs what changed, not a look at every socket.
  auto set = std::make_unique<linux_event_set>();
  if (!set->usable()) throw i4_err("SocketPool :no event set");
  socketSet_ = set.release();
}

i4_protocol* SocketPool::protocol() const {
  return protocols_.get();
}

SocketPool::~SocketPool() {
  {
    ScopedLock lock(&failedLock_);
    for (TCPConnection* c : failedConnects_) delete c;
    failedConnects_.clear();
  }
  SocketPool::applyChanges();
  order_.clear();
  while (Connection* c = static_cast<Connection*>(live_.removeAt(0))) {
    count_.fetch_sub(1);
    c->detach();
  }
  delete socketSet_;
}

template <class Visit>
void SocketPool::forEachServed(Visit&& visit) {
  const size_t n = order_.size();
  for (size_t i = 0; i < n; ++i) visit(order_[(first_ + i) % n]);
}

void SocketPool::rotateOrder() {
  if (!order_.empty()) first_ = (first_ + 1) % order_.size();
}

void SocketPool::rebuildOrder() {
  order_.clear();
  for (Connection* c : ListView<Connection>(&live_)) order_.push_back(c);
  first_ = 0;
}

bool SocketPool::serveLive(int32_t elapsedMs) {
  bool worked = false;
  forEachServed([&](Connection* c) {
    c->tick(elapsedMs);
    // Only an attached connection has its socket in this pool's set; one that had no socket when
    // it became live (and maybe got one since) is never served.
    if (c->getSocketPool() == this && c->getSocket() && c->doTask()) worked = true;
  });
  return worked;
}

void SocketPool::tickLive(int32_t elapsedMs) {
  forEachServed([&](Connection* c) {
    c->tick(elapsedMs);
    c->sliceNotServed();
  });
}

bool SocketPool::watchWanted() {
  int mask = kReadyRead | kReadyWrite | kReadyError;
  if (receiveBudget == 0) mask &= ~kReadyRead;
  if (sendBudget == 0) mask &= ~kReadyWrite;
  bool buffered = false;
  forEachServed([&](Connection* c) {
    if (c->getSocketPool() != this) return;
    if (c->getSocket()) c->getSocket()->watch_in_set(socketSet_, c->wantedEvents() & mask);
    if (!buffered && c->hasBufferedWork()) buffered = true;
  });
  return buffered;
}

bool SocketPool::hasBufferedWork() {
  bool buffered = false;
  forEachServed([&](Connection* c) {
    if (!buffered && c->getSocketPool() == this && c->hasBufferedWork()) buffered = true;
  });
  return buffered;
}

int SocketPool::lookAtSockets() {
  // Right after an idle wait its look is still fresh: one look per pass.
  int ready = 0;
  if (!lookedInIdleWait_) ready = socketSet_->wait(0);
  lookedInIdleWait_ = false;
  if (ready >= 0) ready = socketSet_->ready_count();
  return ready == 0 && hasBufferedWork() ? 1 : ready;
}

void SocketPool::waitIdle(int ms, int wakeDescriptor) {
  assertTaskThread();
  if (wakeDescriptor >= 0) socketSet_->add_plain(wakeDescriptor);
  // Bytes already read wait only while reading is held back, as a readable socket would.
  if (watchWanted() && receiveBudget != 0) ms = 0;
  lookedInIdleWait_ = socketSet_->wait(ms) >= 0;
}

bool SocketPool::run(int32_t elapsedMs) {
  assertTaskThread();
  bool worked = false;
  try {
    int ready = lookAtSockets();
    if (ready > 0) {
      receiveBudget = kUnlimitedBudget;
      sendBudget = kUnlimitedBudget;
      worked = serveLive(elapsedMs);
    } else {
      tickLive(elapsedMs);
    }
    applyChanges();
  } catch (i4_err&) {
    // The slice ends; queued changes wait for the next one.
  }
  return worked;
}

void SocketPool::applyChanges() {
  assertTaskThread();
  // Attaching and destroying happen outside the locks, so an onConnected or a destructor that
  // queues another change cannot deadlock on a lock this thread holds.
  // Other threads read the live list under the locks, so it changes only under them.
  LL added;
  {
    ScopedLock lock(&additionLock_);
    LLNode* cursor = nullptr;
    while (void* item = LL::next(&additions_, cursor)) {
      if (live_.contains(item)) {
        count_.fetch_sub(1);
      } else {
        live_.append(item);
        added.append(item);
      }
    }
    additions_.clear();
  }
  LLNode* cursor = nullptr;
  while (void* item = LL::next(&added, cursor)) static_cast<Connection*>(item)->attach(this);
  bool changed = added.firstCell() != nullptr;

  // Only connections still live (or queued for addition since) are destroyed, each once: a
  // pointer queued again after its connection was destroyed matches nothing and is dropped.
  LL doomed;
  {
    ScopedLock addition(&additionLock_);
    ScopedLock removal(&removalLock_);
    cursor = nullptr;
    while (void* item = LL::next(&removals_, cursor)) {
      // A live connection may also have been queued again since the additions were applied: it
      // leaves both lists, or the stale addition would attach it after it was destroyed.
      int dropped = (live_.remove(item) ? 1 : 0) + (additions_.remove(item) ? 1 : 0);
      if (dropped) {
        count_.fetch_sub(dropped);
        doomed.append(item);
      }
    }
    removals_.clear();
  }
  if (changed || doomed.firstCell() != nullptr) rebuildOrder();
  cursor = nullptr;
  while (void* item = LL::next(&doomed, cursor)) {
    Connection* c = static_cast<Connection*>(item);
    onRemoving(c);
    c->detach();
  }

  // Reported outside the lock: an owner may dial again from its report, and that attempt may
  // fail at once.
  std::vector<TCPConnection*> failed;
  {
    ScopedLock lock(&failedLock_);
    failed.swap(failedConnects_);
  }
  for (TCPConnection* c : failed) c->onConnectFailed();
}

void SocketPool::connectFailed(TCPConnection* connection) {
  if (!connection) return;
  {
    ScopedLock lock(&failedLock_);
    failedConnects_.push_back(connection);
  }
  wakeTaskThread();
}

void SocketPool::add(Connection* connection) {
  if (!connection) return;
  {
    ScopedLock lock(&additionLock_);
    if (additions_.addUnique(connection)) count_.fetch_add(1);
  }
  wakeTaskThread();
}

void SocketPool::add(std::unique_ptr<Connection> connection) {
  add(connection.release());
}

void SocketPool::remove(Connection* connection) {
  if (!connection) return;
  {
    ScopedLock lock(&removalLock_);
    removals_.addUnique(connection);
  }
  wakeTaskThread();
}

void SocketPool::wakeTaskThread() {
  if (onTaskThread()) return;
  if (WakeSignal* signal = wake_.load()) signal->notify();
}

void SocketPool::flushOutput() {
  for (Connection* c : ListView<Connection>(&live_))
    if (c->getSocketPool() == this && c->getSocket()) c->flushOutput();
}

std::vector<std::string> SocketPool::describeLive() {
  ScopedLock addition(&additionLock_);
  ScopedLock removal(&removalLock_);
  std::vector<std::string> lines;
  i4_string text;
  LLNode* cursor = nullptr;
  while (void* item = LL::next(&live_, cursor)) {
    const char* line = static_cast<Connection*>(item)->describe(text);
    lines.emplace_back(line ? line : "");
  }
  return lines;
}

void SocketPool::print() {
  int position = 1;
  for (const std::string& line : describeLive())
    getUIGateway()->message("(%d) %s", position++, line.c_str());
}
