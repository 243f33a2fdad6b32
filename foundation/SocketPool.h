#pragma once
// The socket pool: a task of the task thread that owns every live connection, waits for all their
// sockets with one poll per slice, lets each connection work within the byte budgets, and applies
// the additions and removals that any thread queued only at the end of the slice, so the live list
// never changes while it is walked.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/FrameBudget.h"
#include "foundation/LL.h"
#include "foundation/TaskThread.h"
#include "foundation/TimeSliceTask.h"
#include "v4oru/threads/threads.h"

class Connection;
class NetProtocolHolder;
class TCPConnection;
class WakeSignal;
class i4_protocol;
class linux_event_set;

class SocketPool : public TimeSliceTask, public ConnectionCounter, public IdleWait {
 public:
  // Its connections, doors and annexes use the protocol the holder has when they need one; throws
  // i4_err "SocketPool :prot null" when the holder has none.
  explicit SocketPool(NetProtocolHolder& protocols);
  SocketPool(const SocketPool&) = delete;
  SocketPool& operator=(const SocketPool&) = delete;
  // Applies the queued changes, then destroys every connection still live.
  ~SocketPool() override;

  // Looks at the sockets without waiting and serves those with work: the waiting is done by the
  // task thread's idle pause (waitIdle), so a pass in which any task worked goes on at once. After
  // an idle wait the slice takes that wait's look instead of looking again.
  bool run(int32_t elapsedMs) override;
  // Task thread: one wait on the socket set until a live socket has what its connection can act
  // on within the budgets the last slice left, or the wake descriptor (which joins the set and
  // stays) is readable, for at most ms.
  void waitIdle(int ms, int wakeDescriptor) override;
  // End of every slice: queued additions become live and attached, queued removals are destroyed,
  // then failed connects are reported to their owners. Task thread only.
  virtual void applyChanges();

  // Any thread: the protocol the pool's sockets are made through now (null when the holder has
  // none).
  i4_protocol* protocol() const;

  // Any thread. Queues the connection (which must have its socket) for the end of the slice; a
  // second add before then is ignored. Null is ignored.
  void add(Connection* connection);
  // The same for a connection handed over by its owner: from here the pool owns it.
  void add(std::unique_ptr<Connection> connection);
  // Any thread. Queues the connection for destruction at the end of the current or next slice;
  // the caller must not touch it afterwards. Removing twice, or removing what is not in the pool,
  // destroys nothing twice. Null is ignored.
  void remove(Connection* connection);
  // Once no slice runs any more, before the pool is deleted: every live connection sends what it
  // has queued as far as its socket takes it at once (Connection::flushOutput).
  void flushOutput();
  // Any thread: an outgoing connect that failed (on its connect thread, or because that thread
  // could not be created). Its owner hears of it through onConnectFailed at the end of the next
  // slice, on the task thread, with no lock of the caller's held. The pool owns the connection
  // until then; one still waiting when the pool is destroyed is destroyed unreported.
  void connectFailed(TCPConnection* connection);
  // One user message "(%d) %s" per live connection, numbered from 1.
  void print();
  // Each live connection's description, in service order, taken under both locks (callers that
  // show them to the user clean them first: they carry names from the network).
  std::vector<std::string> describeLive();

  // What ends the task thread's idle wait (null: nothing). Additions, removals, failed connects,
  // and closes and packets of live connections that other threads hand over notify it, so they are
  // acted on at once instead of after the pause. Set while no other thread uses the pool.
  void setWakeSignal(WakeSignal* signal) { wake_.store(signal); }
  // Any thread: notifies the wake signal unless called on the task thread, whose current pass
  // acts on what it queued.
  void wakeTaskThread();

  // What the unfinished incoming frames of all its connections may hold. Task thread.
  FrameBudget& frameBudget() { return frameBudget_; }

  // Live connections plus queued additions not yet live.
  int connectionCount() const override { return count_.load(); }
  linux_event_set* getSocketSet() const { return socketSet_; }
  // Live connections in service order. Task thread only (or under both locks, addition first).
  LL& liveList() { return live_; }

 protected:
  // Destroys the connections of a removal batch; hook for totals kept by subclasses.
  virtual void onRemoving(Connection* connection) { (void)connection; }
  // tick() then doTask() of each live connection attached to this pool; true when any did work.
  bool serveLive(int32_t elapsedMs);
  // tick() then sliceNotServed() of each, for a slice in which no socket was ready.
  void tickLive(int32_t elapsedMs);
  // Sets what the idle wait ends for at each live socket: what its connection can act on
  // (Connection::wantedEvents) within the budgets the last slice left. True when a connection has
  // buffered work (hasBufferedWork), found on the same walk.
  bool watchWanted();
  // The look at the sockets of a slice: the sockets with any ready flag (a slice serves every
  // connection once any socket is ready, which is also when timers and closes are acted on); a
  // connection with buffered work counts as a ready socket. Takes in what changed without
  // waiting, unless the idle wait just did.
  int lookAtSockets();
  bool hasBufferedWork();
  // The live connections in service order, from the array the task thread walks.
  template <class Visit>
  void forEachServed(Visit&& visit);
  // The service order moves on by one, as the live list's first goes to its end.
  void rotateOrder();
  // After the live list changed.
  void rebuildOrder();

  LL removals_;
  LL additions_;
  mutable i4_mutex additionLock_;
  mutable i4_mutex removalLock_;
  LL live_;
  // The live list as an array, for the walks of every slice (a walk of the list's cells would
  // miss the cache at each): order_[first_] is the live list's first. Task thread only.
  std::vector<Connection*> order_;
  size_t first_ = 0;
  // Failed outgoing connects waiting for the next slice, under their own lock (innermost).
  i4_mutex failedLock_;
  std::vector<TCPConnection*> failedConnects_;
  linux_event_set* socketSet_ = nullptr;
  NetProtocolHolder& protocols_;
  // The idle wait took in what changed; the next slice's look takes that.
  bool lookedInIdleWait_ = false;
  std::atomic<int> count_{0};
  std::atomic<WakeSignal*> wake_{nullptr};
  FrameBudget frameBudget_;
};
