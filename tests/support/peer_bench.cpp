/*
 * Drives a PeerList and its peers entirely in memory. Bench sets up an identity and recording
 * services, and attaches the four recording listeners. feed passes raw bytes through a peer's
 * framing, and sent drains the peer's send queue back into byte strings. Greeting a peer feeds it
 * a hello, then discards both its answer and the log, so a test starts from empty records.
 */
#include "support/peer_bench.h"

#include <new>

#include "core/UserMeta.h"
#include "foundation/Packet.h"
#include "transfers/uploads/UploadPool.h"
#include "v4oru/error/error.h"
#include "v4oru/file/file.h"

namespace peertest {

Bench::Bench() {
  // The identity is made first, because ownRecord later reads the user hash derived from it.
  options.makeIdentity();
  options.setUserName("me");
  options.setOwnID(kOwnId);
  options.setOwnPort(kOwnPort);
  options.setServerIP(kServerIp);
  options.setServerPort(kServerPort);
  services.port = kOwnPort;
  PeerSetup setup;
  setup.services = services.services();
  list.configure(setup);
  for (auto* l : {&dl, &ul, &fr, &chat}) list.addListener(l);
}

Bench::~Bench() = default;

void Bench::attach(SocketPool* pool, ConnectRegistry* connector, NetworkGateway* gateway,
                   const std::function<void(PeerServices&)>& real) {
  PeerSetup setup;
  setup.socketPool = pool;
  setup.connector = connector;
  setup.gateway = gateway;
  setup.services = services.services();
  // The recording services are copied first, and then real can overwrite some of them with real
  // ones.
  if (real) real(setup.services);
  list.configure(setup);
}

std::string Bench::ownRecord() {
  uint8_t hash[16];
  options.getUserHash(hash);
  return wire::userRecord(std::string(reinterpret_cast<char*>(hash), 16), kOwnId, kOwnPort, "me");
}

std::unique_ptr<Peer> Bench::greeted(const std::string& name, uint8_t hashByte, uint32_t id,
                                     uint16_t port) {
  auto peer = std::make_unique<Peer>(list, id, port);
  std::string record = wire::userRecord(wire::hash(hashByte), id, port, name);
  feed(*peer, wire::packet(0x01, wire::hello(record, kServerIp, kServerPort)));
  // The hello answer and the events it logged are thrown away here, so both start empty for the
  // test.
  sent(*peer);
  log.take();
  return peer;
}

Peer* Bench::greetedIn(PeerSlot& slot, const std::string& name, uint8_t hashByte, uint32_t id,
                       uint16_t port) {
  // The peer is constructed in the caller's storage. The slot owns no object, so the caller must
  // run ~Peer() itself.
  Peer* peer = new (slot.bytes) Peer(list, id, port);
  std::string record = wire::userRecord(wire::hash(hashByte), id, port, name);
  feed(*peer, wire::packet(0x01, wire::hello(record, kServerIp, kServerPort)));
  sent(*peer);
  log.take();
  return peer;
}

void queueWaiting(UploadPool& pool, const char* name, uint8_t id, const std::string& fileHash) {
  UserMeta user;
  user.clientId = 0x03000000u + id;
  user.port = 6000;
  user.hash[0] = id;
  user.setName(name);
  pool.lock();
  pool.queue().add(user, reinterpret_cast<const uint8_t*>(fileHash.data()), user.clientId);
  pool.unlock();
}

bool feed(Peer& peer, const std::string& bytes) {
  std::string copy = bytes;
  i4_ram_file_class in(copy.data(), static_cast<uint32_t>(copy.size()), 0);
  try {
    // Reading stops at the end of the bytes or as soon as the peer refuses a packet.
    while (in.tell() < in.size() && peer.readPacketFrom(&in)) {
    }
  } catch (i4_err&) {
    // Reading past the end of a packet raises i4_err, which counts as a dropped connection.
    return false;
  }
  return !peer.hasEnded();
}

std::vector<std::string> sent(Peer& peer) {
  std::vector<std::string> out;
  // Items are removed from the front until none is left. Each one becomes owned by the unique_ptr
  // and is deleted after its bytes are copied.
  while (void* item = peer.sendQueue().removeAt(0)) {
    std::unique_ptr<TCPPacket> packet(static_cast<TCPPacket*>(item));
    out.push_back(packet->isCloseAfter()
                      ? "<close>"
                      : std::string(reinterpret_cast<const char*>(packet->data()),
                                    static_cast<size_t>(packet->getTotalSize())));
  }
  return out;
}

}  // namespace peertest
