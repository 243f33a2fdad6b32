/*
 * Plays an index server on loopback. It binds a TCP listener on some port P and a UDP socket on P
 * + 4, and one poll thread serves both, woken through a pipe. Bytes from each TCP connection are
 * cut into 0xE3 frames. Every frame and datagram is recorded under one mutex and answered from
 * behaviour the test sets beforehand: login replies, search results, sources and pings. A
 * condition variable is notified on each recorded packet and each connection change, so the wait
 * methods block until enough has arrived. Injection writes to the newest open connection or to the
 * last UDP sender.
 */
#include "support/fake_index_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <stdexcept>
#include <utility>

#include "support/fake_uploader.h"
#include "support/loopback.h"

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

// A login body: user hash (16 bytes), client ID (4), port (2), then tags.
constexpr size_t kLoginPortAt = 20;
// A list of files logged names this many of its names, then how many more it has.
constexpr size_t kLoggedNames = 5;

// Text from a client, fit for a terminal: control bytes become '?'.
std::string printable(std::string text) {
  for (char& ch : text)
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F) ch = '?';
  return text;
}

std::string plural(size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// A frame longer than this ends the connection; the client never sends one near it.
constexpr uint32_t kMaxFrameLength = 16 * 1024 * 1024;
// The number of tries when any port will do; a port given by the caller gets a single try.
constexpr int kBindAttempts = 64;

// Reads back the port the kernel chose when port 0 was bound; the getsockname result is not
// checked.
uint16_t boundPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

bool bindLoopback(int fd, uint16_t port) {
  sockaddr_in a = loopbackAddress(port);
  return bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

uint16_t readLe16(const std::string& s, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(s[at]) | static_cast<uint8_t>(s[at + 1]) << 8);
}

uint32_t readLe32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i)
    v |= static_cast<uint32_t>(static_cast<uint8_t>(s[at + i])) << (8 * i);
  return v;
}

}  // namespace

FakeIndexServer::FakeIndexServer(uint16_t wanted) {
  // Both ports must be ours: P for TCP and P + 4 for UDP; another P when P + 4 is taken, unless P
  // was given.
  const int attempts = wanted == 0 ? kBindAttempts : 1;
  // The loop ends on the first pair that binds, because udpFd_ then stops being -1.
  for (int attempt = 0; attempt < attempts && udpFd_ < 0; ++attempt) {
    int tcp = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    // SO_REUSEADDR lets the port be bound again while earlier connections on it linger in their
    // closing states.
    setsockopt(tcp, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (tcp < 0 || !bindLoopback(tcp, wanted) || listen(tcp, 16) != 0) {
      if (tcp >= 0) close(tcp);
      continue;
    }
    uint16_t port = boundPort(tcp);
    // A P above 65531 has no P + 4 within 16 bits, so that try is dropped. For example, 65532
    // would need 65536.
    int udp = port <= 65531 ? socket(AF_INET, SOCK_DGRAM, 0) : -1;
    if (udp >= 0 && bindLoopback(udp, static_cast<uint16_t>(port + 4))) {
      listenFd_ = tcp;
      udpFd_ = udp;
      tcpPort_ = port;
      break;
    }
    if (udp >= 0) close(udp);
    close(tcp);
  }
  // Throws when no pair bound or the wake pipe failed, after closing whatever had been opened.
  if (udpFd_ < 0 || pipe(wakePipe_) != 0) {
    if (listenFd_ >= 0) close(listenFd_);
    if (udpFd_ >= 0) close(udpFd_);
    const std::string p = wanted == 0 ? "P" : std::to_string(wanted);
    const std::string p4 = wanted == 0 ? "P + 4" : std::to_string(wanted + 4);
    throw std::runtime_error("fake index server: cannot bind 127.0.0.1 TCP port " + p +
                             " and UDP port " + p4);
  }
  // Non-blocking so readDatagrams can drain the socket until recvfrom fails.
  fcntl(udpFd_, F_SETFL, fcntl(udpFd_, F_GETFL) | O_NONBLOCK);
  thread_ = std::thread([this] { run(); });
}

FakeIndexServer::~FakeIndexServer() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the lock that run reads it with; the wake then breaks the poll so run returns and
    // the join below completes.
    stopping_ = true;
  }
  wake();
  thread_.join();
  // After the join no other thread touches these descriptors.
  for (auto& c : open_) close(c->fd);
  if (listenFd_ >= 0) close(listenFd_);
  if (holdFd_ >= 0) close(holdFd_);
  close(udpFd_);
  close(wakePipe_[0]);
  close(wakePipe_[1]);
}

