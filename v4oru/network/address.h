#pragma once
// Socket addresses that can print, compare and serialise themselves. Every address object is fully
// initialised on construction: an IPv4 address of 0.0.0.0, port 0, and no name.
#include <netinet/in.h>

#include <cstdint>

#include "v4oru/file/file.h"

class i4_address : public i4_printable {
 public:
  // A new address of the same kind; the caller deletes it.
  virtual i4_address* copy() = 0;
  // Port in host order.
  virtual void set_port(int port) = 0;
  virtual int get_port() = 0;
  // Compares the IPv4 addresses only; ports are ignored.
  virtual bool equals(i4_address* other) = 0;
  // The four address bytes in network order (10.0.0.1 is written 0x0A 0x00 0x00 0x01).
  virtual void write(i4_file* file) = 0;
  // Writes the host name found by reverse resolution; false when there is none.
  virtual bool print_name(i4_file* file) = 0;
  ~i4_address() override = default;
};

class i4_tcpip_address : public i4_address {
 public:
  i4_tcpip_address();
  explicit i4_tcpip_address(const sockaddr_in& address);
  // From an IPv4 address in network byte order and a port in host order.
  i4_tcpip_address(uint32_t ip_network_order, int port);
  ~i4_tcpip_address() override;
  i4_tcpip_address(const i4_tcpip_address&) = delete;
  i4_tcpip_address& operator=(const i4_tcpip_address&) = delete;

  // "%d.%d.%d.%d" of the four address bytes.
  void print(i4_file* file) override;
  // A plain address with the same socket address (the name is not copied).
  i4_address* copy() override;
  void set_port(int port) override;
  int get_port() override;
  bool equals(i4_address* other) override;
  void write(i4_file* file) override;
  bool print_name(i4_file* file) override;

  const sockaddr_in& socket_address() const { return addr_; }
  void set_socket_address(const sockaddr_in& address);
  uint32_t ip_network_order() const { return addr_.sin_addr.s_addr; }
  void set_ip_network_order(uint32_t ip) { addr_.sin_addr.s_addr = ip; }
  // The host name that a proxy is to resolve; null for plain addresses.
  const char* host_name() const { return name_; }

 protected:
  sockaddr_in addr_;
  // Owned (i4_malloc); null for plain addresses.
  char* name_ = nullptr;
};
