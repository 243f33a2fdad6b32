#pragma once
// A framed TCP link served in the socket pool's slices: queued packets go out as far as the send
// budget allows, incoming frames are assembled within the receive budget and each complete one is
// handed to the handler with its opcode. The base of the index-server link, the peers and the
// remote controller.
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/Connection.h"
#include "foundation/FrameBudget.h"
#include "foundation/LL.h"
#include "foundation/Packet.h"
#include "v4oru/string/string.h"

class SocketPool;
class TCPConnection;
class i4_socket;

// Shown the socket of an outgoing connect while its wait runs, so that it can cancel the wait by
// closing the socket (the connect registry, which sits above the connections it starts).
class ConnectWatcher {
 public:
  virtual ~ConnectWatcher() = default;
  // False when the attempt must fail at once.
  virtual bool watchSocket(TCPConnection* connection, i4_socket* socket) = 0;
  // The end of that wait.
  virtual void unwatchSocket(TCPConnection* connection) = 0;
  // The attempt is decided, just before the connection goes to the pool (joined or failed); from
  // then on the pool may destroy it at any moment.
  virtual void attemptEnded(TCPConnection* connection) = 0;
};

// The send queue's cap: a far end that asks and never reads would otherwise make the client hold
// every answer. With a cap set, a connection whose queued bytes exceed it is not read from (so it
// makes no new answers) until its queue drains to the cap or below; one that stays over the cap
// without taking a byte for the stall time is dropped (one that reads, however slowly, is
// draining). Every queued packet counts, from sendPacket until it is fully sent and freed, so
// whatever a connection queues for itself (answers, events, data blocks) falls under its cap. No
// cap by default: each kind of connection sets the one its traffic needs with setSendQueueCap and
// can read queuedBytes and isOverSendQueueCap; a subclass that overrides tick calls
// TCPConnection::tick, which keeps the stall time.
class TCPConnection : public ClockedConnection, private FrameHolder {
 public:
  // How long an outgoing connect may take.
  static constexpr int kConnectTimeoutMs = 8000;
  // No cap on the send queue.
  static constexpr int64_t kNoSendQueueCap = 0;
  // How long a connection may stay over its send-queue cap, sending nothing, before it is dropped.
  static constexpr int kSendQueueStallMs = 30000;

  // Outgoing: connected later on a connect thread. ip holds the dotted numbers in memory order.
  TCPConnection(uint32_t ip, int port, uint8_t protocol = kPacketProtocol);
  // Accepted: takes ownership of the socket.
  TCPConnection(i4_socket* accepted, uint8_t protocol = kPacketProtocol);
  // Deletes every packet still queued; the socket goes with the Connection.
  ~TCPConnection() override;

  // Rates, and the time spent over the send-queue cap.
  void tick(int elapsedMs) override;
  bool doTask() override;
  // Reading unless over the send-queue cap, writing only with something queued.
  int wantedEvents() const override;
  // Pending input it can take now.
  bool hasBufferedWork() const override;
  // Whether its read was held back is of this slice too (readHeldBack).
  void sliceNotServed() override;
  // Whole packets while the socket takes them, up to a close-after marker; no budget applies.
  void flushOutput() override;
  // Connection::attach, then onConnected when an outgoing connect succeeded.
  bool attach(SocketPool* pool) override;
  const char* describe(i4_string& text) override;

