/*
 * Holds the out-of-line helpers for a loopback Client and its fake peers: attaching real services,
 * encoding frames, and completing a fake peer's hello. greet opens a fake connection to the
 * client's door and checks that the reply is the client's hello answer.
 */
#include "support/peer_client.h"

#include <gtest/gtest.h>

namespace peertest {

using wire::hash;
using wire::packet;

void Client::serveWith(const std::function<void(PeerServices&)>& real, PeerEventHandler* listener) {
  b.attach(pool.get(), connector.get(), nullptr, real);
  b.list.addListener(listener);
}

std::string frameBytes(const PeerFrame& f) {
  return packet(f.opcode, f.payload);
}

std::string fakeRecord(uint8_t hashByte, uint32_t id) {
  // With id 0, the ID is derived from the hash byte, so hashByte 0x42 gives 0x4200000A.
  return wire::userRecord(hash(hashByte), id ? id : (uint32_t{hashByte} << 24) | 0x0A, 6000,
                          "fake");
}

std::unique_ptr<FakePeer> greet(Client& c, uint8_t hashByte) {
  auto fake = std::make_unique<FakePeer>(c.port);
  EXPECT_TRUE(fake->connected());
  fake->sendPacket(0x01, wire::hello(fakeRecord(hashByte), kServerIp, kServerPort));
  PeerFrame answer;
  EXPECT_TRUE(c.next(*fake, &answer));
  // Opcode 0x4C carries the answer to hello, built from the client's own record.
  EXPECT_EQ(frameBytes(answer),
            packet(0x4C, wire::helloAnswer(c.record(), kServerIp, kServerPort)));
  return fake;
}

}  // namespace peertest
