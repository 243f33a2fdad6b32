// The real client started headless ("pass <name> <password>" "-" "!"): a fake controller logs in
// over TCP, drives it through the protocol and stops it.
#include <gtest/gtest.h>

#include <string>

#include "support/binary_driver.h"
#include "support/fake_controller.h"
#include "support/fake_index_server.h"
#include "support/fake_wire.h"
#include "support/loopback.h"
#include "support/temp_dir.h"

using testsupport::BinaryDriver;
using testsupport::FakeController;
using testsupport::TempDir;
using testsupport::waitFor;
namespace cw = testsupport::ctlwire;

namespace {

const std::string kWelcome = "Welcome to Quorvex command line client 0.45\n";

// The client listening for controllers on a port picked for it.
struct HeadlessClient {
  explicit HeadlessClient(const TempDir& dir)
      : port(testsupport::freeLoopbackPort()),
        client(QUORVEX_BINARY, dir.path(),
               {"aport " + std::to_string(port), "pass admin secret", "-", "!"}) {}
  uint16_t port;
  BinaryDriver client;
};

bool hasText(const FakeController& c, uint8_t opcode, const std::string& text) {
  for (const auto& p : c.packets(opcode)) {
    if (p.body.find(text) != std::string::npos) return true;
  }
  return false;
}

TEST(Headless, TheControllerRunsCommandsAndStopsTheClient) {
  const std::pair<uint8_t, std::string> stops[] = {{101, ""}, {102, cw::str("q")}};
  for (const auto& [opcode, payload] : stops) {
    SCOPED_TRACE(opcode);
    TempDir dir;
    HeadlessClient headless(dir);
    ASSERT_TRUE(testsupport::waitForPort(headless.port, std::chrono::seconds(15)));

    FakeController intruder(headless.port);
    intruder.login("admin", "wrong");
    ASSERT_TRUE(waitFor([&] { return intruder.closed(); }));
    EXPECT_TRUE(headless.client.waitForOutput("Invalid name and pass\n"));

    FakeController controller(headless.port);
    controller.login("admin", "secret");
    controller.send(102, cw::str("vo"));
    ASSERT_TRUE(waitFor([&] { return hasText(controller, 180, "AdminName:\t\tadmin"); }));
    // Nothing of it waits in a pager afterwards, and the welcome has not been printed yet.
    EXPECT_EQ(headless.client.count(kWelcome), 0);

    controller.send(opcode, payload);
    EXPECT_EQ(headless.client.waitExit(), 1);
    std::string out = headless.client.output();
    EXPECT_EQ(out.substr(out.size() - kWelcome.size() -
                             std::string("Enter commands at any time (type '?' for help)\n").size(),
                         kWelcome.size()),
              kWelcome);
    std::string pref;
    ASSERT_TRUE(testsupport::readFile(dir.file("pref.met"), &pref));
    EXPECT_NE(pref.find("secret"), std::string::npos);
  }
}

TEST(Headless, TheControllerSearchesThroughAnIndexServer) {
  testsupport::FakeIndexServer server;
  const std::string hash = testsupport::testHash(42);
  server.setSearchResults({testsupport::WireFile::make(hash, "fat day.mp3", 4000000, "Audio")});
  TempDir dir;
  HeadlessClient headless(dir);
  ASSERT_TRUE(testsupport::waitForPort(headless.port, std::chrono::seconds(15)));
  FakeController controller(headless.port);
  controller.login("admin", "secret");

  const std::string address = cw::u32(0x0100007F) + cw::u16(server.tcpPort());
  controller.send(222, address);
  controller.send(200, address);
  ASSERT_TRUE(waitFor([&] { return controller.count(182) == 1; }, std::chrono::seconds(15)));

  const std::string search = testsupport::searchbody::text("fat day");
  controller.send(202, search);
  auto sent = server.waitForPacket(testsupport::FakePacket::Transport::Tcp, 0x16);
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(sent->body, search);
  ASSERT_TRUE(waitFor([&] { return controller.count(187) == 1; }));
  auto results = controller.packet(187);
  EXPECT_EQ(cw::readU32(results->body, 0), 1u);
  EXPECT_EQ(results->body.substr(4, 16), hash);

  controller.send(101);
  EXPECT_EQ(headless.client.waitExit(), 1);
}

}  // namespace
