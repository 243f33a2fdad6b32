/*
 * Reads datagrams from index servers and sends requests to them over one UDP socket. onDatagram
 * takes the opcode and passes the body to handleDatagram, which decodes each answer and hands it
 * to the host, the owner or the transfer hooks. Answers other than status replies count only when
 * they come from a known server. Every sender takes a server's TCP address, adds
 * kServerUdpPortOffset, builds a packet of opcode plus body and queues it.
 */
#include "servers/ExServerAnnex.h"

#include <memory>
#include <vector>

#include "core/CoreOptions.h"
#include "core/FileMeta.h"
#include "core/Search.h"
#include "core/TransferHooks.h"
#include "core/UserMeta.h"
#include "foundation/Connection.h"
#include "foundation/TaskThread.h"
#include "foundation/UIGateway.h"
#include "servers/ServerLinkHost.h"
#include "servers/ServerMessages.h"
#include "servers/ServerMeta.h"
#include "servers/ServerPoolHost.h"
#include "v4oru/error/error.h"
#include "v4oru/network/address.h"

// owner_ and options_ are taken from the host once, at construction.
ExServerAnnex::ExServerAnnex(ServerLinkHost& host)
    : UDPAnnex(kPacketProtocol),
      host_(host),
      owner_(host.owner()),
      options_(owner_.linkOptions()) {}

int ExServerAnnex::onDatagram() {
  uint32_t ip = addressToIP(lastSender_);
  // With no sender the port is 0, so no known server matches and only a status reply gets past the
  // sender check.
  int port = lastSender_ != nullptr ? lastSender_->get_port() : 0;
  try {
    // An empty datagram throws here and is dropped.
    uint8_t opcode = receiveFile_.read_8();
    handleDatagram(opcode, &receiveFile_, ip, port);
  } catch (const i4_err&) {
    // Nothing after the protocol byte.
  }
  return 0;
}

void ExServerAnnex::handleDatagram(uint8_t opcode, i4_file* body, uint32_t ip, int udpPort) {
  assertTaskThread();
  // Example: a datagram from UDP port 4665 belongs to the server on TCP port 4661.
  int serverPort = udpPort - kServerUdpPortOffset;
  // Answers other than status replies (matched to their server by the pool) are taken only from a
  // known server's UDP port: anyone else's would put a stranger's results and sources in.
  bool fromServer = host_.isKnownServer(ip, serverPort);
  try {
    switch (opcode) {
      case ServerUdpOp::StatusReply: {
        uint32_t challenge = body->read_32();
        uint32_t users = body->read_32();
        uint32_t files = body->read_32();
        // The challenge echoes the millisSinceStart value that sendStatusRequest wrote, so the
        // difference is the round trip. Example: sent at 10000 and answered at 10250 gives ping
        // 250.
        int ping = static_cast<int>(owner_.millisSinceStart() - challenge);
        host_.serverStatusReply(ip, serverPort, ping, static_cast<int>(users),
                                static_cast<int>(files));
        break;
      }
      case ServerUdpOp::SearchResult: {
        if (!fromServer) break;
        auto record = std::make_unique<FileMeta>();
        // The record is freed here if it fails to decode; release passes ownership to
        // singleResult.
        if (!record->fromNetwork(body)) break;
        owner_.singleResult(record.release());
        break;
      }
      case ServerUdpOp::FoundSources:
        if (!fromServer) break;
        onFoundSources(body, ip, udpPort);
        break;
      case ServerUdpOp::CallbackFailed: {
        if (!fromServer) break;
        uint32_t clientId = body->read_32();
        TransferHooks& hooks = owner_.transferHooks();
        // A failed call-back is reported to the download, friend and upload hooks, in that order,
        // with the server's IP.
        hooks.downloadCallbackFailed(ip, clientId);
        hooks.friendCallbackFailed(ip, clientId);
        hooks.uploadCallbackFailed(ip, clientId);
        break;
      }
      default:
        // Unknown opcodes are only logged.
        getUIGateway()->debug("ExServer Unknown Msg: %d\n", opcode);
        break;
    }
  } catch (const i4_err&) {
    // A datagram shorter than its fields is dropped.
  }
}

