// The UDP annex end to end on loopback: datagrams in and out through the pool, the protocol byte,
// the 3072-byte cap, short datagrams, the receive budget, and proxies left out of datagrams.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "foundation/NetProtocolHolder.h"
#include "foundation/SocketPool.h"
#include "foundation/TaskThread.h"
#include "foundation/UDPAnnex.h"
#include "support/loopback.h"
#include "support/pool_helpers.h"
#include "v4oru/error/error.h"
#include "v4oru/network/address.h"
#include "v4oru/network/protocol.h"

namespace {

using namespace std::chrono_literals;
using testsupport::runUntil;

// Records each datagram; opcode 0x20 reads a u32 whatever the datagram holds.
class Annex : public UDPAnnex {
 public:
  explicit Annex(int port) : UDPAnnex(testsupport::protocols().get(), port, 0, 0xE3) {}
  int onDatagram() override {
    uint8_t opcode = receiveBuffer()->read_8();
    if (opcode == 0x20) receiveBuffer()->read_32();
    std::string rest(static_cast<size_t>(receiveBuffer()->size() - receiveBuffer()->tell()), '\0');
    if (!rest.empty()) receiveBuffer()->readAll(rest.data(), static_cast<unsigned>(rest.size()));
    got->push_back(std::string(1, static_cast<char>(opcode)) + rest);
    senders->push_back(getLastSender() != nullptr);
    return 0;
  }
  void setRates(float received, float sent) {
    avgReceiveRate_ = received;
    avgSendRate_ = sent;
  }
  std::vector<std::string>* got;
  std::vector<bool>* senders;
};

class UDPAnnexTest : public ::testing::Test {
 protected:
  // The test drives the tasks by hand, standing in for the task thread.
  TaskThreadScope taskThread_;

  void SetUp() override {
    testsupport::installPlainProtocol();
    pool = std::make_unique<SocketPool>(testsupport::protocols());
    annex = new Annex(0);
    annexPort = testsupport::boundPort(annex->getSocket());
    annex->got = &got;
    annex->senders = &senders;
    pool->add(annex);
    pool->run(1);
    raw = testsupport::udpLoopback(&rawPort);
    ASSERT_GE(raw, 0);
  }
  void TearDown() override {
    pool.reset();
    ::close(raw);
    receiveBudget = sendBudget = kUnlimitedBudget;
  }
  void sendToAnnex(const std::string& bytes) {
    ASSERT_TRUE(testsupport::sendDatagram(raw, annexPort, bytes));
  }
  // Loopback datagrams reach the socket in the order sent, so once it is readable every datagram
  // sent before is there.
  void waitUntilReadable() {
    ASSERT_EQ(annex->getSocket()->wait(I4_SOCKET_READ, 5000), I4_SOCKET_READ);
  }

  std::unique_ptr<SocketPool> pool;
  Annex* annex = nullptr;
  uint16_t annexPort = 0;
  int raw = -1;
  uint16_t rawPort = 0;
  std::vector<std::string> got;
  std::vector<bool> senders;
};

TEST_F(UDPAnnexTest, DatagramsAreHandedOnByProtocolByteAndCappedAt3072) {
  sendToAnnex(std::string("\x11\x01zz", 4));  // another protocol: consumed, ignored
  sendToAnnex(std::string("\xE3\x01hi", 4));
  sendToAnnex("\xE3\x02" + std::string(4998, 'L'));
  ASSERT_TRUE(runUntil(*pool, [&] { return got.size() == 2; }));
  EXPECT_EQ(got[0], "\x01hi");
  EXPECT_EQ(got[1].size(), 3071u);  // 3072 received, less the protocol byte
  EXPECT_EQ(senders, (std::vector<bool>{true, true}));
}

TEST_F(UDPAnnexTest, ShortDatagramRaisesAndIsDroppedWithoutStaleBytes) {
  sendToAnnex(std::string("\xE3\x07", 2) + std::string(40, 'S'));
  ASSERT_TRUE(runUntil(*pool, [&] { return got.size() == 1; }));
  // A u32 read from a datagram carrying two bytes after the opcode fails, although the buffer
  // still holds the earlier datagram's bytes.
  sendToAnnex(std::string("\xE3\x20\x01\x02", 4));
  for (int i = 0; i < 5; ++i) pool->run(1);
  EXPECT_EQ(got.size(), 1u);
  sendToAnnex(std::string("\xE3\x08ok", 4));
  ASSERT_TRUE(runUntil(*pool, [&] { return got.size() == 2; }));
  EXPECT_EQ(got[1], "\x08ok");
  EXPECT_EQ(pool->connectionCount(), 1);  // the annex stays
}

TEST_F(UDPAnnexTest, ExhaustedReceiveBudgetLeavesDatagramsOnTheSocket) {
  sendToAnnex(std::string("\xE3\x09one", 5));
  waitUntilReadable();
  receiveBudget = 0;
  EXPECT_FALSE(annex->readFromSocket());
  EXPECT_TRUE(got.empty());
  receiveBudget = 3;  // less than the datagram: it is still handed on whole
  EXPECT_TRUE(annex->readFromSocket());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], "\x09one");
  EXPECT_EQ(receiveBudget, 0);
}

