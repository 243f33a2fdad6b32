/*
 * Resolves host names to IPv4 addresses through the reentrant gethostbyname_r and implements the
 * TCP/IP protocol. Under mutex_, connect picks either the proxy or the target as its destination,
 * opens an i4_tcpip_sock, and for a proxied stream wraps it in an i4_proxy_sock that runs the
 * handshake. The settings are a private copy: set_proxy swaps the pointer under the lock and
 * deletes the old copy after releasing it. listen never uses the proxy.
 */
#include "v4oru/network/protocol.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

namespace {

// gethostbyname_r's scratch buffer starts here and doubles while the answer does not fit, up to
// the cap.
constexpr size_t kResolveBufferStart = 1024;
constexpr size_t kResolveBufferMax = 1 << 20;

// Looks the name up (thread-safe) and hands the entry to the visitor; false when there is none.
bool lookupHost(const char* name, const std::function<void(const hostent&)>& visit) {
  if (!name || !*name || std::strlen(name) > static_cast<size_t>(kMaxResolvableName)) return false;
  std::vector<char> buffer(kResolveBufferStart);
  for (;;) {
    hostent entry;
    hostent* result = nullptr;
    int h_error = 0;
    int r = gethostbyname_r(name, &entry, buffer.data(), buffer.size(), &result, &h_error);
    // ERANGE means the scratch buffer was too small, so it doubles from 1024 to 2048 and so on.
    // Once it has reached kResolveBufferMax, ERANGE falls through and the lookup fails.
    if (r == ERANGE && buffer.size() < kResolveBufferMax) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (r != 0 || !result) return false;
    // The visitor runs while buffer is still alive, because the entry's names and address bytes
    // point into it. Whatever a visitor keeps it must copy.
    visit(*result);
    return true;
  }
}

bool firstIPv4(const char* name, sockaddr_in* out) {
  bool found = false;
  lookupHost(name, [&](const hostent& h) {
    // Only IPv4 entries with four-byte addresses count. For any other entry out stays untouched
    // and firstIPv4 returns false.
    if (h.h_addrtype != AF_INET || h.h_length != 4 || !h.h_addr_list || !h.h_addr_list[0]) return;
    std::memset(out, 0, sizeof *out);
    out->sin_family = AF_INET;
    std::memcpy(&out->sin_addr.s_addr, h.h_addr_list[0], 4);
    found = true;
  });
  return found;
}

int proxyStartState(int type) {
  switch (type) {
    case I4_PROXY_SOCKS4:
      return I4_PROXY_SOCKS4_SEND;
    case I4_PROXY_SOCKS5:
      return I4_PROXY_SOCKS5_OFFER;
    default:
      return I4_PROXY_HTTP_SEND;
  }
}

}  // namespace

i4_host_info::~i4_host_info() {
  for (auto* a : addresses) delete a;
}

bool i4_resolve_reentrant(const char* name, sockaddr_in* out) {
  if (!name || std::strlen(name) > static_cast<size_t>(kMaxResolvableName)) return false;
  in_addr dotted;
  if (inet_aton(name, &dotted)) {
    std::memset(out, 0, sizeof *out);
    out->sin_family = AF_INET;
    out->sin_addr = dotted;
    return true;
  }
  return firstIPv4(name, out);
}

i4_tcpip_address* i4_resolve_name(i4_protocol* protocol, const char* name) {
  (void)protocol;
  sockaddr_in a;
  if (!i4_resolve_reentrant(name, &a)) return nullptr;
  return new i4_tcpip_address(a);
}

bool i4_local_host_address(sockaddr_in* out) {
  char host[256];
  if (gethostname(host, sizeof host) != 0) return false;
  host[sizeof host - 1] = 0;
  return firstIPv4(host, out);
}

// ---- i4_protocol ----

i4_protocol::i4_protocol(const i4_proxy_settings* settings)
    : settings_(settings ? settings->copy() : i4_new_proxy_settings()) {}

i4_protocol::~i4_protocol() {
  delete settings_;
}

void i4_protocol::set_proxy(const i4_proxy_settings* settings) {
  // The copy is made before locking, so the lock covers only the swap. Null settings leave
  // settings_ null, which proxy_type reports as I4_PROXY_NONE.
  i4_proxy_settings* fresh = settings ? settings->copy() : nullptr;
  i4_proxy_settings* old;
  {
    ScopedLock lock(&mutex_);
    old = settings_;
    settings_ = fresh;
  }
  delete old;
}

int i4_protocol::proxy_type() {
  ScopedLock lock(&mutex_);
  return settings_ ? settings_->type : I4_PROXY_NONE;
}

// ---- i4_tcpip_protocol ----

i4_tcpip_protocol::i4_tcpip_protocol(const i4_proxy_settings* settings) : i4_protocol(settings) {}