  // One packet, the body positioned after the opcode; false ends the connection. Default: a debug
  // line, the packet dropped, the connection kept.
  virtual bool onPacket(uint8_t opcode, i4_file* body);
  // The connection's first packet; default onPacket.
  virtual bool onFirstPacket(uint8_t opcode, i4_file* body);
  // Asked of every packet, the first one too, before its handler runs: false refuses it, which
  // ends the connection. A protocol served by a family of connection classes checks here what
  // all of them must (the fixed fields a request starts with), so no subclass's handler can come
  // first. Default: every packet passes.
  virtual bool packetFits(uint8_t opcode, i4_file* body);
  // A new connection of the same kind on an accepted socket; none by default.
  virtual TCPConnection* createForSocket(i4_socket* socket);
  // Whether a slice may read many frames at once (kIoChunk bytes, kIoRounds times) instead of
  // two. Only for a connection whose handlers queue their answers at once, so that the send-queue
  // cap, checked before each frame, stops a flood of requests; not one whose answers come later
  // (through messages), which would all be asked for before the first was queued.
  virtual bool readsInBulk() const { return false; }
  // Outgoing connect done and attached (task thread).
  virtual void onConnected() {}
  // Outgoing connect failed: raised by the socket pool at the end of a slice (task thread).
  // Default: deletes the connection.
  virtual void onConnectFailed();
  // Default: the dotted IP text.
  virtual const char* getName();
  // Asked when a close-after marker reaches the head of the send queue (task thread): false
  // drops the marker and the connection goes on, for a connection whose reason to close went
  // away after the marker was queued. Default: the marker closes.
  virtual bool closeMarkerStands() { return true; }

  // Any thread. The connection owns the packet from now on.
  void sendPacket(std::unique_ptr<TCPPacket> packet);
  // Any thread. Marks the connection for closing; it removes itself at its next slice.
  void disconnect();
  // Task thread. The budget its unfinished frames count against: its pool's, from attach on (null:
  // none). Set while no frame body is held, so a frame leaves the budget it was counted in (checked
  // in debug builds).
  void setFrameBudget(FrameBudget* budget);
  // Before attach (checked in debug builds): its frames stay out of the pool's budget. For a link
  // the client trusts (the server link, a controller), bounded by its own frame cap, which must not
  // be the one dropped when peers fill the budget.
  void keepOutOfFrameBudget();
  // Whether a frame of that opcode and declared length answers a request this connection made and
  // still waits for (a data block it asked for): such a frame stays out of the frame budget, so
  // frames of strangers filling it never cost the answer. Asked as the frame's body first takes
  // memory; the answer holds for that frame. An override bounds what it lets in by what it asked
  // for, and lets in only the opcode that answers it. Default: none.
  virtual bool awaitsFrame(uint8_t opcode, uint32_t length) const;
  // Task thread, from the frame budget: frees the frame being received and ends the connection.
  void dropUnfinishedFrame();

  // The blocking outgoing connect, run on a connect thread: on success the connection joins the
  // pool, otherwise the pool reports the failure in its next slice (also for a connection that
  // already has a socket). The wait for the connect gives up after timeoutMs.
  // With a watcher, the socket is shown to it while the wait runs.
  void connect(SocketPool* pool, int timeoutMs = kConnectTimeoutMs,
               ConnectWatcher* watcher = nullptr);

  // Bytes taken from the socket in one read, and handed to it in one write, while a slice moves
  // data: the frames in them are assembled (or gathered) in memory, so many small frames cost one
  // system call, not one or two each.
  static constexpr int kIoChunk = 64 * 1024;
  // How many such reads, and writes, one slice makes at most for one connection: the others get
  // their turn.
  static constexpr int kIoRounds = 4;

  // One read step from the socket: assembles the frame and dispatches it when complete. True when
  // another read may follow in this slice.
  bool readPacket();
  // The same over any byte stream (the fuzzer feeds memory).
  bool readPacketFrom(i4_file* source);
  // The head packet of the send queue, or part of it; true when a whole packet went out.
  bool sendNext();
  // Bytes read from the socket and not yet taken into frames (the connection stopped taking them
  // part way: over its send-queue cap, or out of receive budget). Served before the socket.
  bool hasPendingInput() const { return !pendingInput_.empty(); }
  // Bytes gathered from whole packets that the socket has not taken yet.
  bool hasPendingOutput() const { return !pendingOutput_.empty(); }
  // Bytes of the packets written out (see TCPPacket::writeOut) that the far end has not taken
  // yet: gathered and not handed to the socket, or in the system's send buffer unacknowledged.
  // They are the last ones written. Task thread.
  int64_t bytesNotTaken() const;
  // Packets in the send queue, without taking its lock (every slice asks this of every
  // connection): exact on the task thread, which alone takes packets out; a packet another thread
  // is queueing counts once it is in, and its sender wakes the task thread after that.
  bool hasQueuedPackets() const { return queuedPackets_.load() > 0; }

