#include "v4oru/network/socket.h"

#include <fcntl.h>
#include <linux/errqueue.h>
#include <linux/sockios.h>
#include <netinet/ip.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "v4oru/main/main.h"
#include "v4oru/memory/malloc4.h"
#include "v4oru/network/protocol.h"

namespace {

// A drain that keeps failing stops after this many messages instead of looping for ever.
constexpr int kMaxErrorQueueMessages = 64;
// Step of a wait that reports progress.
constexpr int kProgressStepMs = 100;

i4_tls_key g_waiter_key;
std::once_flag g_setup_once;

tcp_initer g_tcp_initer;

using Clock = std::chrono::steady_clock;

int millisSince(Clock::time_point start) {
  return static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// ppoll's time-out for what is left of ms after start; null (no limit) for ms < 0.
timespec* timeLeft(int ms, Clock::time_point start, timespec* ts) {
  if (ms < 0) return nullptr;
  int left = ms - millisSince(start);
  if (left < 0) left = 0;
  ts->tv_sec = left / 1000;
  ts->tv_nsec = static_cast<long>(left % 1000) * 1000000L;
  return ts;
}

}  // namespace

void i4_sigalrm_handler(int signal) {
  (void)signal;
}

void i4_network_setup() {
  std::call_once(g_setup_once, [] {
    g_waiter_key = i4_tls_create();
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = i4_sigalrm_handler;
    sigemptyset(&sa.sa_mask);
    // No SA_RESTART: the interrupted call must return with EINTR.
    sa.sa_flags = SA_NODEFER;
    sigaction(SIGALRM, &sa, nullptr);
  });
}

i4_tls_key i4_socket_waiter_key() {
  i4_network_setup();
  return g_waiter_key;
}

void tcp_initer::init() {
  i4_network_setup();
}

void tcp_initer::thread_init() {
  i4_tls_set(i4_socket_waiter_key(), nullptr);
}

short i4_socket_flags_to_poll(int flags) {
  short events = 0;
  if (flags & I4_SOCKET_READ) events |= POLLIN;
  if (flags & I4_SOCKET_WRITE) events |= POLLOUT;
  if (flags & I4_SOCKET_ERROR) events |= POLLERR;
  return events;
}

int i4_poll_to_socket_flags(short events) {
  int flags = 0;
  if (events & POLLIN) flags |= I4_SOCKET_READ;
  if (events & POLLOUT) flags |= I4_SOCKET_WRITE;
  if (events & POLLERR) flags |= I4_SOCKET_ERROR;
  return flags;
}

// ---- linux_socket_set ----

linux_socket_set::~linux_socket_set() {
  i4_free(entries_);
}

int linux_socket_set::wait(int ms) {
  // A failed poll must not leave the previous wait's events readable.
  for (int i = 0; i < count_; ++i) entries_[i].revents = 0;
  return poll(entries_, static_cast<nfds_t>(count_), ms < 0 ? -1 : ms);
}

void linux_socket_set::add(int fd, short events) {
  if (count_ == capacity_) {
    int grown = capacity_ + kGrowthEntries;
    entries_ = static_cast<pollfd*>(i4_realloc(entries_, sizeof(pollfd) * grown));
    capacity_ = grown;
  }
  entries_[count_].fd = fd;
  entries_[count_].events = events;
  entries_[count_].revents = 0;
  ++count_;
}

void linux_socket_set::remove(int fd) {
  for (int i = 0; i < count_; ++i) {
    if (entries_[i].fd == fd) {
      std::memmove(entries_ + i, entries_ + i + 1, sizeof(pollfd) * (count_ - i - 1));
      --count_;
      return;
    }
  }
}

void linux_socket_set::set_events(int fd, short events) {
  for (int i = 0; i < count_; ++i) {
    if (entries_[i].fd == fd) {
      entries_[i].events = events;
      return;
    }
  }
}

short linux_socket_set::events(int fd) const {
  for (int i = 0; i < count_; ++i)
    if (entries_[i].fd == fd) return entries_[i].events;
  return 0;
}

bool linux_socket_set::contains(int fd) const {
  for (int i = 0; i < count_; ++i)
    if (entries_[i].fd == fd) return true;
  return false;
}

short linux_socket_set::reported(int fd) const {
  for (int i = 0; i < count_; ++i)
    if (entries_[i].fd == fd) return entries_[i].revents;
  return 0;
}

// ---- i4_tcpip_sock ----

i4_tcpip_sock::i4_tcpip_sock(int type) : type_(type) {
  i4_network_setup();
  int fd = socket(AF_INET, type == I4_SOCKET_STREAM ? SOCK_STREAM : SOCK_DGRAM, 0);
  if (fd < 0) {
    creation_failed_ = true;
    return;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_IP, IP_RECVERR, &one, sizeof one);
  fd_ = fd;
}

i4_tcpip_sock::i4_tcpip_sock(int fd, int type) : type_(type) {
  i4_network_setup();
  fd_ = fd;
}

i4_tcpip_sock::~i4_tcpip_sock() {
  if (event_set_) event_set_->remove(event_fd_, this);
  int fd = fd_.exchange(-1);
  if (fd >= 0) ::close(fd);
}

int i4_tcpip_sock::release_descriptor() {
  ScopedLock lock(&mutex_);
  return fd_.exchange(-1);
}

int i4_tcpip_sock::read(void* buffer, int n) {
  if (closed_ || n <= 0) return closed_ ? -1 : 0;
  ssize_t r = recv(fd_, buffer, static_cast<size_t>(n), 0);
  if (r > 0) {
    // A stream socket hands over everything it holds up to n: less means it is empty now.
    if (r < n && type_ == I4_SOCKET_STREAM) would_block(I4_SOCKET_READ);
    return static_cast<int>(r);
  }
  if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    would_block(I4_SOCKET_READ);
    return 0;
  }
  if (r < 0 && errno == EINTR) return 0;
  return -1;
}

