// The epoll set of the socket pool: sockets registered once, their readiness kept until an
// operation finds them would block, looked up by descriptor.
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "v4oru/network/socket.h"

namespace {

using Clock = std::chrono::steady_clock;

int millisSince(Clock::time_point start) {
  return static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

int epoll_to_socket_flags(uint32_t events) {
  int flags = 0;
  if (events & EPOLLIN) flags |= I4_SOCKET_READ;
  if (events & EPOLLOUT) flags |= I4_SOCKET_WRITE;
  if (events & EPOLLERR) flags |= I4_SOCKET_ERROR;
  return flags;
}

}  // namespace

linux_event_set::linux_event_set() : epoll_fd_(epoll_create1(EPOLL_CLOEXEC)) {}

linux_event_set::~linux_event_set() {
  for (Entry& e : entries_)
    if (e.owner) e.owner->forget_event_set();
  if (epoll_fd_ >= 0) ::close(epoll_fd_);
}

linux_event_set::Entry* linux_event_set::entry_of(int fd, const i4_tcpip_sock* owner) {
  if (fd < 0 || static_cast<size_t>(fd) >= entries_.size()) return nullptr;
  Entry& e = entries_[static_cast<size_t>(fd)];
  return e.owner == owner && owner ? &e : nullptr;
}

const linux_event_set::Entry* linux_event_set::entry_of(int fd, const i4_tcpip_sock* owner) const {
  return const_cast<linux_event_set*>(this)->entry_of(fd, owner);
}

void linux_event_set::set_flags(Entry& e, int ready, int watched) {
  bool was_ready = e.ready != 0;
  bool was_watched_ready = mask(e) != 0;
  e.ready = static_cast<uint8_t>(ready);
  e.watched = static_cast<uint8_t>(watched | I4_SOCKET_ERROR);
  ready_sockets_ += static_cast<int>(e.ready != 0) - static_cast<int>(was_ready);
  watched_ready_ += static_cast<int>(mask(e) != 0) - static_cast<int>(was_watched_ready);
}

bool linux_event_set::add(int fd, i4_tcpip_sock* owner, int watched) {
  if (epoll_fd_ < 0 || fd < 0 || !owner) return false;
  if (static_cast<size_t>(fd) >= entries_.size()) entries_.resize(static_cast<size_t>(fd) + 1);
  Entry& e = entries_[static_cast<size_t>(fd)];
  epoll_event event{};
  event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  event.data.fd = fd;
  // The number may still be registered for a descriptor that went without leaving the set (a
  // closed one left epoll by itself, a dup'ed one did not).
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &event) != 0 &&
      !(errno == EEXIST && epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &event) == 0))
    return false;
  // An entry of the number's former descriptor, which was closed, is taken over.
  if (e.plain) plain_.erase(std::find(plain_.begin(), plain_.end(), fd));
  if (e.owner) {
    e.owner->forget_event_set();
    set_flags(e, 0, 0);
    --sockets_;
  }
  e = Entry();
  e.owner = owner;
  ++sockets_;
  // What is ready already the kernel reports at the next wait.
  set_flags(e, 0, watched);
  reserve_events();
  return true;
}

void linux_event_set::remove(int fd, const i4_tcpip_sock* owner) {
  Entry* e = entry_of(fd, owner);
  if (!e) return;
  // A descriptor already closed has left epoll by itself.
  epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
  set_flags(*e, 0, 0);
  *e = Entry();
  --sockets_;
}

int linux_event_set::ready(int fd, const i4_tcpip_sock* owner) const {
  const Entry* e = entry_of(fd, owner);
  return e ? e->ready : 0;
}

void linux_event_set::clear(int fd, const i4_tcpip_sock* owner, int flags) {
  Entry* e = entry_of(fd, owner);
  if (!e) return;
  if (e->hung_up) flags &= ~I4_SOCKET_READ;
  set_flags(*e, e->ready & ~flags, e->watched);
}

void linux_event_set::watch(int fd, const i4_tcpip_sock* owner, int flags) {
  if (Entry* e = entry_of(fd, owner)) set_flags(*e, e->ready, flags);
}

int linux_event_set::watched(int fd, const i4_tcpip_sock* owner) const {
  const Entry* e = entry_of(fd, owner);
  return e ? e->watched : 0;
}

void linux_event_set::add_plain(int fd) {
  if (epoll_fd_ < 0 || fd < 0 || contains_plain(fd)) return;
  if (static_cast<size_t>(fd) < entries_.size() && entries_[static_cast<size_t>(fd)].owner) return;
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = fd;
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &event) != 0) return;
  if (static_cast<size_t>(fd) >= entries_.size()) entries_.resize(static_cast<size_t>(fd) + 1);
  entries_[static_cast<size_t>(fd)].plain = true;
  plain_.push_back(fd);
  reserve_events();
}

bool linux_event_set::contains_plain(int fd) const {
  return fd >= 0 && static_cast<size_t>(fd) < entries_.size() &&
         entries_[static_cast<size_t>(fd)].plain;
}

bool linux_event_set::plain_ready(int fd) const {
  return contains_plain(fd) && entries_[static_cast<size_t>(fd)].plain_ready;
}

void linux_event_set::reserve_events() {
  // Room for every entry and one more, so one call takes in all there is.
  size_t needed = static_cast<size_t>(sockets_) + plain_.size() + 1;
  if (events_.size() < needed) events_.resize(needed);
}

int linux_event_set::wait(int ms) {
  if (epoll_fd_ < 0) return -1;
  // Plain descriptors are level-triggered: each wait reports afresh whether they are readable.
  for (int fd : plain_) entries_[static_cast<size_t>(fd)].plain_ready = false;
  reserve_events();
  auto start = Clock::now();
  int plain_reported = 0;
  for (;;) {
    int timeout = ms;
    if (watched_ready_ > 0 || plain_reported > 0) {
      timeout = 0;
    } else if (ms >= 0) {
      timeout = std::max(0, ms - millisSince(start));
    }
    int n = epoll_wait(epoll_fd_, events_.data(), static_cast<int>(events_.size()), timeout);
    if (n < 0) return -1;
    for (int i = 0; i < n; ++i) {
      const epoll_event& event = events_[static_cast<size_t>(i)];
      int fd = event.data.fd;
      if (fd < 0 || static_cast<size_t>(fd) >= entries_.size()) continue;
      Entry& e = entries_[static_cast<size_t>(fd)];
      if (e.plain) {
        if (!e.plain_ready) ++plain_reported;
        e.plain_ready = true;
      } else if (e.owner) {
        if (event.events & (EPOLLRDHUP | EPOLLHUP)) e.hung_up = true;
        int flags = epoll_to_socket_flags(event.events);
        if (e.hung_up) flags |= I4_SOCKET_READ;
        set_flags(e, e.ready | flags, e.watched);
      }
    }
    // Changes that nothing watches (data for a connection that does not read now) do not end it.
    if (timeout == 0 || watched_ready_ > 0 || plain_reported > 0) break;
    if (ms >= 0 && millisSince(start) >= ms) break;
  }
  return watched_ready_ + plain_reported;
}
