#pragma once
// Every network endpoint (a TCP link, a listening door, the UDP annex) is a Connection driven by
// one SocketPool in the task thread's slices. All connections share two byte budgets per slice,
// one per direction; every transport read and write is clipped by the matching budget and
// charged to it, which is how the bandwidth limits take effect.
#include <atomic>
#include <cstdint>

class SocketPool;
class i4_socket;
class i4_address;
class i4_string;

// A budget at this value means "unlimited"; budgets never exceed it.
constexpr int kUnlimitedBudget = 0x0FFFFFFF;

// The byte budgets of the current slice, kept by the thread that runs it (the task thread).
extern thread_local int receiveBudget;
extern thread_local int sendBudget;

// Lowers a budget by n bytes moved (n > 0), never below 0.
inline void chargeBudget(int& budget, int n) {
  if (n <= 0) return;
  budget = budget > n ? budget - n : 0;
}

// Ready flags of a socket-set wait.
constexpr int kReadyRead = 1;
constexpr int kReadyWrite = 2;
constexpr int kReadyError = 4;

class Connection {
 public:
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  // Closes and deletes the socket, if any.
  virtual ~Connection();

  // Elapsed milliseconds of the slice, for rate keeping; nothing in the base.
  virtual void tick(int elapsedMs) { (void)elapsedMs; }
  // One slice of socket work; true when it did work.
  virtual bool doTask() = 0;
  // A slice in which no socket was ready: the connection was ticked and not served. Nothing in the
  // base.
  virtual void sliceNotServed() {}
  // Before the connection is closed for good: what it has queued goes out as far as the socket
  // takes it without waiting. Nothing in the base.
  virtual void flushOutput() {}
  // False without a socket or when already attached once; otherwise the socket joins the pool's
  // socket set (read, write, error) and the pool is remembered.
  virtual bool attach(SocketPool* pool);
  // The ready flags the pool's idle wait should end for: a flag this slice could not act on
  // (nothing to send, reading held back) would end every wait at once and spin the thread.
  virtual int wantedEvents() const { return kReadyRead | kReadyWrite | kReadyError; }
  // Work that no socket event announces: bytes already read and not yet taken. The pool serves
  // such a connection as if its socket were ready.
  virtual bool hasBufferedWork() const { return false; }
  // Only the pool calls this: the socket leaves the pool's set, then the connection is deleted.
  virtual void detach();
  // A one-line description; constant texts leave the string untouched.
  virtual const char* describe(i4_string& text);

  // IPv4 address of the socket's local end (0 without a socket).
  uint32_t getLocalIP();
  // With a socket: the dotted peer address (0.0.0.0 when there is none) set into text; without
  // one, text is returned unchanged.
  const char* getPeerIPText(i4_string& text);

  i4_socket* getSocket() const { return socket_; }
  SocketPool* getSocketPool() const { return socketPool_.load(std::memory_order_acquire); }
  bool isAttachable() const { return attachable_ != 0; }

  int getBytesSent() const { return bytesSent_; }
  int getBytesReceived() const { return bytesReceived_; }
  void setBytesSent(int n) { bytesSent_ = n; }
  void setBytesReceived(int n) { bytesReceived_ = n; }

 protected:
  // Takes ownership of the socket.
  void setSocket(i4_socket* socket) { socket_ = socket; }

  uint8_t attachable_ = 1;
  // Set once, on the task thread; read by other threads that wake it (TCPConnection::disconnect).
  std::atomic<SocketPool*> socketPool_{nullptr};
  i4_socket* socket_ = nullptr;
  // Bytes moved since the last rate sample.
  int bytesSent_ = 0;
  int bytesReceived_ = 0;
};

// Rate statistics: every concrete connection derives from this. Rates are bytes per millisecond
// (numerically KB/s of 1000 bytes, the unit of the speed limits).
class ClockedConnection : public Connection {
 public:
  static constexpr int kRateSamples = 8;
  // A sample is taken once more than this many milliseconds have accumulated.
  static constexpr int kSamplePeriodMs = 1000;

  void tick(int elapsedMs) override;

  float getAverageSendRate() const { return avgSendRate_; }
  float getAverageReceiveRate() const { return avgReceiveRate_; }
  int64_t getTotalSent() const { return totalSent_; }
  int64_t getTotalReceived() const { return totalReceived_; }
  float getSendRateSample(int i) const { return sendRates_[i]; }
  float getReceiveRateSample(int i) const { return receiveRates_[i]; }

 protected:
  int elapsed_ = 0;
  float sendRates_[kRateSamples] = {};
  float receiveRates_[kRateSamples] = {};
  int rateIndex_ = 0;
  float avgSendRate_ = 0;
  float avgReceiveRate_ = 0;
  int64_t totalSent_ = 0;
  int64_t totalReceived_ = 0;
};

// The four bytes an address writes (first dotted number first) as a u32; 0 for null.
uint32_t addressToIP(i4_address* address);
// ipToString of addressToIP.
const char* addressToString(i4_address* address, i4_string& text);