int i4_tcpip_sock::write(const void* buffer, int n) {
  if (closed_ || n <= 0) return -1;
  ssize_t r = send(fd_, buffer, static_cast<size_t>(n), MSG_NOSIGNAL);
  if (r > 0) {
    // A stream socket takes less than offered only when its buffer is full.
    if (r < n && type_ == I4_SOCKET_STREAM) would_block(I4_SOCKET_WRITE);
    return static_cast<int>(r);
  }
  if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    would_block(I4_SOCKET_WRITE);
    return 0;
  }
  if (r < 0 && errno == EINTR) return 0;
  return -1;
}

int64_t i4_tcpip_sock::unacked_bytes() {
  int n = 0;
  if (closed_ || type_ != I4_SOCKET_STREAM || ioctl(fd_, SIOCOUTQ, &n) != 0 || n < 0) return 0;
  return n;
}

int i4_tcpip_sock::read_from(void* buffer, int n, i4_address** sender) {
  if (sender) *sender = nullptr;
  if (closed_) return -1;
  sockaddr_in from;
  socklen_t len = sizeof from;
  std::memset(&from, 0, sizeof from);
  ssize_t r = recvfrom(fd_, buffer, n > 0 ? static_cast<size_t>(n) : 0, 0,
                       reinterpret_cast<sockaddr*>(&from), &len);
  if (r > 0 && sender) *sender = new i4_tcpip_address(from);
  if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) would_block(I4_SOCKET_READ);
  return static_cast<int>(r);
}

int i4_tcpip_sock::write_to(const void* buffer, int n, i4_address* address) {
  auto* to = dynamic_cast<i4_tcpip_address*>(address);
  if (closed_ || !to || n < 0) return -1;
  sockaddr_in a = to->socket_address();
  // A name left for a proxy to resolve (datagrams never go through one) is resolved here rather
  // than sent to 0.0.0.0.
  if (to->host_name() && a.sin_addr.s_addr == 0) {
    sockaddr_in resolved;
    if (!i4_resolve_reentrant(to->host_name(), &resolved)) return -1;
    a.sin_addr = resolved.sin_addr;
  }
  ssize_t r = sendto(fd_, buffer, static_cast<size_t>(n), MSG_NOSIGNAL,
                     reinterpret_cast<const sockaddr*>(&a), sizeof a);
  if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) would_block(I4_SOCKET_WRITE);
  return static_cast<int>(r);
}

