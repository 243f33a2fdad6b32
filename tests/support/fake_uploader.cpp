/*
 * A test peer that serves one byte string to a client over loopback TCP. The constructor hashes
 * the bytes, opens the listener and starts one thread running `run`, which polls the listener, a
 * wake pipe and every connection. Incoming frames go to `onFrame`, which logs each opcode and
 * either queues a reply or replaces the connection's pending ranges. `serve` turns those ranges
 * into data frames while the output buffer is short. Test threads steer it through atomics and
 * mutex-guarded vectors, and `setListening`, `dialOut` and the destructor write a byte to the wake
 * pipe so that `poll` returns early.
 */
#include "support/fake_uploader.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>

#include "foundation/Md4.h"
#include "support/fake_peer.h"
#include "support/fake_wire.h"

namespace testsupport {

namespace {

// Reads four bytes at `at` as a little-endian u32: the byte at at+3 is shifted in first, so 01 00
// 00 00 gives 1. The caller must make sure at+4 fits in `s`.
uint32_t readU32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(s[at + i]);
  return v;
}

// Floor for the output cap in `serve`: with the default block, no more blocks are queued once 4 *
// 10240 = 40960 bytes wait to be sent.
constexpr size_t kBlock = 10240;

}  // namespace

FileHashes hashBytes(const std::string& data) {
  FileHashes h;
  // Worked part counts: 0 bytes give 1 part (the MD4 of nothing), 9728000 give 2 with the second
  // empty, and 9728001 give 2 with one byte in the second.
  int64_t parts = static_cast<int64_t>(data.size()) / kWirePartSize + 1;
  for (int64_t i = 0; i < parts; ++i) {
    size_t start = static_cast<size_t>(i * kWirePartSize);
    size_t n = std::min<size_t>(kWirePartSize, data.size() - start);
    h.partHashes.push_back(md4Of(data.substr(start, n)));
  }
  if (parts == 1) {
    h.fileHash = h.partHashes[0];
  } else {
    // The 16-byte part hashes are joined in part order before hashing.
    std::string all;
    for (const auto& p : h.partHashes) all += p;
    h.fileHash = md4Of(all);
  }
  return h;
}

// Each byte becomes two uppercase digits, high nibble first, so 0xA5 gives "A5" and the output is
// twice the input's length.
std::string hexHash(const std::string& hash) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : hash) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string fileLinkLine(const std::string& name, uint64_t size, const std::string& fileHash) {
  // Fields are joined by '|', the size is decimal, the hash is uppercase hex, and the line ends
  // with "|\n".
  return "dllink qvx4://|file|" + name + "|" + std::to_string(size) + "|" + hexHash(fileHash) +
         "|\n";
}

