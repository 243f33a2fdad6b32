// The client binary against the test index server: the login and publish sequence, a search with
// its exact bytes and its results, the figures of "g", and automatic connection.
#include <gtest/gtest.h>

#include <string>

#include "support/binary_driver.h"
#include "support/fake_index_server.h"
#include "support/fake_wire.h"
#include "support/temp_dir.h"

namespace {

using testsupport::BinaryDriver;
using testsupport::FakeIndexServer;
using testsupport::TempDir;
using testsupport::testHash;
using testsupport::WireFile;
using Transport = FakeIndexServer::Transport;
namespace tagname = testsupport::tagname;
namespace searchbody = testsupport::searchbody;

// Typed input that adds the fake server on loopback and connects to server 1, the only one in the
// fresh directory's list.
std::string addAndConnect(FakeIndexServer& server) {
  return "n 127.0.0.1 " + std::to_string(server.tcpPort()) + "\nc 1\n";
}

TEST(ClientVsIndexServer, LogsInAsksForServersBeforePublishingAndSearches) {
  TempDir dir;
  FakeIndexServer server;
  // The id comes back from "g" in decimal, as 167772161 with "(open)".
  server.setClientId(0x0A000001);
  // 12 users and 345 files, read back later from the figures of "g".
  server.setStatus(12, 345);
  server.setSearchResults({WireFile::make(testHash(1), "fat day.mp3", 4000000, "Audio"),
                           WireFile::make(testHash(2), "fat day live.mp3", 5000000, "Audio")});
  BinaryDriver client(QUORVEX_BINARY, dir.path());
  ASSERT_TRUE(client.started());
  ASSERT_TRUE(client.waitForOutput("> "));

  // A search with no connection is refused before any server exists.
  client.type("s fat\n");
  ASSERT_TRUE(client.waitForOutput("Not connected to a server."));

  client.type(addAndConnect(server));
  ASSERT_TRUE(client.waitForOutput("127.0.0.1 added"));
  // The first TCP packet, opcode 0x01, is parsed as the user record; its protocol byte must be
  // 0xE3.
  auto login = server.waitForPacket(Transport::Tcp, 0x01);
  ASSERT_TRUE(login.has_value());
  EXPECT_EQ(login->protocol, 0xE3);
  auto user = testsupport::parseUser(login->body);
  ASSERT_TRUE(user.has_value());
  const auto* version = testsupport::findTag(user->tags, tagname::kVersion);
  ASSERT_NE(version, nullptr);
  // The wire carries the login version, not the stored one.
  EXPECT_EQ(version->number(), 61u);

  ASSERT_TRUE(server.waitForPacket(Transport::Tcp, 0x15).has_value());
  ASSERT_TRUE(client.waitForOutput("Connected to: 127.0.0.1"));
  // 0x14 with no body goes out before the first publish.
  std::vector<uint8_t> order = server.tcpOpcodes();
  ASSERT_GE(order.size(), 3u);
  EXPECT_EQ(order[0], 0x01);
  EXPECT_EQ(order[1], 0x14);
  EXPECT_EQ(order[2], 0x15);
  EXPECT_EQ(server.received(Transport::Tcp, 0x14).at(0).body, "");
  // No shared files yet: an empty list.
  EXPECT_EQ(server.received(Transport::Tcp, 0x15).at(0).body, std::string(4, '\0'));

  // The word after '-' becomes a type tag, joined with the remaining text by compound 0.
  client.type("s fat day -Audio\n");
  auto search = server.waitForPacket(Transport::Tcp, 0x16);
  ASSERT_TRUE(search.has_value());
  EXPECT_EQ(search->body, searchbody::compound(0, searchbody::strTag("Audio", tagname::kType),
                                               searchbody::text("fat day")));
  ASSERT_TRUE(client.waitForOutput("Results returned\n"));
  client.type("vr\n");
  ASSERT_TRUE(client.waitForOutput("fat day live.mp3"));
  EXPECT_NE(client.output().find("(1) fat day.mp3"), std::string::npos);

  client.type("g\n");
  ASSERT_TRUE(client.waitForOutput("   Users: 12    Files: 345"));
  EXPECT_NE(client.output().find("ClientID: 167772161 (open)\nConnected to: 127.0.0.1\n"),
            std::string::npos);

  // "q" then "y" ends the client with status 1. It then leaves server.met with the one server at
  // the fake's port.
  client.type("q\ny\n");
  EXPECT_EQ(client.waitExit(), 1);
  std::string met;
  ASSERT_TRUE(testsupport::readFile(dir.path() + "/server.met", &met));
  auto servers = testsupport::parseServerMet(met);
  ASSERT_TRUE(servers.has_value());
  ASSERT_EQ(servers->size(), 1u);
  EXPECT_EQ(servers->at(0).port, server.tcpPort());
}

TEST(ClientVsIndexServer, SearchCommandLimitsAndTheAutomaticConnect) {
  TempDir dir;
  FakeIndexServer server;
  BinaryDriver client(QUORVEX_BINARY, dir.path());
  ASSERT_TRUE(client.started());
  ASSERT_TRUE(client.waitForOutput("> "));
  client.type("s -Audio\n");
  ASSERT_TRUE(client.waitForOutput("No search string.\n"));
  client.type("xs\n");
  ASSERT_TRUE(client.waitForOutput("No search to extend."));

  // With "auto" no "c" is typed. The 0x14 packet shows that the connection sequence started by
  // itself.
  client.type("n 127.0.0.1 " + std::to_string(server.tcpPort()) + "\nauto\n");
  ASSERT_TRUE(client.waitForOutput("automatically connecting"));
  ASSERT_TRUE(server.waitForPacket(Transport::Tcp, 0x14).has_value());

  // Four words of 60 letters: each is cut to 50 and only those that fit 99 characters are sent.
  std::string word(60, 'w');
  client.type("s " + word + " " + word + " " + word + " " + word + " extra\n");
  auto search = server.waitForPacket(Transport::Tcp, 0x16);
  ASSERT_TRUE(search.has_value());
  // The two cut words with a space come to 50 + 1 + 50 = 101 characters, over 99, so only the
  // first is sent.
  EXPECT_EQ(search->body, searchbody::text(std::string(50, 'w')));
}

}  // namespace