bool i4_tcpip_sock::enter_blocking(i4_socket_waiter* waiter, sigset_t* saved_mask) {
  // SIGALRM stays blocked from here until the system call's own mask lets it in, so a close that
  // comes between the check below and the call still interrupts the call.
  sigset_t alarm;
  sigemptyset(&alarm);
  sigaddset(&alarm, SIGALRM);
  pthread_sigmask(SIG_BLOCK, &alarm, saved_mask);
  ScopedLock lock(&mutex_);
  if (closed_ || fd_ < 0) {
    pthread_sigmask(SIG_SETMASK, saved_mask, nullptr);
    return false;
  }
  waiter->thread = pthread_self();
  waiter->socket = this;
  waiter_ = waiter;
  i4_tls_set(i4_socket_waiter_key(), waiter);
  return true;
}

void i4_tcpip_sock::leave_blocking(const sigset_t* saved_mask) {
  {
    ScopedLock lock(&mutex_);
    waiter_ = nullptr;
    i4_tls_set(i4_socket_waiter_key(), nullptr);
    // A close that came while this thread was in the call left the descriptor to be closed here,
    // once no system call uses it any more.
    if (closed_) {
      int fd = fd_.exchange(-1);
      if (fd >= 0) ::close(fd);
    }
  }
  pthread_sigmask(SIG_SETMASK, saved_mask, nullptr);
}

int i4_tcpip_sock::cancellable_poll(short events, int ms, short* revents, bool* cancelled) {
  *revents = 0;
  *cancelled = false;
  i4_socket_waiter waiter;
  sigset_t saved;
  if (!enter_blocking(&waiter, &saved)) {
    *cancelled = true;
    return kRefused;
  }
  sigset_t during = saved;
  sigdelset(&during, SIGALRM);
  auto start = Clock::now();
  int r;
  for (;;) {
    pollfd p{fd_, events, 0};
    timespec ts;
    r = ppoll(&p, 1, timeLeft(ms, start, &ts), &during);
    if (r < 0 && errno == EINTR && !closed_) continue;  // some other signal
    *revents = p.revents;
    break;
  }
  if (closed_) {
    *cancelled = true;
    r = -1;
  }
  leave_blocking(&saved);
  return r;
}

int i4_tcpip_sock::wait(int flags, int ms, i4_progress* progress) {
  // As a connect refused later reports.
  if (connect_failed_.load()) return (flags & I4_SOCKET_WRITE) | I4_SOCKET_ERROR;
  short events = i4_socket_flags_to_poll(flags & (I4_SOCKET_READ | I4_SOCKET_WRITE));
  short revents = 0;
  bool cancelled = false;
  int r;
  if (!progress) {
    r = cancellable_poll(events, ms, &revents, &cancelled);
  } else {
    auto start = Clock::now();
    for (;;) {
      int step = kProgressStepMs;
      if (ms >= 0) step = std::max(0, std::min(step, ms - millisSince(start)));
      r = cancellable_poll(events, step, &revents, &cancelled);
      if (r != 0 || cancelled) break;
      int elapsed = millisSince(start);
      if (ms >= 0 && elapsed > ms) elapsed = ms;
      float fraction = ms >= 0 ? static_cast<float>(elapsed + 1) / static_cast<float>(ms + 1) : 0;
      if (!progress->update(fraction) || (ms >= 0 && elapsed >= ms)) return 0;
    }
  }
  if (r == kRefused) {
    i4_printf("select canceled\n");
    return 0;
  }
  // Closed by another thread during the wait: the poll's flags are not to be trusted.
  if (cancelled) return I4_SOCKET_ERROR;
  if (r == 0) return 0;
  if (r < 0) return I4_SOCKET_ERROR;
  int ready = i4_poll_to_socket_flags(revents) & (flags & (I4_SOCKET_READ | I4_SOCKET_WRITE));
  if (revents & POLLERR) {
    ready |= I4_SOCKET_ERROR;
    // Otherwise every later wait would report the same queued ICMP error again.
    if (type_ == I4_SOCKET_DATAGRAM) i4_drain_error_queue(fd_);
  }
  return ready;
}

