/*
 * Gives each connection an owned socket and one-time membership of a pool's socket set, keeps the
 * per-thread slice budgets, turns byte counts into rate samples and reads IPv4 addresses out of
 * socket addresses.
 */
#include "foundation/Connection.h"

#include <cstring>

#include "foundation/IpAddress.h"
#include "foundation/SocketPool.h"
#include "v4oru/file/file.h"
#include "v4oru/network/address.h"
#include "v4oru/network/socket.h"
#include "v4oru/string/string.h"

thread_local int receiveBudget = kUnlimitedBudget;
thread_local int sendBudget = kUnlimitedBudget;

Connection::~Connection() {
  if (socket_) {
    socket_->close();
    delete socket_;
    socket_ = nullptr;
  }
}

bool Connection::attach(SocketPool* pool) {
  if (!socket_ || !attachable_ || !pool) return false;
  // Cleared before anything else, so a second call returns false even when it names the same pool.
  attachable_ = 0;
  socket_->add_to_set(pool->getSocketSet(), kReadyRead | kReadyWrite | kReadyError);
  // Stored last with release order, so a thread that reads the pool with acquire order
  // (getSocketPool) and sees it also sees the socket already in the set.
  socketPool_.store(pool, std::memory_order_release);
  return true;
}

void Connection::detach() {
  if (socket_ && socketPool_) socket_->remove_from_set(getSocketPool()->getSocketSet());
  delete this;
}

const char* Connection::describe(i4_string& text) {
  (void)text;
  return "???";
}

uint32_t Connection::getLocalIP() {
  if (!socket_) return 0;
  i4_address* local = socket_->local_address();
  uint32_t ip = addressToIP(local);
  delete local;
  return ip;
}

const char* Connection::getPeerIPText(i4_string& text) {
  if (!socket_) return text.c_str();
  i4_address* peer = socket_->peer_address();
  ipToString(addressToIP(peer), text);
  delete peer;
  return text.c_str();
}

void ClockedConnection::tick(int elapsedMs) {
  elapsed_ += elapsedMs;
  // Samples are taken only past kSamplePeriodMs: with ticks of 600 ms the first sample comes at
  // 1200 ms, and 2400 bytes sent by then store 2.0 bytes per ms.
  if (elapsed_ <= kSamplePeriodMs) return;
  sendRates_[rateIndex_] = static_cast<float>(bytesSent_) / static_cast<float>(elapsed_);
  receiveRates_[rateIndex_] = static_cast<float>(bytesReceived_) / static_cast<float>(elapsed_);
  rateIndex_ = (rateIndex_ + 1) % kRateSamples;
  float sent = 0;
  float received = 0;
  for (int i = 0; i < kRateSamples; ++i) {
    sent += sendRates_[i];
    received += receiveRates_[i];
  }
  // All slots count, the unfilled ones as 0, so after that first sample the average is 2.0 / 8 =
  // 0.25.
  avgSendRate_ = sent / kRateSamples;
  avgReceiveRate_ = received / kRateSamples;
  elapsed_ = 0;
  totalSent_ += bytesSent_;
  totalReceived_ += bytesReceived_;
  bytesSent_ = 0;
  bytesReceived_ = 0;
}

uint32_t addressToIP(i4_address* address) {
  if (!address) return 0;
  uint8_t bytes[4] = {0, 0, 0, 0};
  i4_ram_file_class file(bytes, sizeof bytes, 0);
  address->write(&file);
  uint32_t ip = 0;
  // The bytes in memory order are the address: copy them as they are.
  static_assert(sizeof ip == sizeof bytes);
  std::memcpy(&ip, bytes, sizeof ip);
  return ip;
}

const char* addressToString(i4_address* address, i4_string& text) {
  return ipToString(addressToIP(address), text);
}
