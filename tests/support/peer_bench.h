#pragma once
// A peer registry with recording services and listeners, and peers driven without sockets: bytes
// are fed through the connection's framing from memory and what it queues is taken back as bytes.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/CoreOptions.h"
#include "foundation/TaskThread.h"
#include "support/fake_peer.h"
#include "support/peer_recorders.h"
#include "transfers/peers/Peer.h"
#include "transfers/peers/PeerList.h"

class ConnectRegistry;
class NetworkGateway;
class SocketPool;
class UploadPool;

namespace peertest {

using testsupport::EventLog;
namespace wire = testsupport::wire;

constexpr uint32_t kOwnId = 0x0B0A0A0A;  // 10.10.10.11
constexpr uint16_t kOwnPort = 4662;
constexpr uint32_t kServerIp = 0x0100A8C0;  // 192.168.0.1
constexpr uint16_t kServerPort = 4661;

struct Bench {
  Bench();
  ~Bench();

  // The test drives the registry and its peers by hand, standing in for the task thread.
  TaskThreadScope taskThread;

  // The registry then counts and makes connections through these (null: none).
  // `real`, when given, puts real services in place of recording ones.
  void attach(SocketPool* pool, ConnectRegistry* connector, NetworkGateway* gateway = nullptr,
              const std::function<void(PeerServices&)>& real = {});
  // Our identity in the network form, as a peer must see it.
  std::string ownRecord();
  // A peer (not in any pool) that has taken the hello of that user.
  std::unique_ptr<Peer> greeted(const std::string& name = "bob", uint8_t hashByte = 0x42,
                                uint32_t id = 0x0200000A, uint16_t port = 5000);
  // Room for one peer built in place, so that a new peer can live at a freed one's very address.
  struct PeerSlot {
    alignas(Peer) unsigned char bytes[sizeof(Peer)];
  };
  // The same greeted peer built in the slot; the caller ends it with ~Peer().
  Peer* greetedIn(PeerSlot& slot, const std::string& name, uint8_t hashByte, uint32_t id,
                  uint16_t port = 5000);

  EventLog log;
  testsupport::RecordingServices services{log};
  CoreOptions options;
  PeerList list{options};
  testsupport::RecordingListener dl{log, "dl"}, ul{log, "ul"}, fr{log, "fr"}, chat{log, "chat"};
};

// A user of that name (its client ID and hash made from id) queued in the pool for the file of
// that 16-byte hash, under the pool's lock.
void queueWaiting(UploadPool& pool, const char* name, uint8_t id, const std::string& fileHash);

// Feeds the bytes through the peer's framing; false when the peer dropped the connection (a
// refused packet, or a read past the end of one).
bool feed(Peer& peer, const std::string& bytes);
// Takes every queued packet as its bytes ("<close>" for the close-after marker).
std::vector<std::string> sent(Peer& peer);

}  // namespace peertest