void FakeIndexServer::wake() {
  char b = 0;
  ssize_t ignored = write(wakePipe_[1], &b, 1);
  (void)ignored;
}

void FakeIndexServer::run() {
  for (;;) {
    std::vector<pollfd> fds;
    std::vector<int> numbers;  // connection number per entry after the first three
    int timeoutMs = -1;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return;
      if (refusing_ && listenFd_ >= 0) {
        // Closed here, where it is polled, and never under the poll. The port stays bound without
        // a listener, so a dial is refused and no other test's listener is given the port.
        close(listenFd_);
        listenFd_ = -1;
        holdFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        if (holdFd_ >= 0) setsockopt(holdFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (holdFd_ >= 0) bindLoopback(holdFd_, tcpPort_);
        // Wakes refuseConnections, which waits for listenFd_ to become -1.
        changed_.notify_all();
      }
      // Delayed datagrams that have fallen due are sent before the poll time-out is chosen.
      flushDelayedLocked();
      if (!delayed_.empty()) {
        auto due =
            std::min_element(delayed_.begin(), delayed_.end(),
                             [](const Delayed& a, const Delayed& b) { return a.due < b.due; })
                ->due;
        auto left = std::chrono::duration_cast<Millis>(due - Clock::now()).count();
        // One millisecond is added and at least 1 is used, so the poll never wakes just short of
        // the due time and spins. For example, 0.4 ms left truncates to 0 and gives 1 ms.
        timeoutMs = static_cast<int>(std::max<int64_t>(1, left + 1));
      }
      fds.push_back({wakePipe_[0], POLLIN, 0});
      // A listener closed by refusal stays in the array as -1, which poll ignores, so connection
      // entries still start at index 3.
      fds.push_back({listenFd_, static_cast<short>(listenFd_ >= 0 ? POLLIN : 0), 0});
      fds.push_back({udpFd_, POLLIN, 0});
      for (auto& c : open_) {
        fds.push_back({c->fd, POLLIN, 0});
        numbers.push_back(c->number);
      }
    }
    // Polled without the lock, so tests can change behaviour or inject while the thread waits.
    int r = poll(fds.data(), fds.size(), timeoutMs);
    if (r < 0 && errno != EINTR) return;
    if (r <= 0) continue;
    // The wake bytes are read only to clear readiness; the next pass rebuilds the set from current
    // state.
    if (fds[0].revents) {
      char buf[64];
      ssize_t ignored = read(wakePipe_[0], buf, sizeof buf);
      (void)ignored;
    }
    if (fds[1].revents) acceptOne();
    if (fds[2].revents) readDatagrams();
    for (size_t i = 3; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      std::lock_guard<std::mutex> lock(mutex_);
      // Matched by number rather than position, because an erase earlier in this same loop shifts
      // the entries of open_.
      auto it = std::find_if(open_.begin(), open_.end(),
                             [&](const auto& c) { return c->number == numbers[i - 3]; });
      if (it == open_.end()) continue;
      if (!readFrom(**it)) {
        logLocked(**it, "closed");
        close((*it)->fd);
        open_.erase(it);
        changed_.notify_all();
      }
    }
  }
}

