#pragma once
// IPv4 TCP and UDP sockets as i4_file streams, sets of sockets waited on with one poll, and
// blocking calls (wait, accept, connect) that another thread can cancel by closing the socket.
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "v4oru/file/file.h"
#include "v4oru/init/init.h"
#include "v4oru/network/address.h"
#include "v4oru/threads/threads.h"

// Ready flags of every wait.
enum : int {
  I4_SOCKET_READ = 1,
  I4_SOCKET_WRITE = 2,
  I4_SOCKET_ERROR = 4,
};

// Socket types: 1 makes a stream (TCP) socket, anything else a datagram (UDP) socket; only type 0
// gets the error-queue handling.
enum : int {
  I4_SOCKET_DATAGRAM = 0,
  I4_SOCKET_STREAM = 1,
};

// Read 1 <-> POLLIN, write 2 <-> POLLOUT, error 4 <-> POLLERR; other poll bits are dropped.
short i4_socket_flags_to_poll(int flags);
int i4_poll_to_socket_flags(short events);

// Told how far a long wait has come; answering false abandons the wait.
class i4_progress {
 public:
  virtual bool update(float fraction) = 0;
  virtual void status(const char* text) { (void)text; }
  virtual ~i4_progress() = default;
};

class i4_socket_set {
 public:
  // One poll over every entry; ms < 0 waits for ever. Returns poll's result: the number of entries
  // with events, 0 on time-out, -1 on error.
  virtual int wait(int ms) = 0;
  virtual ~i4_socket_set() = default;
};

// The pollfd array grows 32 entries at a time and is never shrunk, so one wait costs one system
// call whatever the number of sockets. No lock: its owner uses it from one thread.
class linux_socket_set : public i4_socket_set {
 public:
  static constexpr int kGrowthEntries = 32;

  linux_socket_set() = default;
  ~linux_socket_set() override;
  linux_socket_set(const linux_socket_set&) = delete;
  linux_socket_set& operator=(const linux_socket_set&) = delete;

  int wait(int ms) override;
  // Appends an entry (no duplicate check).
  void add(int fd, short events);
  // Removes the descriptor's first entry, keeping the order of the others.
  void remove(int fd);
  // Sets the events the descriptor's first entry waits for; nothing when it is not in the set.
  void set_events(int fd, short events);
  // The events the descriptor's first entry waits for; 0 when it is not in the set.
  short events(int fd) const;
  bool contains(int fd) const;
  // The events the last wait reported for the descriptor; 0 when it is not in the set.
  short reported(int fd) const;
  int count() const { return count_; }
  // The descriptor of entry i (0 <= i < count()).
  int descriptor_at(int i) const { return entries_[i].fd; }
  int capacity() const { return capacity_; }

 private:
  pollfd* entries_ = nullptr;
  int count_ = 0;
  int capacity_ = 0;
};

class i4_tcpip_sock;

// The set for many sockets of which few have work at a time (the socket pool's). Each socket is
// registered with epoll once, edge-triggered, for reading and writing, and the set keeps what the
// kernel reported as the socket's ready flags until an operation on the socket finds that it would
// block (the socket clears the flag then: a short read or write of a stream socket, or EAGAIN). A
// flag is thus true now or was true a moment ago, and the operation that acts on it finds out
// which. A wait costs in proportion to what changed, not to the number of sockets, and a socket's
// flags are found by its descriptor in constant time. Error flags are always watched, as poll
// reports them.
//
// Plain descriptors (the task thread's wake descriptor) can be watched for reading beside them,
// level-triggered. No lock: its owner uses it from one thread.
class linux_event_set : public i4_socket_set {
 public:
  linux_event_set();
  // Tells the sockets still registered that the set is gone.
  ~linux_event_set() override;
  linux_event_set(const linux_event_set&) = delete;
  linux_event_set& operator=(const linux_event_set&) = delete;

  // False when the kernel refused the epoll instance; the set then holds nothing.
  bool usable() const { return epoll_fd_ >= 0; }
  // Takes in what changed since the last wait, waiting up to ms (< 0: for ever) while no socket has
  // a ready flag that it is watched for and no plain descriptor is readable. Returns the number of
  // such sockets plus readable plain descriptors, or -1 when epoll failed.
  int wait(int ms) override;

