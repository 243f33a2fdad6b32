#pragma once
// Outgoing TCP connections are made on a short-lived ConnectThread each, so that the connect wait
// never blocks the task thread. The registry keeps one attempt per destination at a time and
// outlives every connect thread it started: its destructor cancels the waits still running and
// waits for their threads to let go of it.
#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "foundation/TCPConnection.h"
#include "foundation/Thread.h"
#include "v4oru/threads/threads.h"

class ConnectThread;
class SocketPool;
class i4_socket;

class ConnectRegistry : public ConnectWatcher {
 public:
  // Successful connections join the pool. The time-out is the connect wait of every attempt.
  explicit ConnectRegistry(SocketPool* pool,
                           int connectTimeoutMs = TCPConnection::kConnectTimeoutMs);
  ConnectRegistry(const ConnectRegistry&) = delete;
  ConnectRegistry& operator=(const ConnectRegistry&) = delete;
  // Refuses new attempts, closes the sockets still waiting to connect and waits until every
  // connect thread has finished with the registry and the pool.
  ~ConnectRegistry() override;

  // Starts connecting; the connection is handed over in every case. False (and the connection
  // deleted) when an attempt to the same address and port is pending or the registry is stopping.
  // Otherwise true, and a failure (also of a thread that could not be created) reaches the
  // connection's onConnectFailed in a later slice of the pool. A null connection: true.
  bool connectAsync(TCPConnection* connection);
  // The pending connection to the same address and port, or null. The caller holds the mutex.
  // Only the destination recorded when each attempt started is compared.
  TCPConnection* findPending(TCPConnection* connection);
  // A connect thread's last step: it lets go of the registry. The attempt left the pending list
  // already (attemptEnded), while its connection still lived.
  void threadLeaves();

  // Attempts whose connect thread is not done yet, those already decided included: when none is
  // left, every connection they made is in the pool.
  int pendingCount();
  SocketPool* getSocketPool() const { return socketPool_; }
  int getConnectTimeout() const { return connectTimeoutMs_; }

  // Connect threads: the socket whose connect is being waited for, and the end of that wait.
  // False when the registry is stopping (the caller then fails the attempt).
  bool watchSocket(TCPConnection* connection, i4_socket* socket) override;
  void unwatchSocket(TCPConnection* connection) override;
  // The destination takes a new attempt from here on, however late the thread's last step comes.
  void attemptEnded(TCPConnection* connection) override;

 protected:
  // Starts an attempt's thread; false when the thread could not be created (then it is not
  // running and the caller deletes it). Tests replace it to make creation fail.
  virtual bool startConnectThread(ConnectThread* thread);
  // Run by each connect thread just before it lets go of the registry; tests hold threads there.
  // Not a virtual call: the registry's destructor may be under way while a thread ends.
  std::function<void()> beforeThreadLeaves_;

 private:
  struct Pending {
    TCPConnection* connection;
    uint32_t ip;
    int port;
    // The socket being waited on, while the wait runs; closing it cancels the wait.
    i4_socket* socket;
  };
  Pending* find(TCPConnection* connection);

  i4_mutex mutex_;
  std::vector<Pending> pending_;
  SocketPool* socketPool_;
  int connectTimeoutMs_;
  bool stopping_ = false;
  // Connect threads started and not yet done with the registry.
  std::atomic<int> running_{0};
};

class ConnectThread : public Thread {
 public:
  ConnectThread(TCPConnection* connection, ConnectRegistry* registry, SocketPool* pool);
  // The thread object deletes itself once its one pass is done.
  void onFinished() override;
  // Connect, end the loop, leave the pending list.
  void run() override;

 private:
  TCPConnection* connection_;
  ConnectRegistry* registry_;
  SocketPool* socketPool_;
};