bool i4_tcpip_sock::accept(i4_socket** out) {
  *out = nullptr;
  i4_socket_waiter waiter;
  sigset_t saved;
  if (!enter_blocking(&waiter, &saved)) {
    i4_printf("accept canceled\n");
    return false;
  }
  sigset_t during = saved;
  sigdelset(&during, SIGALRM);
  int fd = fd_;
  int mode = fcntl(fd, F_GETFL);
  bool blocking = mode >= 0 && !(mode & O_NONBLOCK);
  // The accept itself never blocks: a blocking socket waits in ppoll, where a close reaches it.
  if (blocking) fcntl(fd, F_SETFL, mode | O_NONBLOCK);
  int accepted = -1;
  bool none_waiting = false;
  while (!closed_) {
    accepted = ::accept(fd, nullptr, nullptr);
    none_waiting = accepted < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    if (accepted >= 0 || !blocking) break;
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) break;
    pollfd p{fd, POLLIN, 0};
    if (ppoll(&p, 1, nullptr, &during) < 0 && errno != EINTR) break;
  }
  if (closed_ && accepted >= 0) {
    ::close(accepted);
    accepted = -1;
  }
  if (blocking && !closed_) fcntl(fd, F_SETFL, mode);
  leave_blocking(&saved);
  if (accepted < 0) {
    if (none_waiting && !blocking) would_block(I4_SOCKET_READ);
    return false;
  }
  *out = new i4_tcpip_sock(accepted, type_);
  return true;
}

bool i4_tcpip_sock::connect_blocking(const sockaddr_in& address) {
  i4_socket_waiter waiter;
  sigset_t saved;
  if (!enter_blocking(&waiter, &saved)) return false;
  sigset_t during = saved;
  sigdelset(&during, SIGALRM);
  int fd = fd_;
  int mode = fcntl(fd, F_GETFL);
  bool was_blocking = mode >= 0 && !(mode & O_NONBLOCK);
  if (was_blocking) fcntl(fd, F_SETFL, mode | O_NONBLOCK);
  bool ok = false;
  int r = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  if (r == 0) {
    ok = true;
  } else if (errno == EINPROGRESS || errno == EINTR) {
    for (;;) {
      pollfd p{fd, POLLOUT, 0};
      int pr = ppoll(&p, 1, nullptr, &during);
      if (closed_) break;
      if (pr < 0 && errno == EINTR) continue;
      if (pr <= 0) break;
      int err = 0;
      socklen_t len = sizeof err;
      ok = getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
      break;
    }
  }
  if (closed_) ok = false;
  if (was_blocking && !closed_) fcntl(fd, F_SETFL, mode);
  leave_blocking(&saved);
  return ok;
}

void i4_tcpip_sock::connect_start(const sockaddr_in& address) {
  set_blocking(false);
  i4_socket_waiter waiter;
  sigset_t saved;
  if (!enter_blocking(&waiter, &saved)) return;
  // A non-blocking connect answers "in progress"; its outcome is read from the socket set. One
  // that fails at once leaves a socket a poll reads as writable: its waits report the failure.
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
      errno != EINPROGRESS && errno != EINTR)
    connect_failed_.store(true);
  leave_blocking(&saved);
}

void i4_tcpip_sock::add_to_set(i4_socket_set* set, int flags) {
  if (set == event_set_ && set) return;
  if (auto* events = dynamic_cast<linux_event_set*>(set)) {
    int fd = fd_;
    // One event set at a time: the descriptor's edges go to one place.
    if (fd < 0 || event_set_) return;
    if (events->add(fd, this, flags)) {
      event_set_ = events;
      event_fd_ = fd;
    }
    return;
  }
  auto* s = dynamic_cast<linux_socket_set*>(set);
  if (s && fd_ >= 0) s->add(fd_, i4_socket_flags_to_poll(flags));
}