i4_protocol* i4_create_tcpip_protocol(const i4_proxy_settings* settings) {
  return new i4_tcpip_protocol(settings);
}

i4_socket_set* i4_tcpip_protocol::create_socket_set() {
  return new linux_socket_set;
}

i4_address* i4_tcpip_protocol::resolve(const char* name) {
  int type = proxy_type();
  // These proxy types resolve names themselves, so the address carries the name and 0.0.0.0.
  // Without a proxy, or with SOCKS4, the name is resolved here.
  if (type == I4_PROXY_SOCKS5 || type == I4_PROXY_HTTP) {
    if (!name || std::strlen(name) > static_cast<size_t>(kMaxResolvableName)) return nullptr;
    return new i4_proxy_address(name, 0);
  }
  return i4_resolve_name(this, name);
}

i4_socket* i4_tcpip_protocol::connect(i4_address* address, int type, bool blocking) {
  auto* target = dynamic_cast<i4_tcpip_address*>(address);
  if (!target) return nullptr;
  ScopedLock lock(&mutex_);
  // Only stream sockets go through the proxy; datagram sockets connect straight to the target.
  bool proxied = settings_ && settings_->type != I4_PROXY_NONE && type == I4_SOCKET_STREAM;
  sockaddr_in destination = target->socket_address();
  if (proxied) {
    // The proxy's own address is resolved once and cached in the settings, and the held lock makes
    // the check and the store one step. A failed lookup fails the connect.
    if (!settings_->address) {
      i4_tcpip_address* a = i4_resolve_name(this, settings_->host);
      if (!a) return nullptr;
      a->set_port(settings_->port);
      settings_->set_address(a);
    }
    destination = settings_->address->socket_address();
  } else if (target->host_name()) {
    // A name left for a proxy that has since been removed: resolve it here instead of connecting
    // to 0.0.0.0.
    sockaddr_in resolved;
    if (!i4_resolve_reentrant(target->host_name(), &resolved)) return nullptr;
    resolved.sin_port = destination.sin_port;
    destination = resolved;
  }

  auto* sock = new i4_tcpip_sock(type);
  if (sock->creation_failed()) {
    delete sock;
    return nullptr;
  }
  // A non-blocking connect returns at once. For a proxied one, the handshake proceeds while the
  // caller waits on the returned socket.
  if (!blocking) {
    sock->connect_start(destination);
  } else if (!sock->connect_blocking(destination)) {
    delete sock;
    return nullptr;
  }
  if (!proxied) return sock;

  // The proxy socket starts in the first state of its type's handshake: send for SOCKS4, offer for
  // SOCKS5, otherwise the HTTP request.
  auto* proxy = new i4_proxy_sock(sock, proxyStartState(settings_->type), false, target,
                                  settings_->user_name, settings_->password);
  if (blocking) {
    // Only a finished handshake is a connection; a failed one would otherwise pass as one.
    int ready = proxy->wait(I4_SOCKET_WRITE, kProxyHandshakeMs);
    if (ready != I4_SOCKET_WRITE || proxy->state() != I4_PROXY_CONNECTED) {
      delete proxy;
      return nullptr;
    }
  }
  return proxy;
}

void i4_tcpip_protocol::get_host_info(i4_host_info* info) {
  char host[256];
  if (gethostname(host, sizeof host) != 0) return;
  host[sizeof host - 1] = 0;
  // Names and aliases are copied into info while the lookup buffer is alive. Addresses are added
  // only for IPv4 entries, each with port 0.
  lookupHost(host, [&](const hostent& h) {
    info->name = h.h_name;
    for (char** alias = h.h_aliases; alias && *alias; ++alias) info->aliases.emplace_back(*alias);
    if (h.h_addrtype == AF_INET && h.h_length == 4) {
      for (char** a = h.h_addr_list; a && *a; ++a) {
        uint32_t ip;
        std::memcpy(&ip, *a, 4);
        info->addresses.push_back(new i4_tcpip_address(ip, 0));
      }
    }
  });
}

i4_socket* i4_tcpip_protocol::listen(int port, int ms, int type, i4_address* peer) {
  (void)ms;
  (void)peer;
  // Always local: the doors of peers and of the controller must be reachable on this host even
  // when outgoing connections go through a proxy.
  auto* sock = new i4_tcpip_sock(type);
  if (sock->creation_failed()) {
    delete sock;
    return nullptr;
  }
  int fd = sock->descriptor();
  int one = 1;
  sockaddr_in a;
  std::memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  // SO_REUSEADDR lets a port whose previous listener has closed be bound again at once. Datagram
  // sockets are bound but not set listening, and 128 is the backlog of pending connections.
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      (type == I4_SOCKET_STREAM && ::listen(fd, 128) != 0)) {
    delete sock;
    return nullptr;
  }
  return sock;
}
