// Feeds a proxy's reply to the handshake: the first byte picks the kind of proxy (and whether the
// target is a name), the rest is what the proxy answers, after which it closes.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "v4oru/network/address.h"
#include "v4oru/network/proxy.h"
#include "v4oru/network/socket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
  // The reply fits the socket buffer, so it can be written whole before the handshake runs.
  if (size > 1 && write(fds[1], data + 1, size - 1) != static_cast<ssize_t>(size - 1)) {
    close(fds[0]);
    close(fds[1]);
    return 0;
  }
  shutdown(fds[1], SHUT_WR);
  static const int kStarts[] = {I4_PROXY_HTTP_SEND, I4_PROXY_SOCKS4_SEND, I4_PROXY_SOCKS5_OFFER};
  int start = kStarts[data[0] % 3];
  bool bind = data[0] & 4;
  i4_tcpip_address ip_target(0x0100000A, 4662);
  i4_proxy_address name_target("example", 4662);
  i4_address* target = (data[0] & 8) ? static_cast<i4_address*>(&name_target) : &ip_target;
  auto* raw = new i4_tcpip_sock(fds[0], I4_SOCKET_STREAM);
  i4_proxy_sock sock(raw, start, bind, target, "user", "password");
  for (int i = 0; i < 4 && sock.state() != I4_PROXY_FAILED; ++i) {
    sock.wait(I4_SOCKET_READ | I4_SOCKET_WRITE | I4_SOCKET_ERROR, 5);
    if (sock.state() == I4_PROXY_CONNECTED) {
      char buf[64];
      sock.read(buf, sizeof buf);
      break;
    }
  }
  close(fds[1]);
  return 0;
}
