#include "foundation/TCPConnection.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "foundation/IpAddress.h"
#include "foundation/SocketPool.h"
#include "foundation/UIGateway.h"
#include "v4oru/error/error.h"
#include "v4oru/network/protocol.h"
#include "v4oru/network/socket.h"

namespace {

// Debug builds: a broken precondition of a caller aborts with its text. Release builds check
// nothing.
void requireInDebug(bool holds, const char* what) {
#ifdef NDEBUG
  (void)holds;
  (void)what;
#else
  if (holds) return;
  std::fprintf(stderr, "TCPConnection: %s\n", what);
  std::abort();
#endif
}

}  // namespace

TCPConnection::TCPConnection(uint32_t ip, int port, uint8_t protocol)
    : readPacket_(protocol), ip_(ip), port_(port) {
  readPacket_.setHolder(this);
  ipToString(ip, ipText_);
}

TCPConnection::TCPConnection(i4_socket* accepted, uint8_t protocol) : readPacket_(protocol) {
  readPacket_.setHolder(this);
  setSocket(accepted);
}

TCPConnection::~TCPConnection() {
  // Its frame leaves the budget while the connection is whole.
  readPacket_.reset();
  while (void* item = sendQueue_.removeAt(0)) delete static_cast<TCPPacket*>(item);
}

bool TCPConnection::attach(SocketPool* pool) {
  bool attached = Connection::attach(pool);
  if (attached && !frameBudget_ && !outOfFrameBudget_) frameBudget_ = &pool->frameBudget();
  if (attached && connected_) onConnected();
  return attached;
}

const char* TCPConnection::describe(i4_string& text) {
  (void)text;
  return "TCP";
}

bool TCPConnection::onPacket(uint8_t opcode, i4_file* body) {
  (void)body;
  getUIGateway()->debug("Unknown msg from TCPConnection: %d\n", opcode);
  return true;
}

bool TCPConnection::onFirstPacket(uint8_t opcode, i4_file* body) {
  return onPacket(opcode, body);
}

bool TCPConnection::packetFits(uint8_t opcode, i4_file* body) {
  (void)opcode;
  (void)body;
  return true;
}

TCPConnection* TCPConnection::createForSocket(i4_socket* socket) {
  (void)socket;
  return nullptr;
}

void TCPConnection::onConnectFailed() {
  delete this;
}

const char* TCPConnection::getName() {
  return ipText_.c_str();
}

void TCPConnection::sendPacket(std::unique_ptr<TCPPacket> packet) {
  if (!packet) return;
  // Counted before it is queued, so the task thread never takes out more than was added.
  queuedBytes_.fetch_add(packet->getTotalSize());
  sendQueue_.append(packet.release());
  // Counted once queued, and before the wake below, so a task thread that missed it is woken.
  queuedPackets_.fetch_add(1);
  // From another thread the task thread may be waiting without watching for writing.
  if (SocketPool* pool = getSocketPool()) pool->wakeTaskThread();
}

void TCPConnection::disconnect() {
  closing_.store(1);
  if (SocketPool* pool = getSocketPool()) pool->wakeTaskThread();
}

void TCPConnection::dropUnfinishedFrame() {
  readPacket_.reset();
  end();
}

void TCPConnection::setFrameBudget(FrameBudget* budget) {
  requireInDebug(readPacket_.getBodyCapacity() == 0, "setFrameBudget while a frame body is held");
  frameBudget_ = budget;
}

void TCPConnection::keepOutOfFrameBudget() {
  requireInDebug(getSocketPool() == nullptr, "keepOutOfFrameBudget after attach");
  outOfFrameBudget_ = true;
}

bool TCPConnection::awaitsFrame(uint8_t opcode, uint32_t length) const {
  (void)opcode;
  (void)length;
  return false;
}

