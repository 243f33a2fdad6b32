/*
 * Implements the fake peer: the little-endian wire pieces, built through WireWriter, and a peer on
 * raw sockets that either listens and accepts one connection or dials the client from a chosen
 * loopback address. After setup every socket is non-blocking, so pollAccept, poll and pollClosed
 * return at once. readAvailable drains the socket into in_, and poll cuts complete frames off its
 * front. When the dialling constructor fails, fd_ stays -1, so send returns false and sendSome
 * returns 0.
 */
#include "support/fake_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "support/fake_wire.h"
#include "support/loopback.h"

namespace testsupport {

namespace wire {

std::string u8(uint8_t v) {
  return WireWriter().u8(v).bytes();
}

std::string u16(uint16_t v) {
  return WireWriter().u16(v).bytes();
}

std::string u32(uint32_t v) {
  return WireWriter().u32(v).bytes();
}

std::string str(const std::string& text) {
  return WireWriter().str(text).bytes();
}

std::string hash(uint8_t fill) {
  return std::string(16, static_cast<char>(fill));
}

std::string userRecord(const std::string& userHash, uint32_t clientId, uint16_t port,
                       const std::string& name, uint32_t version) {
  WireUser user;
  user.hash = userHash;
  user.clientId = clientId;
  user.port = port;
  if (!name.empty()) user.tags.push_back(WireTag::string(tagname::kName, name));
  user.tags.push_back(WireTag::integer(tagname::kVersion, version));
  return WireWriter().user(user).bytes();
}

std::string hello(const std::string& record, uint32_t serverIp, uint16_t serverPort) {
  // The hello is the marker byte 16 followed by exactly the hello answer's layout.
  return u8(16) + helloAnswer(record, serverIp, serverPort);
}

std::string helloAnswer(const std::string& record, uint32_t serverIp, uint16_t serverPort) {
  // The final u32 0 is the trailer that the header names.
  return WireWriter().raw(record).u32(serverIp).u16(serverPort).u32(0).bytes();
}

std::string packet(uint8_t opcode, const std::string& payload) {
  return wireFrame(opcode, payload);
}

}  // namespace wire

namespace {
void setNonBlocking(int fd) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}
}  // namespace

namespace {
sockaddr_in addressOf(const std::string& dotted, uint16_t port) {
  sockaddr_in address = loopbackAddress(port);
  address.sin_addr.s_addr = inet_addr(dotted.c_str());
  return address;
}
}  // namespace

uint32_t clientIdOf(const std::string& dotted) {
  // The network order of the address is the client's memory order of the dotted numbers.
  return inet_addr(dotted.c_str());
}

FakePeer::FakePeer() : FakePeer(ListenOn{"127.0.0.1"}) {}

FakePeer::FakePeer(ListenOn where) {
  listenFd_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = addressOf(where.address, where.port);
  if (listenFd_ < 0 ||
      bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listenFd_, 4) != 0) {
    return;
  }
  // When where.port is 0 the kernel picks the port, so it is read back here for port().
  socklen_t length = sizeof address;
  getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length);
  listenPort_ = ntohs(address.sin_port);
  setNonBlocking(listenFd_);
}

FakePeer::FakePeer(uint16_t port) : FakePeer(port, "127.0.0.1") {}

FakePeer::FakePeer(uint16_t port, const std::string& fromAddress) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in from = addressOf(fromAddress, 0);
  sockaddr_in address = loopbackAddress(port);
  // Binding to fromAddress with port 0 fixes the source address the client sees and leaves the
  // source port to the kernel.
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
      connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    setNonBlocking(fd);
    fd_ = fd;
  } else {
    // errno still holds the error of whichever of socket, bind or connect failed first.
    connectError_ = errno;
    if (fd >= 0) close(fd);
  }
}

FakePeer::~FakePeer() {
  if (fd_ >= 0) close(fd_);
  if (listenFd_ >= 0) close(listenFd_);
}

bool FakePeer::pollAccept() {
  // Only one connection is kept; once one is accepted, later calls accept nothing more.
  if (fd_ >= 0) return true;
  if (listenFd_ < 0) return false;
  int fd = accept(listenFd_, nullptr, nullptr);
  if (fd < 0) return false;
  setNonBlocking(fd);
  fd_ = fd;
  return true;
}

bool FakePeer::send(const std::string& bytes) {
  if (fd_ < 0) return false;
  size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of SIGPIPE; on
    // EAGAIN the loop retries at once until the socket takes the rest.
    ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

size_t FakePeer::sendSome(const std::string& bytes) {
  if (fd_ < 0 || bytes.empty()) return 0;
  // MSG_DONTWAIT keeps this from blocking; a full buffer or an error both count as 0 bytes taken.
  ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

void FakePeer::readAvailable() {
  if (fd_ < 0 || closed_) return;
  char buffer[4096];
  for (;;) {
    ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    if (n > 0) {
      in_.append(buffer, static_cast<size_t>(n));
      continue;
    }
    // A return of 0 is an orderly close and any other error is fatal; closed_ then stays true, and
    // later reads return without touching the socket.
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) closed_ = true;
    return;
  }
}

bool FakePeer::poll(PeerFrame* out) {
  readAvailable();
  if (in_.size() < 6) return false;
  uint32_t length = 0;
  // Bytes 1 to 4 hold the little-endian length after the protocol byte, which is not checked. For
  // example, E3 05 00 00 00 gives length 5, which counts the opcode plus 4 payload bytes.
  for (int i = 4; i >= 1; --i) length = (length << 8) | static_cast<uint8_t>(in_[i]);
  // The frame needs 5 + length bytes; in the example that is 10, so the payload is substr(6, 4)
  // and the erase removes 10 bytes.
  if (length == 0 || in_.size() < 5 + static_cast<size_t>(length)) return false;
  out->opcode = static_cast<uint8_t>(in_[5]);
  out->payload = in_.substr(6, length - 1);
  in_.erase(0, 5 + length);
  return true;
}

bool FakePeer::pollClosed() {
  readAvailable();
  return closed_;
}

}  // namespace testsupport