// A xorshift generator whose state starts from a multiplicative mix of the seed; each byte is the
// low 8 bits of the state after one step, so the same size and seed always give the same bytes.
std::string testBytes(int64_t size, uint32_t seed) {
  std::string out(static_cast<size_t>(size), '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

// Per-connection state, touched only by the run thread: `in` holds received bytes not yet parsed
// into frames, and `out` holds bytes queued but not yet accepted by `send`.
struct FakeUploader::Conn {
  int fd = -1;
  std::string in;
  std::string out;
  // The ranges of the last request still to send, in order; the first is sent from position.
  std::deque<std::pair<uint32_t, uint32_t>> pending;
  // Next byte offset to send within the first pending range.
  uint32_t position = 0;
  // The range most recently sent in full.
  std::pair<uint32_t, uint32_t> lastCompleted{0, 0};
  std::string fileHash;
  // Data bytes sent on this connection, and whether it greeted.
  int64_t sent = 0;
  bool greeted = false;
  // Its sending side was shut: it waits for the client's close, reading and ignoring.
  bool shut = false;
};

// Wraps the bytes in a shared_ptr and delegates, so both constructors reach the data through
// `shared_`.
FakeUploader::FakeUploader(std::string data, std::string name, uint8_t userHashByte)
    : FakeUploader(std::make_shared<const std::string>(std::move(data)), std::move(name),
                   userHashByte) {}

// `data_` binds to `*shared_`, which is initialised first because it is declared first, and the
// reference lasts as long as `shared_` owns the string. Opening the listener here makes `port()`
// valid as soon as construction ends. If `pipe` fails, both ends are -1, wake writes are skipped,
// and the loop falls back on its 20 ms poll timeout.
FakeUploader::FakeUploader(std::shared_ptr<const std::string> data, std::string name,
                           uint8_t userHashByte)
    : shared_(std::move(data)),
      data_(*shared_),
      name_(std::move(name)),
      userHash_(16, static_cast<char>(userHashByte)) {
  hashes_ = hashBytes(data_);
  listenFd_ = openListener();
  if (pipe(wake_) != 0) wake_[0] = wake_[1] = -1;
  // Started last, so that `run` finds the hashes, the listener and the pipe ready.
  thread_ = std::thread([this] { run(); });
}

FakeUploader::~FakeUploader() {
  // The flag is set before the wake byte, so the loop sees it once `poll` returns. The join must
  // come before the closes because `run` still uses these descriptors, and `run` closes its own
  // connections on exit.
  stop_ = true;
  if (wake_[1] >= 0) (void)!write(wake_[1], "x", 1);
  thread_.join();
  if (listenFd_ >= 0) close(listenFd_);
  if (wake_[0] >= 0) close(wake_[0]);
  if (wake_[1] >= 0) close(wake_[1]);
}

std::vector<uint8_t> FakeUploader::opcodes() const {
  // Copied under the lock because the run thread appends to this vector concurrently.
  std::lock_guard<std::mutex> lock(mutex_);
  return opcodes_;
}

std::vector<std::pair<uint32_t, uint32_t>> FakeUploader::requested() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requested_;
}

// Only queues the frame; `run`'s send loop writes it out.
void FakeUploader::sendFrame(Conn& c, uint8_t opcode, const std::string& payload) {
  c.out += wire::packet(opcode, payload);
}

void FakeUploader::onFrame(Conn& c, uint8_t opcode, const std::string& body) {
  {
    // Every opcode is logged, unknown ones included, before dispatch.
    std::lock_guard<std::mutex> lock(mutex_);
    opcodes_.push_back(opcode);
  }
  const std::string& hash = hashes_.fileHash;
  switch (opcode) {
    case 0x01:
      // The sleep runs on the single serving thread, so all connections stall while it lasts.
      std::this_thread::sleep_for(std::chrono::milliseconds(greetDelayMs_.load()));
      // Marks the connection for the per-connection close budget checked in `run`.
      c.greeted = true;
      sendFrame(
          c, 0x4C,
          wire::helloAnswer(wire::userRecord(userHash_, kLoopbackId, port_, "uploader"), 0, 0));
      break;
    case 0x58:
      // The reply carries the file hash, then the u16-length name.
      sendFrame(c, 0x59, hash + wire::str(name_));
      break;
    case 0x4F:
      // An empty map: every part.
      sendFrame(c, 0x50, hash + wire::u16(0));
      break;
    case 0x51: {
      // The reply carries the file hash, the part count, then each 16-byte part hash in part
      // order.
      std::string payload = hash + wire::u16(static_cast<uint16_t>(hashes_.partHashes.size()));
      for (const auto& p : hashes_.partHashes) payload += p;
      sendFrame(c, 0x52, payload);
      break;
    }
    case 0x54:
      sendFrame(c, 0x55, "");
      break;
    case 0x47:
      // The body needs 16 hash bytes plus three u32 starts (offsets 16, 20, 24) and three u32 ends
      // (28, 32, 36), which is 40 bytes, and the hash must match. Any other body is ignored.
      if (body.size() >= 40 && body.compare(0, 16, hash) == 0) {
        // As an uploader does: the request replaces the ranges still to send, the range just
        // finished is not sent again (a request crossed with its last block), and a range being
        // sent goes on from where it is.
        std::deque<std::pair<uint32_t, uint32_t>> ranges;
        bool droppedCompleted = false;
        for (int i = 0; i < 3; ++i) {
          uint32_t start = readU32(body, 16 + 4 * i);
          uint32_t end = readU32(body, 28 + 4 * i);
          // Empty, reversed or out-of-file triplets such as (0, 0) are neither recorded nor
          // queued.
          if (end <= start || end > data_.size()) continue;
          {
            std::lock_guard<std::mutex> lock(mutex_);
            requested_.emplace_back(start, end);
          }
          // Only the first match is dropped. For example, with lastCompleted (0, 10240), a request
          // for (0, 10240) and (10240, 20480) leaves only (10240, 20480) pending.
          if (!droppedCompleted && std::make_pair(start, end) == c.lastCompleted) {
            droppedCompleted = true;
            continue;
          }
          ranges.emplace_back(start, end);
        }
        c.pending.swap(ranges);
        // Sending resumes from `position` only when it lies strictly inside the new first range.
        // Position 5000 with front (0, 10240) stays at 5000, and any other position jumps to the
        // front's start. An empty request leaves `position` unchanged.
        if (!c.pending.empty() &&
            !(c.pending.front().first < c.position && c.position < c.pending.front().second))
          c.position = c.pending.front().first;
      }
      break;
    default:
      break;
  }
}

void FakeUploader::serve(Conn& c) {
  // Blocks go out while the output is short, so one connection cannot flood the buffer.
  const size_t block = blockSize_.load();
  // The hold budget counts bytes over all connections. Returning early leaves `pending` untouched,
  // so sending picks up on a later pass after `release()`.
  while (!c.pending.empty() && c.out.size() < 4 * std::max(block, kBlock)) {
    int64_t budget = holdAfter_.load();
    if (budget >= 0 && sent_.load() >= budget) return;
    const int64_t perConnection = closeEachAfter_.load();
    if (perConnection >= 0 && c.sent >= perConnection) return;
    const auto range = c.pending.front();
    uint32_t start = c.position;
    // Worked example with block 10240 and range (0, 25000): frames cover 0–10240, 10240–20480 and
    // 20480–25000.
    uint32_t end = std::min<uint32_t>(range.second, start + static_cast<uint32_t>(block));
    if (perConnection >= 0)
      end = static_cast<uint32_t>(std::min<int64_t>(end, start + perConnection - c.sent));
    std::string bytes = data_.substr(start, end - start);
    int part = corruptPart_.load();
    // Corruption hits every block that starts inside the part. It stops only when a block reaches
    // the part's end (or the file's end for the last part), so a delivery that breaks off early
    // keeps being corrupted.
    if (part >= 0 && start / kWirePartSize == static_cast<uint32_t>(part)) {
      for (auto& b : bytes) b = static_cast<char>(~b);
      // The part's last byte ends the corrupted delivery.
      if (static_cast<int64_t>(end) >= std::min<int64_t>((part + 1) * kWirePartSize, data_.size()))
        corruptPart_ = -1;
    }
    // The frame body is the file hash, u32 start, u32 end, then the bytes.
    sendFrame(c, 0x46, hashes_.fileHash + wire::u32(start) + wire::u32(end) + bytes);
    sent_ += end - start;
    c.sent += end - start;
    c.position = end;
    if (end >= range.second) {
      // Remembered so that `onFrame` can drop this range if the next request repeats it.
      c.lastCompleted = range;
      c.pending.pop_front();
      if (!c.pending.empty()) c.position = c.pending.front().first;
    }
  }
}

// `port_` is 0 on the first call, so the kernel picks a port. `getsockname` stores that port, so a
// later reopen from `applyListening` binds the same one; SO_REUSEADDR lets the bind proceed while
// earlier connections on the port linger. The socket is non-blocking so that `accept` in `run`
// cannot hang.
int FakeUploader::openListener() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port_);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(fd, 16);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