TEST_F(UDPAnnexTest, EmptyDatagramsAreConsumedWithoutHoldingBackTheRest) {
  for (int i = 0; i < 3; ++i) sendToAnnex("");
  sendToAnnex(std::string("\xE3\x0Alast", 6));
  waitUntilReadable();
  EXPECT_TRUE(annex->readFromSocket());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], "\x0Alast");
}

TEST_F(UDPAnnexTest, QueuedDatagramsGoOutOnePerSliceAndFailuresAreNotRetried) {
  for (char op : {'a', 'b', 'c'}) {
    auto* p = new UDPPacket(2, testsupport::loopbackIP(), rawPort);
    p->file()->write_8(static_cast<uint8_t>(op));
    p->file()->write_8('!');
    annex->queuePacket(p);
  }
  annex->queuePacket(new UDPPacket(1, nullptr));  // no destination: dropped
  for (int slice = 3; slice >= 0; --slice) {
    pool->run(1);
    EXPECT_EQ(annex->sendQueue().size(), slice);
  }
  for (const char* expected : {"\xE3"
                               "a!",
                               "\xE3"
                               "b!",
                               "\xE3"
                               "c!"})
    EXPECT_EQ(testsupport::recvDatagram(raw, 5000ms), expected);
  EXPECT_EQ(annex->getBytesSent(), 9);
}

TEST_F(UDPAnnexTest, DatagramsBypassAConfiguredProxy) {
  std::unique_ptr<i4_proxy_settings> socks(i4_new_proxy_settings());
  socks->type = I4_PROXY_SOCKS5;
  socks->set_host("127.0.0.1");
  testsupport::HeldPort nobody;
  socks->port = nobody.port();
  i4_protocol* plain = testsupport::protocols().get();
  testsupport::protocols().install(i4_create_tcpip_protocol(socks.get()));
  auto* p = new UDPPacket(1, testsupport::loopbackIP(), rawPort);
  auto* destination = dynamic_cast<i4_tcpip_address*>(p->getDestination());
  ASSERT_NE(destination, nullptr);
  EXPECT_EQ(destination->host_name(), nullptr);  // not a name left for the proxy to resolve
  EXPECT_EQ(destination->ip_network_order(), testsupport::loopbackIP());
  EXPECT_EQ(destination->get_port(), rawPort);
  p->file()->write_8(0x96);
  annex->queuePacket(p);
  pool->run(1);
  testsupport::protocols().install(plain);
  EXPECT_EQ(testsupport::recvDatagram(raw, 5000ms), "\xE3\x96");
}

TEST_F(UDPAnnexTest, DescribeShowsReceiveThenSendRate) {
  annex->setRates(1.5f, 0.25f);
  i4_string text;
  EXPECT_STREQ(annex->describe(text), "UDPAnnex (1.50,0.25)");
}

class Echo : public UDPDatagramHandler {
 public:
  int handle(uint8_t opcode, UDPDynamicAnnex*, i4_file* datagram, i4_address* sender) override {
    return sender ? opcode + datagram->read_8() : -1;
  }
};

class Dynamic : public UDPDynamicAnnex {
 public:
  explicit Dynamic(int port) : UDPDynamicAnnex(testsupport::protocols().get(), port, 0, 0xE3) {
    setHandler(0x10, new Echo);
  }
  int last = -1;
  int onDatagram() override { return last = UDPDynamicAnnex::onDatagram(); }
};

TEST(UDPDynamicAnnex, DispatchesByOpcodeAndAnswersUnknownOpcodesWithThemselves) {
  TaskThreadScope taskThread;  // the test runs the slices by hand
  testsupport::installPlainProtocol();
  SocketPool pool{testsupport::protocols()};
  auto* annex = new Dynamic(0);
  const uint16_t port = testsupport::boundPort(annex->getSocket());
  pool.add(annex);
  pool.run(1);
  uint16_t rawPort;
  int raw = testsupport::udpLoopback(&rawPort);
  ASSERT_TRUE(testsupport::sendDatagram(raw, port, std::string("\xE3\x10\x05", 3)));
  ASSERT_TRUE(runUntil(pool, [&] { return annex->last == 0x15; }));
  ASSERT_TRUE(testsupport::sendDatagram(raw, port, std::string("\xE3\x33", 2)));
  ASSERT_TRUE(runUntil(pool, [&] { return annex->last == 0x33; }));
  ::close(raw);
}

TEST(UDPAnnexErrors, BindFailureAndMissingProtocolThrow) {
  testsupport::installPlainProtocol();
  uint16_t port;
  int taken = testsupport::udpLoopback(&port);
  // SO_REUSEADDR does not let a second datagram socket share a port bound without it.
  try {
    Dynamic annex(port);
    ADD_FAILURE() << "bound twice";
  } catch (const i4_err& e) {
    EXPECT_STREQ(e.message(), "couldn't create UDPAnnex");
  }
  ::close(taken);
  i4_protocol* plain = testsupport::protocols().get();
  testsupport::protocols().install(nullptr);
  try {
    Dynamic annex(port);
    ADD_FAILURE() << "no error";
  } catch (const i4_err& e) {
    EXPECT_STREQ(e.message(), "couldn't create UDPAnnex: prot null");
  }
  testsupport::protocols().install(plain);
}

}  // namespace