  // Registers the socket's descriptor, watched for the ready flags (1 read, 2 write, 4 error).
  bool add(int fd, i4_tcpip_sock* owner, int watched);
  // Unregisters it; nothing when the entry is another socket's (the number was reused).
  void remove(int fd, const i4_tcpip_sock* owner);
  // The ready flags of the socket's entry (0 for another socket's or none).
  int ready(int fd, const i4_tcpip_sock* owner) const;
  // The socket found that these flags no longer hold. Reading stays ready once the far end closed:
  // a read that came up short may have left the close behind its bytes, and no later change
  // would report it.
  void clear(int fd, const i4_tcpip_sock* owner, int flags);
  // What the next wait ends for (the error flag is always added).
  void watch(int fd, const i4_tcpip_sock* owner, int flags);
  int watched(int fd, const i4_tcpip_sock* owner) const;
  // Sockets with any ready flag, whether watched for it or not.
  int ready_count() const { return ready_sockets_; }
  int count() const { return sockets_; }

  // A plain descriptor watched for reading (no duplicate is added).
  void add_plain(int fd);
  bool contains_plain(int fd) const;
  // The last wait found it readable.
  bool plain_ready(int fd) const;

 private:
  struct Entry {
    i4_tcpip_sock* owner = nullptr;
    uint8_t ready = 0;
    uint8_t watched = 0;
    // The far end closed its side: what remains to read ends with the close.
    bool hung_up = false;
    bool plain = false;
    bool plain_ready = false;
  };
  Entry* entry_of(int fd, const i4_tcpip_sock* owner);
  const Entry* entry_of(int fd, const i4_tcpip_sock* owner) const;
  void reserve_events();
  // Changes an entry's flags and keeps the counts.
  void set_flags(Entry& e, int ready, int watched);
  static int mask(const Entry& e) { return e.ready & e.watched; }

  int epoll_fd_ = -1;
  // By descriptor.
  std::vector<Entry> entries_;
  std::vector<int> plain_;
  std::vector<epoll_event> events_;
  int sockets_ = 0;
  int ready_sockets_ = 0;
  int watched_ready_ = 0;
};

class i4_socket : public i4_file {
 public:
  int64_t seek(int64_t offset) override {
    (void)offset;
    return 0;
  }
  int64_t size() override { return 0; }
  int64_t tell() override { return 0; }

  // Cancellable accept: true and a new socket in *out, false when it failed or was cancelled.
  virtual bool accept(i4_socket** out) = 0;
  // Raw recvfrom result; when above 0 and sender is given, *sender is a new address.
  virtual int read_from(void* buffer, int n, i4_address** sender) = 0;
  // Raw sendto result.
  virtual int write_to(const void* buffer, int n, i4_address* address) = 0;
  // The ready flags, 0 when the time ran out. ms < 0 waits for ever, 0 only looks.
  virtual int wait(int flags, int ms, i4_progress* progress = nullptr) = 0;
  virtual void add_to_set(i4_socket_set* set, int flags) = 0;
  virtual void remove_from_set(i4_socket_set* set) = 0;
  // Changes the flags the set's waits watch for this socket (one added with add_to_set).
  virtual void watch_in_set(i4_socket_set* set, int flags) = 0;
  // The requested flags that the set's last wait reported for this socket.
  virtual int ready_in_set(i4_socket_set* set, int flags) = 0;
  // True when it closed the descriptor; false when there was none or it was closed already.
  virtual bool close() = 0;
  virtual void set_blocking(bool blocking) = 0;
  // New addresses that the caller deletes; null when the system cannot tell.
  virtual i4_address* local_address() = 0;
  virtual i4_address* peer_address() = 0;
  // Bytes written to a stream socket that the far end has not acknowledged yet (still in the
  // system's send buffer); 0 when the system cannot tell.
  virtual int64_t unacked_bytes() { return 0; }
  // The connect started on it failed at once, before anything went out (no route, no ephemeral
  // port left).
  virtual bool connect_failed_at_once() const { return false; }
};

// Lives for the length of one blocking call; the socket's waiter pointer and the thread's waiter
// key point to it meanwhile.
struct i4_socket_waiter {
  pthread_t thread;
  i4_tcpip_sock* socket;
};

