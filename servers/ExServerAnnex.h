#pragma once
// The one datagram socket through which the client talks to every index server it knows: status
// requests (pings), searches spread to further servers, source requests and call-back requests.
// A server's UDP port is its TCP port + 4; a datagram from a server belongs to the server whose
// TCP port is the source port - 4. Datagram: 0xE3, opcode, body; integers little-endian.
#include <cstdint>

#include "foundation/UDPAnnex.h"

class CoreOptions;
class Search;
class ServerLinkHost;
class ServerPoolHost;

namespace ServerUdpOp {
constexpr uint8_t StatusRequest = 150;
constexpr uint8_t StatusReply = 151;
constexpr uint8_t Search = 152;
constexpr uint8_t SearchResult = 153;
constexpr uint8_t GetSources = 154;
constexpr uint8_t FoundSources = 155;
constexpr uint8_t CallbackRequest = 156;
constexpr uint8_t SearchUsers = 157;
constexpr uint8_t CallbackFailed = 158;
}  // namespace ServerUdpOp

// The distance between a server's TCP port and its UDP port.
constexpr int kServerUdpPortOffset = 4;

class ExServerAnnex : public UDPAnnex {
 public:
  // Unbound: the system picks the local port. Its host (the server pool) must outlive the annex's
  // datagrams.
  explicit ExServerAnnex(ServerLinkHost& host);

  // The datagram in the receive buffer, from getLastSender().
  int onDatagram() override;
  // One datagram body (positioned after the opcode) from ip and UDP port. A body shorter than its
  // fields is dropped whole.
  void handleDatagram(uint8_t opcode, i4_file* body, uint32_t ip, int udpPort);

  // ip and port: the server's address and TCP port.
  void sendStatusRequest(uint32_t ip, int port);
  void sendSearch(Search* search, uint32_t ip, int port);
  void sendSearchAlt(Search* search, uint32_t ip, int port);
  void sendGetSources(const uint8_t* hash, uint32_t ip, int port);
  void sendCallbackRequest(uint32_t clientId, uint32_t ip, int port);

 private:
  void sendSearchAs(uint8_t opcode, Search* search, uint32_t ip, int port);
  void onFoundSources(i4_file* body, uint32_t ip, int udpPort);

  ServerLinkHost& host_;
  // The pool's owner: the clock, the transfers' calls, where single results go.
  ServerPoolHost& owner_;
  // The own identity that call-back requests carry: the host's.
  CoreOptions& options_;
};