bool TCPConnection::mayHold(uint8_t opcode, uint32_t held, uint32_t wanted) {
  if (held == 0) frameAwaited_ = awaitsFrame(opcode, readPacket_.getLength());
  return frameAwaited_ || !frameBudget_ || frameBudget_->grow(this, held, wanted);
}

void TCPConnection::released(uint32_t held) {
  if (frameBudget_ && !frameAwaited_) frameBudget_->release(this, held);
  frameAwaited_ = false;
}

void TCPConnection::setSendQueueCap(int64_t capBytes, int stallMs) {
  sendQueueCap_.store(capBytes > 0 ? capBytes : kNoSendQueueCap);
  sendQueueStallMs_.store(stallMs > 0 ? stallMs : 0);
}

bool TCPConnection::isOverSendQueueCap() const {
  int64_t cap = sendQueueCap_.load();
  return cap != kNoSendQueueCap && queuedBytes_.load() > cap;
}

void TCPConnection::tick(int elapsedMs) {
  ClockedConnection::tick(elapsedMs);
  bool moved = sentSinceTick_;
  sentSinceTick_ = false;
  // Only a stall counts: a far end that takes bytes, however slowly, is draining its queue.
  if (!isOverSendQueueCap() || moved) {
    overCapMs_ = 0;
    return;
  }
  // Held just past the limit, so a long run of slices cannot overflow it.
  int stallMs = sendQueueStallMs_.load();
  overCapMs_ = static_cast<int>(
      std::min<int64_t>(static_cast<int64_t>(overCapMs_) + std::max(elapsedMs, 0), stallMs + 1));
  if (overCapMs_ >= stallMs && !closing_.load()) {
    getUIGateway()->debug("Send queue over %lld bytes for %d ms: dropping %s\n",
                          static_cast<long long>(sendQueueCap_.load()), overCapMs_, getIPText());
    disconnect();
  }
}

void TCPConnection::end() {
  if (ended_) return;
  ended_ = true;
  if (socketPool_) getSocketPool()->remove(this);
}

int TCPConnection::wantedEvents() const {
  if (ended_) return kReadyError;
  // A close asked for from another thread is acted on in the next slice that serves the sockets:
  // any event will do.
  if (closing_.load()) return kReadyRead | kReadyWrite | kReadyError;
  int events = kReadyError;
  if (!isOverSendQueueCap()) events |= kReadyRead;
  if (hasQueuedPackets() || hasPendingOutput()) events |= kReadyWrite;
  return events;
}

bool TCPConnection::hasBufferedWork() const {
  return !ended_ && hasPendingInput() && !isOverSendQueueCap();
}

void TCPConnection::sliceNotServed() {
  // Nothing was ready: with budget left the pool watched its socket for reading and nothing came.
  readHeldBack_ = receiveBudget == 0;
}

bool TCPConnection::doTask() {
  if (ended_) return false;
  if (closing_.load()) {
    end();
    return false;
  }
  bool worked = false;
  try {
    int flags = socket_->ready_in_set(getSocketPool()->getSocketSet(),
                                      kReadyRead | kReadyWrite | kReadyError);
    if (flags & kReadyError) {
      end();
      return false;
    }
    // Over the send-queue cap nothing is read, so the far end makes no new answers until it has
    // taken what is queued.
    if (((flags & kReadyRead) || hasPendingInput()) && !isOverSendQueueCap()) {
      readInput();
      if (receiveBudget != 0) worked = true;
    }
    readHeldBack_ = receiveBudget == 0;
    if (!ended_ && (flags & kReadyWrite) && (hasQueuedPackets() || hasPendingOutput())) {
      writeOutput();
      if (sendBudget != 0) worked = true;
    }
  } catch (i4_err&) {
    getUIGateway()->debug("Exception in TCPConnection::doTask %d\n", static_cast<int>(ip_));
    end();
  }
  return worked;
}

