#include "foundation/ConnectRegistry.h"

#include <algorithm>

#include "foundation/SocketPool.h"
#include "v4oru/network/socket.h"

namespace {
// How often the destructor looks whether the connect threads are done.
constexpr int kSettlePollMs = 10;
}  // namespace

ConnectRegistry::ConnectRegistry(SocketPool* pool, int connectTimeoutMs)
    : socketPool_(pool), connectTimeoutMs_(connectTimeoutMs) {}

ConnectRegistry::~ConnectRegistry() {
  {
    ScopedLock lock(&mutex_);
    stopping_ = true;
    for (Pending& p : pending_)
      if (p.socket) p.socket->close();
  }
  for (;;) {
    {
      ScopedLock lock(&mutex_);
      if (running_.load() == 0) break;
    }
    i4_milli_sleep(kSettlePollMs);
  }
}

ConnectRegistry::Pending* ConnectRegistry::find(TCPConnection* connection) {
  for (Pending& p : pending_)
    if (p.connection == connection) return &p;
  return nullptr;
}

TCPConnection* ConnectRegistry::findPending(TCPConnection* connection) {
  if (!connection) return nullptr;
  uint32_t ip = connection->getIP();
  int port = connection->getPort();
  for (const Pending& p : pending_)
    if (p.ip == ip && p.port == port) return p.connection;
  return nullptr;
}

bool ConnectRegistry::connectAsync(TCPConnection* connection) {
  if (!connection) return true;
  TCPConnection* refused = nullptr;
  TCPConnection* failed = nullptr;
  {
    ScopedLock lock(&mutex_);
    if (stopping_ || findPending(connection)) {
      refused = connection;
    } else {
      pending_.push_back({connection, connection->getIP(), connection->getPort(), nullptr});
      running_.fetch_add(1);
      ConnectThread* thread = new ConnectThread(connection, this, socketPool_);
      if (!startConnectThread(thread)) {
        delete thread;
        pending_.erase(std::remove_if(pending_.begin(), pending_.end(),
                                      [&](const Pending& p) { return p.connection == connection; }),
                       pending_.end());
        running_.fetch_sub(1);
        failed = connection;
      }
    }
  }
  // Outside the lock: a destructor may reach other subsystems. A refused attempt is no failure:
  // the caller hears of it from the result.
  delete refused;
  // Like any failed attempt, reported in the pool's next slice, never on the caller's stack,
  // where the caller may hold the lock that its report takes.
  if (failed) socketPool_->connectFailed(failed);
  return !refused;
}

bool ConnectRegistry::startConnectThread(ConnectThread* thread) {
  thread->start();
  // The new thread cannot finish before the registry's lock is released (it leaves the pending
  // list under it), so a stopped state here means the thread was never created.
  return thread->state() != Thread::kStopped;
}

void ConnectRegistry::attemptEnded(TCPConnection* connection) {
  ScopedLock lock(&mutex_);
  auto it = std::find_if(pending_.begin(), pending_.end(),
                         [&](const Pending& p) { return p.connection == connection; });
  if (it != pending_.end()) pending_.erase(it);
}

void ConnectRegistry::threadLeaves() {
  if (beforeThreadLeaves_) beforeThreadLeaves_();
  // The thread's last touch of the registry. The pending list is not searched here: the
  // connection may be gone and its address taken by a newer attempt.
  running_.fetch_sub(1);
}

int ConnectRegistry::pendingCount() {
  return running_.load();
}

bool ConnectRegistry::watchSocket(TCPConnection* connection, i4_socket* socket) {
  ScopedLock lock(&mutex_);
  if (stopping_) return false;
  if (Pending* p = find(connection)) p->socket = socket;
  return true;
}

void ConnectRegistry::unwatchSocket(TCPConnection* connection) {
  ScopedLock lock(&mutex_);
  if (Pending* p = find(connection)) p->socket = nullptr;
}

ConnectThread::ConnectThread(TCPConnection* connection, ConnectRegistry* registry, SocketPool* pool)
    : connection_(connection), registry_(registry), socketPool_(pool) {}

void ConnectThread::onFinished() {
  delete this;
}

void ConnectThread::run() {
  connection_->connect(socketPool_, registry_->getConnectTimeout(), registry_);
  setState(kStopAsked);
  // The connection now belongs to the pool or is gone: it is not touched from here.
  registry_->threadLeaves();
}