  // Caps the bytes queued for sending (kNoSendQueueCap: none) and sets how long the queue may stay
  // over it before the connection is dropped. Any thread; applies from the next slice.
  void setSendQueueCap(int64_t capBytes, int stallMs = kSendQueueStallMs);
  int64_t sendQueueCap() const { return sendQueueCap_.load(); }
  int sendQueueStallMs() const { return sendQueueStallMs_.load(); }
  // Bytes of the packets queued and not yet freed (the head's sent part included).
  int64_t queuedBytes() const { return queuedBytes_.load(); }
  // A cap is set and the queued bytes exceed it: the connection is not read from.
  bool isOverSendQueueCap() const;
  // Milliseconds spent over the cap without a byte sent (task thread).
  int overSendQueueCapMs() const { return overCapMs_; }
  // Whether its read was held back by the last slice's receive budget (the user's download limit):
  // the budget was spent when its read step ended, or before its turn came, or, in a slice that
  // served no connection, the pool did not watch for reading (task thread). Every slice sets it,
  // so a link whose far end goes silent is not taken as held back for ever.
  bool readHeldBack() const { return readHeldBack_; }

  uint32_t getIP() const { return ip_; }
  int getPort() const { return port_; }
  const char* getIPText() const { return ipText_.c_str(); }
  bool isConnected() const { return connected_ != 0; }
  bool isClosing() const { return closing_.load() != 0; }
  // True once the connection asked to be removed; it then does no further work.
  bool hasEnded() const { return ended_; }
  LLsafe& sendQueue() { return sendQueue_; }
  TCPReadPacket& getReadPacket() { return readPacket_; }

 protected:
  // Removes the connection from its pool (at the end of the slice) and stops all further work.
  void end();
  bool dispatchPacket(i4_file* body);
  // The slice's reading: pending bytes first, then with an unlimited budget (and readsInBulk) up
  // to kIoRounds reads of kIoChunk bytes taken into frames, otherwise two read steps.
  void readInput();
  // Takes frames from the bytes; what is left untaken becomes the pending input.
  void takeInput(const uint8_t* bytes, int count);
  // The slice's writing: pending output first, then up to kIoRounds writes of whole packets
  // gathered (within the send budget) from the queue; a close-after marker ends the connection
  // once everything before it went out (unless it no longer stands). Without waiting when
  // flushing.
  void writeOutput();
  // The head of the send queue after dropping close-after markers that no longer stand.
  TCPPacket* sendQueueHead();
  // Takes the queue's head packet (head) out of the queue and its counts; the caller owns it.
  std::unique_ptr<TCPPacket> takeQueuedHead(TCPPacket* head);
  // The read packet's body against the frame budget.
  bool mayHold(uint8_t opcode, uint32_t held, uint32_t wanted) override;
  void released(uint32_t held) override;

  uint8_t connected_ = 0;
  uint8_t firstPacketSeen_ = 0;
  // Set by any thread through disconnect().
  std::atomic<uint8_t> closing_{0};
  bool ended_ = false;
  TCPReadPacket readPacket_;
  FrameBudget* frameBudget_ = nullptr;
  bool outOfFrameBudget_ = false;
  // The frame being received is one the connection awaits (awaitsFrame): not counted.
  bool frameAwaited_ = false;
  LLsafe sendQueue_;
  // Usually empty; see hasPendingInput and hasPendingOutput.
  std::vector<uint8_t> pendingInput_;
  std::vector<uint8_t> pendingOutput_;
  // Grows on any thread (sendPacket), shrinks on the task thread as packets leave.
  std::atomic<int64_t> queuedBytes_{0};
  std::atomic<int> queuedPackets_{0};
  std::atomic<int64_t> sendQueueCap_{kNoSendQueueCap};
  std::atomic<int> sendQueueStallMs_{kSendQueueStallMs};
  int overCapMs_ = 0;
  // A byte went out since the last tick.
  bool sentSinceTick_ = false;
  bool readHeldBack_ = false;
  uint32_t ip_ = 0;
  int port_ = 0;
  i4_string ipText_;
};