void TCPConnection::flushOutput() {
  if (ended_ || !socket_) return;
  int budget = sendBudget;
  sendBudget = kUnlimitedBudget;
  // As long as the socket takes everything gathered and more is queued.
  for (;;) {
    int64_t before = queuedBytes_.load();
    writeOutput();
    if (ended_ || hasPendingOutput() || !sendQueue_.first() || queuedBytes_.load() == before) break;
  }
  sendBudget = budget;
}

namespace {

// The task thread's buffer for the reads and writes of kIoChunk bytes, made on first use.
uint8_t* ioChunk() {
  thread_local std::vector<uint8_t> chunk;
  if (chunk.empty()) chunk.resize(TCPConnection::kIoChunk);
  return chunk.data();
}

}  // namespace

void TCPConnection::takeInput(const uint8_t* bytes, int count) {
  // The frames are assembled from memory; the stream never writes to it.
  i4_ram_file_class source(const_cast<uint8_t*>(bytes), static_cast<uint32_t>(count), 0);
  while (source.tell() < count && !ended_ && !isOverSendQueueCap()) {
    int64_t before = source.tell();
    if (!readPacketFrom(&source) || source.tell() == before) break;
  }
  if (ended_) return;
  int64_t taken = source.tell();
  pendingInput_.assign(bytes + taken, bytes + count);
}

void TCPConnection::readInput() {
  if (hasPendingInput()) {
    std::vector<uint8_t> pending;
    pending.swap(pendingInput_);
    takeInput(pending.data(), static_cast<int>(pending.size()));
    if (ended_ || hasPendingInput()) return;
  }
  if (receiveBudget != kUnlimitedBudget || !readsInBulk()) {
    // Read within the budget exactly as the frames take it, and at most two frames a slice: a
    // step for the header, one for the body.
    if (readPacket() && !ended_) readPacket();
    return;
  }
  uint8_t* chunk = ioChunk();
  for (int round = 0; round < kIoRounds && !ended_; ++round) {
    int n = socket_->read(chunk, kIoChunk);
    if (n < 0) {
      end();
      return;
    }
    if (n == 0) return;
    takeInput(chunk, n);
    if (hasPendingInput() || n < kIoChunk) return;
  }
}

int64_t TCPConnection::bytesNotTaken() const {
  const int64_t held = static_cast<int64_t>(pendingOutput_.size());
  return socket_ && !ended_ ? held + socket_->unacked_bytes() : held;
}

void TCPConnection::writeOutput() {
  if (hasPendingOutput()) {
    int n = socket_->write(pendingOutput_.data(), static_cast<int>(pendingOutput_.size()));
    if (n < 0) {
      end();
      return;
    }
    if (n > 0) sentSinceTick_ = true;
    pendingOutput_.erase(pendingOutput_.begin(), pendingOutput_.begin() + n);
    if (hasPendingOutput()) return;
    // The memory goes back once the socket has taken the rest.
    std::vector<uint8_t>().swap(pendingOutput_);
  }
  uint8_t* chunk = ioChunk();
  for (int round = 0; round < kIoRounds && !ended_; ++round) {
    i4_ram_file_class out(chunk, kIoChunk, 0);
    bool closeNow = false;
    TCPPacket* head = sendQueueHead();
    while (head) {
      if (head->isCloseAfter()) {
        closeNow = true;
        break;
      }
      int n = 0;
      int r = head->writeOut(&out, n);
      bytesSent_ += n;
      if (r != Packet::kComplete) break;
      // onSent may queue more, at the end, or take a use that makes a close marker behind it void.
      std::unique_ptr<TCPPacket> done = takeQueuedHead(head);
      done->onSent();
      head = sendQueueHead();
    }
    int gathered = static_cast<int>(out.tell());
    int n = gathered > 0 ? socket_->write(chunk, gathered) : 0;
    if (n < 0) {
      end();
      return;
    }
    if (n > 0) sentSinceTick_ = true;
    if (n < gathered) {
      pendingOutput_.assign(chunk + n, chunk + gathered);
      return;
    }
    if (closeNow) {
      end();
      return;
    }
    if (gathered < kIoChunk) return;
  }
}

