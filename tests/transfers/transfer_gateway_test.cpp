#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "core/CoreOptions.h"
#include "support/capture_ui.h"
#include "support/loopback.h"
#include "support/temp_dir.h"
#include "transfers/TransferGateway.h"
#include "transfers/TransferOptions.h"
#include "transfers/TransferUI.h"
#include "transfers/peers/PeerDoor.h"

namespace {

using testsupport::CaptureUI;
using testsupport::TempDir;

// A door whose port is taken is reported with the three lines and not kept, so the next attempt
// tries again instead of finding a dead door in place.
TEST(TransferGateway, DoorThatCannotListenIsReportedAndNotKept) {
  CaptureUI ui;
  TransferUI events;
  setTransferUI(&events);
  TempDir dir;
  coreOptions().loadSettings(dir.path().c_str());

  int holder = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len), 0);
  int port = ntohs(a.sin_port);
  coreOptions().setIntOption("doorPort", port);
  transferOptions().load();

  const std::string lines = "ERROR: can't listen on port " + std::to_string(port) +
                            ".\nPort is probably in use.\n"
                            "Change port by typing: 'port ####' at the prompt.\n";
  EXPECT_FALSE(transferGateway().startListening(100));
  EXPECT_EQ(PeerDoor::currentDoor(), nullptr);
  EXPECT_FALSE(transferGateway().startListening(100));
  EXPECT_EQ(ui.out, lines + lines);
  close(holder);
  setTransferUI(nullptr);
}

// Damaged saved files are each reported, friend.met before known.met, and loading goes on.
TEST(TransferGateway, LoadReportsDamagedFilesInLoadOrder) {
  CaptureUI ui;
  TransferUI events;
  setTransferUI(&events);
  TempDir dir;
  coreOptions().loadSettings(dir.path().c_str());
  coreOptions().setIntOption("doorPort", testsupport::freeLoopbackPort());
  // A list header that promises records which are not there.
  ASSERT_TRUE(
      testsupport::writeFile(dir.file("friend.met"), std::string("\x0e\x05\x00\x00\x00", 5)));
  ASSERT_TRUE(
      testsupport::writeFile(dir.file("known.met"), std::string("\x0e\x05\x00\x00\x00", 5)));
  transferGateway().load();
  const std::string friends = "Error loading: " + dir.file("friend.met");
  const std::string known = "Error loading: " + dir.file("known.met");
  ASSERT_NE(ui.out.find(friends), std::string::npos) << ui.out;
  ASSERT_NE(ui.out.find(known), std::string::npos) << ui.out;
  EXPECT_LT(ui.out.find(friends), ui.out.find(known));
  setTransferUI(nullptr);
}

}  // namespace