void FakeUploader::setListening(bool on) {
  // Called from a test thread; it spins until the run thread's `applyListening` has published the
  // new state.
  listenWanted_ = on;
  if (wake_[1] >= 0) (void)!write(wake_[1], "x", 1);
  while (listening_.load() != on) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Runs at the top of each loop pass. While the listener is closed, `listenFd_` is -1, which `poll`
// ignores, so fds[0] reports no events.
void FakeUploader::applyListening() {
  bool wanted = listenWanted_.load();
  if (wanted && listenFd_ < 0) listenFd_ = openListener();
  if (!wanted && listenFd_ >= 0) {
    close(listenFd_);
    listenFd_ = -1;
  }
  listening_ = wanted;
}

// The connect blocks on the caller's thread. The socket is then made non-blocking and handed to
// the run thread through `dialled_`, with a wake byte so it is adopted promptly.
bool FakeUploader::dialOut(uint16_t port, uint16_t claimedPort) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) close(fd);
    return false;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    dialled_.emplace_back(fd, claimedPort);
  }
  if (wake_[1] >= 0) (void)!write(wake_[1], "x", 1);
  return true;
}

void FakeUploader::run() {
  std::vector<std::unique_ptr<Conn>> conns;
  while (!stop_) {
    applyListening();
    std::vector<std::pair<int, uint16_t>> dialled;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      dialled.swap(dialled_);
    }
    // Here this side sends the hello, so the connection counts as greeted at once and the close
    // budget can apply before any reply arrives.
    for (auto [fd, claimedPort] : dialled) {
      auto c = std::make_unique<Conn>();
      c->fd = fd;
      c->greeted = true;
      sendFrame(
          *c, 0x01,
          wire::hello(wire::userRecord(userHash_, kLoopbackId, claimedPort, "uploader"), 0, 0));
      conns.push_back(std::move(c));
    }
    std::vector<pollfd> fds;
    // Slots 0 and 1 always hold the listener and the wake pipe. Connection revents are not
    // consulted: each connection is read and written on every pass, relying on its non-blocking
    // socket.
    fds.push_back({listenFd_, POLLIN, 0});
    fds.push_back({wake_[0], POLLIN, 0});
    for (auto& c : conns) {
      short events = POLLIN;
      if (!c->out.empty()) events |= POLLOUT;
      fds.push_back({c->fd, events, 0});
    }
    poll(fds.data(), fds.size(), 20);
    if (fds[1].revents & POLLIN) {
      char drained[16];
      (void)!read(wake_[0], drained, sizeof drained);
    }
    // At most one connection is accepted per pass.
    if (fds[0].revents & POLLIN) {
      int fd = accept(listenFd_, nullptr, nullptr);
      if (fd >= 0) {
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        auto c = std::make_unique<Conn>();
        c->fd = fd;
        conns.push_back(std::move(c));
        ++accepted_;
      }
    }
    for (size_t i = 0; i < conns.size();) {
      Conn& c = *conns[i];
      bool dead = false;
      char buffer[65536];
      // Reads until `recv` returns 0, meaning the peer closed, or a negative value, meaning
      // nothing more is ready or an error occurred.
      for (;;) {
        ssize_t n = recv(c.fd, buffer, sizeof buffer, 0);
        if (n > 0) {
          c.in.append(buffer, static_cast<size_t>(n));
          continue;
        }
        if (n == 0) dead = true;
        break;
      }
      // Once the sending side is shut, incoming bytes are discarded instead of parsed.
      if (c.shut) c.in.clear();
      // Frame layout: 0xE3, a u32 length covering opcode and body, the opcode, then the body. E3
      // 05 00 00 00 47 followed by 4 bytes yields opcode 0x47 with a 4-byte body and erases 10
      // bytes. A buffer whose first byte is not 0xE3 stays unparsed, and a length-0 frame is
      // dropped without dispatch.
      while (c.in.size() >= 5 && static_cast<uint8_t>(c.in[0]) == 0xE3) {
        uint32_t length = readU32(c.in, 1);
        if (c.in.size() < 5 + static_cast<size_t>(length)) break;
        if (length > 0) onFrame(c, static_cast<uint8_t>(c.in[5]), c.in.substr(6, length - 1));
        c.in.erase(0, 5 + length);
      }
      // `serve` runs before sending and again after each partial send, so space freed in `out` is
      // refilled while the socket keeps accepting data.
      serve(c);
      while (!c.out.empty()) {
        ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
        // Whatever is left stays in `out`, and POLLOUT is requested for it on the next pass.
        if (n <= 0) break;
        c.out.erase(0, static_cast<size_t>(n));
        serve(c);
      }
      // Closed as a client closes: everything sent arrives, then the end of the stream.
      const int64_t perConnection = closeEachAfter_.load();
      // The shutdown waits until every queued byte has been handed to the kernel, and `shut` makes
      // it happen only once.
      if (!c.shut && perConnection >= 0 && c.greeted && c.sent >= perConnection && c.out.empty()) {
        shutdown(c.fd, SHUT_WR);
        c.shut = true;
      }
      // A connection is removed only after the peer closes. The index is not advanced after an
      // erase because the next connection has moved into slot i.
      if (dead) {
        close(c.fd);
        conns.erase(conns.begin() + static_cast<long>(i));
      } else {
        ++i;
      }
    }
  }
  // Connections still open when `stop_` is seen are closed here.
  for (auto& c : conns) close(c->fd);
}

}  // namespace testsupport