void i4_tcpip_sock::remove_from_set(i4_socket_set* set) {
  if (set && set == event_set_) {
    // By the descriptor it was registered with: a close may have taken fd_ since.
    event_set_->remove(event_fd_, this);
    event_set_ = nullptr;
    event_fd_ = -1;
    return;
  }
  auto* s = dynamic_cast<linux_socket_set*>(set);
  if (s && fd_ >= 0) s->remove(fd_);
}

void i4_tcpip_sock::watch_in_set(i4_socket_set* set, int flags) {
  if (set && set == event_set_) {
    event_set_->watch(event_fd_, this, flags);
    return;
  }
  auto* s = dynamic_cast<linux_socket_set*>(set);
  if (s && fd_ >= 0) s->set_events(fd_, i4_socket_flags_to_poll(flags));
}

int i4_tcpip_sock::ready_in_set(i4_socket_set* set, int flags) {
  if (set && set == event_set_) {
    int ready = event_set_->ready(event_fd_, this);
    if ((ready & I4_SOCKET_ERROR) && type_ == I4_SOCKET_DATAGRAM && fd_ >= 0) {
      i4_drain_error_queue(fd_);
      // The queue is empty now; a later error is a new edge.
      would_block(I4_SOCKET_ERROR);
    }
    return ready & flags;
  }
  auto* s = dynamic_cast<linux_socket_set*>(set);
  if (!s || fd_ < 0) return 0;
  short revents = s->reported(fd_);
  if ((revents & POLLERR) && type_ == I4_SOCKET_DATAGRAM) i4_drain_error_queue(fd_);
  return i4_poll_to_socket_flags(revents) & flags;
}

bool i4_tcpip_sock::close() {
  ScopedLock lock(&mutex_);
  if (fd_ < 0 || closed_) return false;
  closed_ = true;
  if (waiter_) {
    // The blocked thread closes the descriptor when it leaves its call; closing it here could let
    // the number be reused while that call still refers to it.
    pthread_kill(waiter_->thread, SIGALRM);
  } else {
    ::close(fd_.exchange(-1));
  }
  return true;
}

void i4_tcpip_sock::set_blocking(bool blocking) {
  int fd = fd_;
  if (fd < 0) return;
  int on = blocking ? 0 : 1;
  ioctl(fd, FIONBIO, &on);
}

i4_address* i4_tcpip_sock::local_address() {
  sockaddr_in a;
  socklen_t len = sizeof a;
  if (fd_ < 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return nullptr;
  return new i4_tcpip_address(a);
}

i4_address* i4_tcpip_sock::peer_address() {
  sockaddr_in a;
  socklen_t len = sizeof a;
  if (fd_ < 0 || getpeername(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return nullptr;
  return new i4_tcpip_address(a);
}

void i4_drain_error_queue(int fd) {
  for (int i = 0; i < kMaxErrorQueueMessages; ++i) {
    char name[16];
    char control[4096];
    msghdr m;
    std::memset(&m, 0, sizeof m);
    m.msg_name = name;
    m.msg_namelen = sizeof name;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    if (recvmsg(fd, &m, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK) perror("recvmsg");
      return;
    }
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_RECVERR) {
        sock_extended_err e;
        std::memcpy(&e, CMSG_DATA(c), sizeof e);
        if (e.ee_origin == SO_EE_ORIGIN_ICMP) {
          // The offender (the host that sent the ICMP error) is not used further.
        } else if (e.ee_origin == SO_EE_ORIGIN_LOCAL) {
          fputs("}}} local error\n", stderr);
        } else {
          fputs("}}} strange error\n", stderr);
        }
      } else {
        fputs("}}} unknown message on error queue\n", stderr);
      }
    }
  }
}
