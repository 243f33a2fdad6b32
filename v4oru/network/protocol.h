#pragma once
// The network interface: name resolution, connecting (directly or through the configured proxy),
// listening and socket sets. Each client holds its protocol object in a NetProtocolHolder.
#include <netinet/in.h>

#include <vector>

#include "v4oru/network/proxy.h"
#include "v4oru/network/socket.h"
#include "v4oru/string/string.h"
#include "v4oru/threads/threads.h"

struct i4_host_info {
  i4_host_info() = default;
  ~i4_host_info();
  i4_host_info(const i4_host_info&) = delete;
  i4_host_info& operator=(const i4_host_info&) = delete;

  i4_string name;
  std::vector<i4_string> aliases;
  // Owned.
  std::vector<i4_tcpip_address*> addresses;
};

class i4_protocol {
 public:
  // Takes a copy of the settings (null: none).
  explicit i4_protocol(const i4_proxy_settings* settings);
  virtual ~i4_protocol();
  i4_protocol(const i4_protocol&) = delete;
  i4_protocol& operator=(const i4_protocol&) = delete;

  virtual const char* name() = 0;
  // A new, empty socket set that the caller deletes.
  virtual i4_socket_set* create_socket_set() = 0;
  // A new address for the name with port 0, or null when it cannot be resolved.
  virtual i4_address* resolve(const char* name) = 0;
  // A new socket connected (blocking) or connecting (not blocking) to the address, through the
  // proxy when one is configured; null on failure.
  virtual i4_socket* connect(i4_address* address, int type, bool blocking) = 0;
  virtual void get_host_info(i4_host_info* info) = 0;
  // A new socket bound to the port on every local address (type 1 also listening); null on
  // failure. Always local, also with a proxy configured.
  virtual i4_socket* listen(int port, int ms, int type, i4_address* peer) = 0;

  // Replaces the settings by a copy of the given ones (null: none).
  void set_proxy(const i4_proxy_settings* settings);
  // The proxy type in force (I4_PROXY_NONE without settings).
  int proxy_type();

 protected:
  // Owned; null when none. Guarded, with its cached address, by mutex_.
  i4_proxy_settings* settings_ = nullptr;
  i4_mutex mutex_;
};

class i4_tcpip_protocol : public i4_protocol {
 public:
  // Overall time that a blocking connect through a proxy may take for the handshake.
  static constexpr int kProxyHandshakeMs = 15000;

  explicit i4_tcpip_protocol(const i4_proxy_settings* settings);
  const char* name() override { return "TCP/IP"; }
  i4_socket_set* create_socket_set() override;
  // Local resolution without a proxy or with SOCKS4; with SOCKS5 or HTTP a name-only address that
  // the proxy resolves.
  i4_address* resolve(const char* name) override;
  i4_socket* connect(i4_address* address, int type, bool blocking) override;
  void get_host_info(i4_host_info* info) override;
  i4_socket* listen(int port, int ms, int type, i4_address* peer) override;
};

// A protocol holding a copy of the settings, or of a new record of type 0 when none is given.
i4_protocol* i4_create_tcpip_protocol(const i4_proxy_settings* settings);

// Host names longer than this are refused.
inline constexpr int kMaxResolvableName = 255;

// A dotted IPv4 text, or else the first IPv4 address of the name; a new address with port 0, or
// null. Safe for several threads at once.
i4_tcpip_address* i4_resolve_name(i4_protocol* protocol, const char* name);
// The same into *out; true when an address was found.
bool i4_resolve_reentrant(const char* name, sockaddr_in* out);
// The first address of the local host name; false when there is none.
bool i4_local_host_address(sockaddr_in* out);