class i4_tcpip_sock : public i4_socket {
 public:
  // A new system socket of the type (stream for 1, datagram otherwise) with IP_RECVERR set.
  explicit i4_tcpip_sock(int type);
  // Takes over an existing descriptor.
  i4_tcpip_sock(int fd, int type);
  ~i4_tcpip_sock() override;
  i4_tcpip_sock(const i4_tcpip_sock&) = delete;
  i4_tcpip_sock& operator=(const i4_tcpip_sock&) = delete;

  // More than 0: bytes read; 0: nothing there yet; -1: the peer closed, or an error.
  int read(void* buffer, int n) override;
  // More than 0: bytes sent; 0: would block; -1: an error (also for a write of 0 bytes).
  int write(const void* buffer, int n) override;
  bool accept(i4_socket** out) override;
  int read_from(void* buffer, int n, i4_address** sender) override;
  int write_to(const void* buffer, int n, i4_address* address) override;
  int wait(int flags, int ms, i4_progress* progress = nullptr) override;
  void add_to_set(i4_socket_set* set, int flags) override;
  void remove_from_set(i4_socket_set* set) override;
  int ready_in_set(i4_socket_set* set, int flags) override;
  void watch_in_set(i4_socket_set* set, int flags) override;
  bool close() override;
  void set_blocking(bool blocking) override;
  i4_address* local_address() override;
  i4_address* peer_address() override;
  int64_t unacked_bytes() override;

  // Cancellable connect to the address: returns when connected (true) or failed (false), also on a
  // non-blocking socket, whose mode it keeps.
  bool connect_blocking(const sockaddr_in& address);
  // Starts a connect on a socket switched to non-blocking; the caller waits for write readiness.
  void connect_start(const sockaddr_in& address);

  bool connect_failed_at_once() const override { return connect_failed_.load(); }
  bool creation_failed() const { return creation_failed_; }
  int descriptor() const { return fd_.load(); }
  int type() const { return type_; }
  // Gives the descriptor to a new owner; this socket then has none.
  int release_descriptor();
  // The event set it is registered in is being destroyed.
  void forget_event_set() { event_set_ = nullptr; }

 protected:
  // An operation found the socket would block for these flags: its event set's entry drops them.
  void would_block(int flags) {
    if (event_set_) event_set_->clear(event_fd_, this, flags);
  }
  // Registers the calling thread as blocked in this socket, with SIGALRM held back until the
  // system call atomically lets it in; false (and nothing registered) when the socket is closed.
  bool enter_blocking(i4_socket_waiter* waiter, sigset_t* saved_mask);
  void leave_blocking(const sigset_t* saved_mask);
  // One poll of the descriptor, cancellable: poll's result, -1 when it failed or a close
  // interrupted it (*cancelled set), kRefused when the socket was closed before it began.
  static constexpr int kRefused = -2;
  int cancellable_poll(short events, int ms, short* revents, bool* cancelled);
  bool is_closed() const { return closed_.load(); }

  i4_mutex mutex_;
  std::atomic<int> fd_{-1};
  // Guarded by mutex_ for writing; read without it by the data paths.
  std::atomic<bool> closed_{false};
  // Guarded by mutex_.
  i4_socket_waiter* waiter_ = nullptr;
  int type_;
  bool creation_failed_ = false;
  // The connect started on it failed at once (no route, no ephemeral port left): the socket never
  // connects, while a poll reads it as writable.
  std::atomic<bool> connect_failed_{false};
  // The event set the socket is registered in (one at most), and under which descriptor; used on
  // the set's thread only.
  linux_event_set* event_set_ = nullptr;
  int event_fd_ = -1;
};

// Empties the error queue of a datagram socket: ICMP errors that IP_RECVERR queued.
void i4_drain_error_queue(int fd);

// Installed for SIGALRM without SA_RESTART. It does nothing itself: the signal only makes the
// blocked system call of the woken thread return with EINTR, and that thread then finds its socket
// closed. Nothing in it is unsafe inside a signal handler.
void i4_sigalrm_handler(int signal);

// The key under which each thread keeps the waiter record of its current blocking call.
i4_tls_key i4_socket_waiter_key();

// Creates the waiter key and installs the SIGALRM handler; runs once in the init passes, and is
// also run by the first socket made, so that sockets work before (or without) the passes.
class tcp_initer : public i4_thread_init_class {
 public:
  void init() override;
  void thread_init() override;
};

// Idempotent form of tcp_initer::init.
void i4_network_setup();