void FakeIndexServer::acceptOne() {
  int fd = accept(listenFd_, nullptr, nullptr);
  if (fd < 0) return;
  // Sends block at most this long, so a client that stops reading cannot hang the fake.
  timeval tv{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::lock_guard<std::mutex> lock(mutex_);
  auto c = std::make_unique<Connection>();
  c->fd = fd;
  // Numbers start at 1 and are never reused; accepted_ also counts connections that are already
  // closed.
  c->number = ++accepted_;
  open_.push_back(std::move(c));
  changed_.notify_all();
}

bool FakeIndexServer::readFrom(Connection& c) {
  char buf[65536];
  // MSG_DONTWAIT, because poll can report an error or hang-up with nothing to read. A read that
  // would block or was interrupted keeps the connection, while 0 (peer closed) or any other error
  // ends it.
  ssize_t n = recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
  if (n <= 0) return false;
  c.input.append(buf, static_cast<size_t>(n));
  return takeFrames(c);
}

bool FakeIndexServer::takeFrames(Connection& c) {
  // Frames are taken for as long as a whole header is buffered; the caller holds the lock
  // throughout.
  while (c.input.size() >= 5) {
    FakePacket p;
    p.transport = Transport::Tcp;
    p.connection = c.number;
    p.protocol = static_cast<uint8_t>(c.input[0]);
    uint32_t length = readLe32(c.input, 1);
    // A wrong marker, an empty frame or a frame over 16 MiB is recorded with its protocol and
    // connection number only, and the connection is then dropped.
    if (p.protocol != 0xE3 || length == 0 || length > kMaxFrameLength) {
      // Recorded so a test can see what the client sent, then the connection ends.
      recordLocked(p);
      return false;
    }
    // A partial frame stays in input until the rest arrives. For example, length 10 needs 15
    // buffered bytes.
    if (c.input.size() < 5 + static_cast<size_t>(length)) return true;
    p.opcode = static_cast<uint8_t>(c.input[5]);
    p.body = c.input.substr(6, length - 1);
    c.input.erase(0, 5 + static_cast<size_t>(length));
    recordLocked(p);
    // A false result, as from a login set to Close, stops the loop, and any bytes still buffered
    // are dropped with the connection.
    if (!onTcpPacket(c, p)) return false;
  }
  return true;
}

bool FakeIndexServer::onTcpPacket(Connection& c, const FakePacket& p) {
  // Logging and collecting shared files come before the normal answer, so a later search on any
  // connection already sees what was shared.
  if (serving_) servePacketLocked(c, p);
  switch (p.opcode) {
    case 0x01:
      // A full login answer sends the login messages, then the client ID, then the identification
      // and the status when they are set.
      if (loginReply_ == LoginReply::Close) return false;
      if (loginReply_ == LoginReply::Silent) return true;
      for (const auto& text : loginMessages_)
        sendFrameLocked(c.fd, 0x38, serverbody::message(text));
      sendFrameLocked(c.fd, 0x40, serverbody::clientId(clientId_));
      if (identification_)
        sendFrameLocked(c.fd, 0x41,
                        serverbody::identification(kLoopbackIp, tcpPort_, *identification_));
      if (status_) sendFrameLocked(c.fd, 0x34, serverbody::status(status_->first, status_->second));
      return true;
    case 0x14:
      sendFrameLocked(c.fd, 0x32, serverbody::serverList(serverList_));
      return true;
    case 0x15:
      // A list that does not parse is ignored.
      if (auto files = parseFileList(p.body))
        published_.insert(published_.end(), files->begin(), files->end());
      return true;
    case 0x16:
      sendFrameLocked(c.fd, 0x33, serverbody::searchResults(results_, more_));
      return true;
    case 0x21:
      sendFrameLocked(c.fd, 0x33, serverbody::searchResults(moreResults_, false));
      return true;
    case 0x1A:
      sendFrameLocked(c.fd, 0x43, serverbody::userResults(userResults_));
      return true;
    case 0x19: {
      // With no hold set, sources are answered at once.
      if (holdAskers_ == 0) {
        answerSourcesLocked(c.fd, p.body);
        return true;
      }
      // Held asks are kept in arrival order. Once asks have come from holdAskers_ different
      // connections, all of them are answered together and the hold ends. For example, with a hold
      // of 2, two asks from connection 1 wait until connection 2 asks too.
      heldAsks_.emplace_back(c.number, p.body);
      std::set<int> askers;
      for (const auto& ask : heldAsks_) askers.insert(ask.first);
      if (static_cast<int>(askers.size()) < holdAskers_) return true;
      holdAskers_ = 0;
      for (const auto& [number, hash] : std::exchange(heldAsks_, {}))
        for (const auto& open : open_)
          if (open->number == number) answerSourcesLocked(open->fd, hash);
      return true;
    }
    case 0x1C:
      // Only a body of exactly 4 bytes is answered, and its u32 is sent back in the failure
      // message.
      if (callbackFails_ && p.body.size() == 4)
        sendFrameLocked(c.fd, 0x36, serverbody::callbackFailed(readLe32(p.body, 0)));
      return true;
    default:
      return true;
  }
}

void FakeIndexServer::servePacketLocked(Connection& c, const FakePacket& p) {
  switch (p.opcode) {
    case 0x01:
      // A login too short to hold the port leaves loginPort as it was.
      if (p.body.size() < kLoginPortAt + 2) return;
      c.loginPort = readLe16(p.body, kLoginPortAt);
      logLocked(c, "login, peer port " + std::to_string(c.loginPort));
      return;
    case 0x15: {
      auto files = parseFileList(p.body);
      if (!files) return;
      std::string names;
      for (size_t i = 0; i < files->size(); ++i) {
        const WireFile& f = (*files)[i];
        if (i < kLoggedNames) names += (i == 0 ? ": " : ", ") + printable(f.name());
        auto same = [&](const WireFile& r) { return r.hash == f.hash; };
        // Each new hash joins the search results once, and this connection, as the current
        // clientId_ with its login port, joins that hash's sources once.
        if (std::none_of(results_.begin(), results_.end(), same)) results_.push_back(f);
        auto& list = sources_[f.hash];
        WireSource source{clientId_, c.loginPort};
        auto here = [&](const WireSource& s) {
          return s.clientId == source.clientId && s.port == source.port;
        };
        if (std::none_of(list.begin(), list.end(), here)) list.push_back(source);
      }
      // For example, 8 files log five names followed by ", 3 more".
      if (files->size() > kLoggedNames)
        names += ", " + std::to_string(files->size() - kLoggedNames) + " more";
      logLocked(c, "shares " + plural(files->size(), "file", "files") + names);
      return;
    }
    case 0x16:
      logLocked(c, "search, answered with " + plural(results_.size(), "file", "files"));
      return;
    case 0x19: {
      // The whole body is looked up as the hash, while the log shows only its first 16 bytes.
      auto it = sources_.find(p.body);
      std::string ports;
      if (it != sources_.end())
        for (const auto& s : it->second) ports += " " + std::to_string(s.port);
      logLocked(c, "sources of " + hexHash(p.body.substr(0, 16)) + ":" +
                       (ports.empty() ? " none" : ports));
      return;
    }
    default:
      return;
  }
}

void FakeIndexServer::logLocked(const Connection& c, const std::string& text) {
  // Nothing is logged until servePublished has set a function.
  if (log_) log_("connection " + std::to_string(c.number) + ": " + text);
}

void FakeIndexServer::readDatagrams() {
  for (;;) {
    char buf[65536];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(udpFd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    // The socket is non-blocking, so an empty queue ends the drain.
    if (n < 0) return;
    std::string d(buf, static_cast<size_t>(n));
    FakePacket p;
    p.transport = Transport::Udp;
    p.fromPort = ntohs(from.sin_port);
    // An empty datagram has no protocol byte: recorded as 0, opcode 0, no body.
    p.protocol = d.empty() ? 0 : static_cast<uint8_t>(d[0]);
    if (d.size() >= 2) {
      p.opcode = static_cast<uint8_t>(d[1]);
      p.body = d.substr(2);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // The last sender is remembered as the target of injectDatagramRaw.
    client_ = from;
    recordLocked(p);
    // Only 0xE3 datagrams that carry an opcode are answered; all others are only recorded.
    if (p.protocol == 0xE3 && d.size() >= 2) onDatagram(p, from);
  }
}

void FakeIndexServer::onDatagram(const FakePacket& p, const sockaddr_in& from) {
  switch (p.opcode) {
    case 150: {
      // A ping is answered only when answering is on and the body is 4 bytes; the u32 is echoed
      // with the status counts, which are 0 and 0 when no status is set.
      if (!answerPings_ || p.body.size() != 4) return;
      std::string reply = wireDatagram(
          151, serverbody::pingAnswer(readLe32(p.body, 0), status_ ? status_->first : 0,
                                      status_ ? status_->second : 0));
      if (pingDelay_.count() == 0) {
        sendDatagramLocked(reply, from);
      } else {
        // A delayed reply is queued; run sends it once due and sets its poll time-out by it.
        delayed_.push_back({Clock::now() + pingDelay_, reply, from});
      }
      return;
    }
    case 152:
      // One datagram is sent for each search result, each holding a single file.
      for (const auto& f : results_)
        sendDatagramLocked(wireDatagram(153, WireWriter().file(f).bytes()), from);
      return;
    case 154: {
      auto it = sources_.find(p.body);
      if (it != sources_.end())
        sendDatagramLocked(wireDatagram(155, serverbody::sources(it->first, it->second)), from);
      return;
    }
    case 156:
      // Only a 10-byte body is answered, echoing the u32 found at offset 6.
      if (callbackFails_ && p.body.size() == 10)
        sendDatagramLocked(wireDatagram(158, serverbody::callbackFailed(readLe32(p.body, 6))),
                           from);
      return;
    default:
      return;
  }
}

void FakeIndexServer::flushDelayedLocked() {
  auto now = Clock::now();
  for (auto it = delayed_.begin(); it != delayed_.end();) {
    // Entries that are due are sent and erased; the rest keep waiting.
    if (it->due <= now) {
      sendDatagramLocked(it->datagram, it->to);
      it = delayed_.erase(it);
    } else {
      ++it;
    }
  }
}

void FakeIndexServer::sendFrameLocked(int fd, uint8_t opcode, const std::string& body) {
  // The send result is not checked.
  sendAllFd(fd, wireFrame(opcode, body));
}

void FakeIndexServer::answerSourcesLocked(int fd, const std::string& hash) {
  auto it = sources_.find(hash);
  // An unknown hash gets no answer at all.
  if (it != sources_.end()) sendFrameLocked(fd, 0x42, serverbody::sources(it->first, it->second));
}

void FakeIndexServer::sendDatagramLocked(const std::string& bytes, const sockaddr_in& to) {
  sendto(udpFd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

FakeIndexServer::Connection* FakeIndexServer::newestLocked() {
  // Connections are appended in accept order, so the last entry is the most recently accepted
  // connection that is still open.
  return open_.empty() ? nullptr : open_.back().get();
}

void FakeIndexServer::recordLocked(FakePacket p) {
  received_.push_back(std::move(p));
  // Every waiter re-checks its condition on each recorded packet.
  changed_.notify_all();
}

// ---- Behaviour

void FakeIndexServer::setClientId(uint32_t id) {
  set(clientId_, id);
}
void FakeIndexServer::setLoginReply(LoginReply reply) {
  set(loginReply_, reply);
}
void FakeIndexServer::setLoginMessages(std::vector<std::string> texts) {
  set(loginMessages_, std::move(texts));
}
void FakeIndexServer::setIdentification(std::optional<WireTags> tags) {
  set(identification_, std::move(tags));
}
void FakeIndexServer::setStatus(uint32_t users, uint32_t files) {
  set(status_, std::make_optional(std::make_pair(users, files)));
}
void FakeIndexServer::setServerList(std::vector<WireServerAddress> servers) {
  set(serverList_, std::move(servers));
}
void FakeIndexServer::setSearchResults(std::vector<WireFile> files, bool more) {
  // The results and the more flag change under one lock, so no search sees one without the other.
  std::lock_guard<std::mutex> lock(mutex_);
  results_ = std::move(files);
  more_ = more;
}
void FakeIndexServer::setMoreResults(std::vector<WireFile> files) {
  set(moreResults_, std::move(files));
}
void FakeIndexServer::setUserResults(std::vector<WireUser> users) {
  set(userResults_, std::move(users));
}
void FakeIndexServer::setSources(const std::string& hash, std::vector<WireSource> sources) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Replaces any list already held for that hash.
  sources_[hash] = std::move(sources);
}
void FakeIndexServer::holdSourceAnswers(int askers) {
  set(holdAskers_, askers);
}
void FakeIndexServer::setCallbackFails(bool fails) {
  set(callbackFails_, fails);
}
void FakeIndexServer::setPingDelay(Millis delay) {
  set(pingDelay_, delay);
}
void FakeIndexServer::setAnswerPings(bool answer) {
  set(answerPings_, answer);
}

void FakeIndexServer::servePublished(std::function<void(const std::string&)> log) {
  std::lock_guard<std::mutex> lock(mutex_);
  // From now on logins, shares, searches and source asks are logged, and shared files are added to
  // the results and sources.
  serving_ = true;
  log_ = std::move(log);
}

void FakeIndexServer::refuseConnections() {
  std::unique_lock<std::mutex> lock(mutex_);
  refusing_ = true;
  wake();
  // Blocks until run has swapped the listener for a bound socket that does not listen, so a dial
  // made after this returns is refused.
  changed_.wait(lock, [&] { return listenFd_ < 0; });
}

// ---- Injection

bool FakeIndexServer::inject(uint8_t opcode, const std::string& body, uint8_t protocol) {
  return injectRaw(wireFrame(opcode, body, protocol));
}

bool FakeIndexServer::injectRaw(const std::string& bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  Connection* c = newestLocked();
  // False when no connection is open or the send fails.
  return c && sendAllFd(c->fd, bytes);
}

bool FakeIndexServer::closeConnection() {
  std::lock_guard<std::mutex> lock(mutex_);
  Connection* c = newestLocked();
  // The reading thread sees the end and closes the descriptor, so it is never closed under it.
  return c && shutdown(c->fd, SHUT_RDWR) == 0;
}

bool FakeIndexServer::injectDatagram(uint8_t opcode, const std::string& body, uint8_t protocol) {
  return injectDatagramRaw(wireDatagram(opcode, body, protocol));
}

bool FakeIndexServer::injectDatagramRaw(const std::string& bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  // No datagram has arrived yet, so there is no address to send to.
  if (!client_) return false;
  sendDatagramLocked(bytes, *client_);
  return true;
}

// ---- Recording

std::vector<FakePacket> FakeIndexServer::received() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

std::vector<FakePacket> FakeIndexServer::received(Transport transport, uint8_t opcode) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<FakePacket> out;
  for (const auto& p : received_)
    if (p.transport == transport && p.opcode == opcode) out.push_back(p);
  return out;
}

std::vector<uint8_t> FakeIndexServer::tcpOpcodes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<uint8_t> out;
  for (const auto& p : received_)
    if (p.transport == Transport::Tcp) out.push_back(p.opcode);
  return out;
}

std::optional<FakePacket> FakeIndexServer::waitForPacket(Transport transport, uint8_t opcode,
                                                         size_t count, Millis timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  std::optional<FakePacket> first;
  auto enough = [&] {
    size_t n = 0;
    for (const auto& p : received_) {
      if (p.transport != transport || p.opcode != opcode) continue;
      // The earliest matching packet is the one returned, even when count is higher. For example,
      // waiting for three pings returns the first ping.
      if (n++ == 0) first = p;
    }
    return n >= count;
  };
  // Gives nullopt when fewer than count packets match within the time-out.
  if (!changed_.wait_for(lock, timeout, enough)) return std::nullopt;
  return first;
}

std::vector<WireFile> FakeIndexServer::published() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return published_;
}

void FakeIndexServer::clearReceived() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Also forgets published files, but keeps the results and sources those files added.
  received_.clear();
  published_.clear();
}

int FakeIndexServer::connections() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Counts every connection accepted, whether open or closed.
  return accepted_;
}

bool FakeIndexServer::connected() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return !open_.empty();
}

bool FakeIndexServer::waitForConnections(int count, Millis timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return accepted_ >= count; });
}

bool FakeIndexServer::waitForDisconnect(Millis timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // True only once a connection has been accepted and none is open, so it cannot succeed before
  // the first connection.
  return changed_.wait_for(lock, timeout, [&] { return accepted_ > 0 && open_.empty(); });
}

}  // namespace testsupport