void ExServerAnnex::onFoundSources(i4_file* body, uint32_t ip, int udpPort) {
  uint8_t hash[16];
  body->readAll(hash, 16);
  // The download is looked up first, so for a hash no download has, the entries stay unread. A
  // hash shorter than 16 bytes throws to handleDatagram's catch.
  std::unique_ptr<SourceTarget> download = owner_.transferHooks().findDownload(hash);
  if (download == nullptr) return;
  // Read whole before any source is handed on, so a short datagram adds none.
  std::vector<SourceEntry> entries;
  if (!decodeSourceEntries(body, &entries)) return;
  UserMeta user;
  user.serverIp = ip;
  // The sources record the server's TCP port, derived from the UDP source port.
  user.serverPort = static_cast<uint16_t>(udpPort - kServerUdpPortOffset);
  for (const SourceEntry& entry : entries) {
    user.clientId = entry.clientId;
    user.port = entry.port;
    download->addSource(user);
  }
}

void ExServerAnnex::sendStatusRequest(uint32_t ip, int port) {
  if (!ServerMeta::hasUdpPort(port)) return;
  auto* packet = new UDPPacket(1 + 4, ip, port + kServerUdpPortOffset, kPacketProtocol);
  packet->file()->write_8(ServerUdpOp::StatusRequest);
  // The 4-byte clock value is the challenge that the reply echoes back for measuring the ping.
  packet->file()->write_32(owner_.millisSinceStart());
  queuePacket(packet);
}

void ExServerAnnex::sendSearchAs(uint8_t opcode, Search* search, uint32_t ip, int port) {
  if (search == nullptr || search->networkSize() <= 0 || !ServerMeta::hasUdpPort(port)) return;
  int size = search->networkSize();
  // A datagram carries at most kMaxDatagramSize bytes with its protocol byte.
  if (2 + size > kMaxDatagramSize) return;
  auto packet =
      std::make_unique<UDPPacket>(1 + size, ip, port + kServerUdpPortOffset, kPacketProtocol);
  packet->file()->write_8(opcode);
  // If encoding fails, the unique_ptr frees the unsent packet.
  if (!search->toNetwork(packet->file())) return;
  queuePacket(packet.release());
}

void ExServerAnnex::sendSearch(Search* search, uint32_t ip, int port) {
  sendSearchAs(ServerUdpOp::Search, search, ip, port);
}

void ExServerAnnex::sendSearchAlt(Search* search, uint32_t ip, int port) {
  sendSearchAs(ServerUdpOp::SearchUsers, search, ip, port);
}

void ExServerAnnex::sendGetSources(const uint8_t* hash, uint32_t ip, int port) {
  if (!ServerMeta::hasUdpPort(port)) return;
  auto* packet = new UDPPacket(1 + 16, ip, port + kServerUdpPortOffset, kPacketProtocol);
  packet->file()->write_8(ServerUdpOp::GetSources);
  packet->file()->write(hash, 16);
  queuePacket(packet);
}

void ExServerAnnex::sendCallbackRequest(uint32_t clientId, uint32_t ip, int port) {
  if (!ServerMeta::hasUdpPort(port)) return;
  // The body is 10 bytes: own ID (4), own port (2) and the client ID (4), after the opcode.
  auto* packet = new UDPPacket(1 + 10, ip, port + kServerUdpPortOffset, kPacketProtocol);
  packet->file()->write_8(ServerUdpOp::CallbackRequest);
  packet->file()->write_32(options_.getOwnID());
  packet->file()->write_16(static_cast<uint32_t>(options_.getOwnPort()));
  packet->file()->write_32(clientId);
  queuePacket(packet);
}