bool TCPConnection::readPacket() {
  return readPacketFrom(socket_);
}

bool TCPConnection::readPacketFrom(i4_file* source) {
  if (ended_ || !source) return false;
  int n = 0;
  int r = readPacket_.readFrom(source, n);
  bytesReceived_ += n;
  readHeldBack_ = receiveBudget == 0;
  if (r == Packet::kError) {
    readPacket_.reset();
    end();
    return false;
  }
  if (r == Packet::kComplete) {
    // A refused packet ends the connection and is never handed on again.
    if (!dispatchPacket(readPacket_.body())) {
      end();
      return false;
    }
    readPacket_.reset();
  }
  return true;
}

bool TCPConnection::dispatchPacket(i4_file* body) {
  uint8_t opcode = body->read_8();
  if (!packetFits(opcode, body)) return false;
  if (firstPacketSeen_) return onPacket(opcode, body);
  firstPacketSeen_ = 1;
  return onFirstPacket(opcode, body);
}

std::unique_ptr<TCPPacket> TCPConnection::takeQueuedHead(TCPPacket* head) {
  // Only the task thread takes packets out (here and in the destructor), so the head is still the
  // first packet.
  sendQueue_.dropFirst();
  queuedPackets_.fetch_sub(1);
  queuedBytes_.fetch_sub(head->getTotalSize());
  return std::unique_ptr<TCPPacket>(head);
}

TCPPacket* TCPConnection::sendQueueHead() {
  auto* head = static_cast<TCPPacket*>(sendQueue_.first());
  while (head && head->isCloseAfter() && !closeMarkerStands()) {
    takeQueuedHead(head);  // dropped unsent
    head = static_cast<TCPPacket*>(sendQueue_.first());
  }
  return head;
}

bool TCPConnection::sendNext() {
  TCPPacket* head = sendQueueHead();
  if (!head) return false;
  if (head->isCloseAfter()) {
    end();
    return false;
  }
  int n = 0;
  int r = head->writeTo(socket_, n);
  bytesSent_ += n;
  if (n > 0) sentSinceTick_ = true;
  if (r == Packet::kNotYet) return false;
  std::unique_ptr<TCPPacket> done = takeQueuedHead(head);
  if (r == Packet::kError) {
    end();
    return false;
  }
  done->onSent();
  return true;
}

void TCPConnection::connect(SocketPool* pool, int timeoutMs, ConnectWatcher* watcher) {
  bool connected = false;
  // A connection that already has a socket is not connected again: it fails like any other
  // attempt, so its owner hears of it and the destination is not left pending.
  if (!socket_) {
    try {
      i4_protocol* protocol = pool != nullptr ? pool->protocol() : nullptr;
      if (!protocol) {
        getUIGateway()->print("ERROR: Protocol NULL\n");
      } else if (std::unique_ptr<i4_address> address{protocol->resolve(ipText_.c_str())}) {
        address->set_port(port_);
        socket_ = protocol->connect(address.get(), I4_SOCKET_STREAM, false);
        if (socket_ && (!watcher || watcher->watchSocket(this, socket_))) {
          struct Unwatch {
            ConnectWatcher* watcher;
            TCPConnection* connection;
            ~Unwatch() {
              if (watcher) watcher->unwatchSocket(connection);
            }
          } unwatch{watcher, this};
          // Only writable without an error is a connection; a time-out or a refusal is not.
          connected = socket_->wait(kReadyWrite | kReadyError, timeoutMs) == kReadyWrite;
        }
      }
    } catch (i4_err&) {
      connected = false;
    }
  }
  if (watcher) watcher->attemptEnded(this);
  if (connected) {
    socket_->set_blocking(false);
    connected_ = 1;
    pool->add(this);
  } else {
    pool->connectFailed(this);
  }
}
