/*
 * Wraps an IPv4 sockaddr_in as an i4_address. Every constructor starts from a zeroed record with
 * family AF_INET and then sets the address and port, and the destructor frees the optional host
 * name. Printing, writing and comparing all use the four address bytes in network order.
 */
#include "v4oru/network/address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>
#include <vector>

#include "v4oru/memory/malloc4.h"

namespace {

sockaddr_in emptySocketAddress() {
  sockaddr_in a;
  std::memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  return a;
}

}  // namespace

i4_tcpip_address::i4_tcpip_address() : addr_(emptySocketAddress()) {}

i4_tcpip_address::i4_tcpip_address(const sockaddr_in& address) : addr_(emptySocketAddress()) {
  set_socket_address(address);
}

i4_tcpip_address::i4_tcpip_address(uint32_t ip_network_order, int port)
    : addr_(emptySocketAddress()) {
  addr_.sin_addr.s_addr = ip_network_order;
  set_port(port);
}

i4_tcpip_address::~i4_tcpip_address() {
  i4_free(name_);
  name_ = nullptr;
}

void i4_tcpip_address::set_socket_address(const sockaddr_in& address) {
  // Only the port and address are taken from the given record. The family and padding are reset,
  // so a record of another family still yields AF_INET.
  addr_ = emptySocketAddress();
  addr_.sin_port = address.sin_port;
  addr_.sin_addr = address.sin_addr;
}

void i4_tcpip_address::print(i4_file* file) {
  const uint8_t* b = reinterpret_cast<const uint8_t*>(&addr_.sin_addr.s_addr);
  file->printf("%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
}

i4_address* i4_tcpip_address::copy() {
  return new i4_tcpip_address(addr_);
}

void i4_tcpip_address::set_port(int port) {
  // The cast keeps the low 16 bits, so port 65536 becomes 0.
  addr_.sin_port = htons(static_cast<uint16_t>(port));
}

int i4_tcpip_address::get_port() {
  return ntohs(addr_.sin_port);
}

bool i4_tcpip_address::equals(i4_address* other) {
  auto* o = dynamic_cast<i4_tcpip_address*>(other);
  return o && o->addr_.sin_addr.s_addr == addr_.sin_addr.s_addr;
}

void i4_tcpip_address::write(i4_file* file) {
  file->write(&addr_.sin_addr.s_addr, 4);
}

bool i4_tcpip_address::print_name(i4_file* file) {
  char host[NI_MAXHOST];
  sockaddr_in a = addr_;
  // NI_NAMEREQD: a plain number is no name.
  if (getnameinfo(reinterpret_cast<sockaddr*>(&a), sizeof a, host, sizeof host, nullptr, 0,
                  NI_NAMEREQD) != 0)
    return false;
  file->printf("%s", host);
  return true;
}
