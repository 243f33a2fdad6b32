#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "core/Core.h"
#include "core/MessageQ.h"
#include "core/UserMeta.h"
#include "foundation/TaskThread.h"
#include "support/capture_ui.h"
#include "support/peer_recorders.h"
#include "support/temp_dir.h"
#include "transfers/TransferGateway.h"
#include "transfers/TransferHandler.h"
#include "transfers/TransferUI.h"
#include "transfers/friends/MessagePool.h"

namespace {

using testsupport::CaptureUI;
using testsupport::TempDir;

bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

std::string contents(const std::string& path) {
  std::string bytes;
  testsupport::readFile(path, &bytes);
  return bytes;
}

// A partial download (B.part with B.part.met) moves to the temp directory under the next free
// number, data and record together; a record without its data stays; a record already at the
// target is never replaced, so the pair stays where it was.
TEST(MoveTempFiles, PairsMoveTogetherAndNeverOverAnExistingRecord) {
  CaptureUI ui;
  TempDir from;
  TempDir to;
  ASSERT_TRUE(testsupport::writeFile(from.file("7.part"), "data"));
  ASSERT_TRUE(testsupport::writeFile(from.file("7.part.met"), "record"));
  ASSERT_TRUE(testsupport::writeFile(from.file("9.part.met"), "lonely"));
  // The first new name of this process is 1.part, whose record place is taken.
  ASSERT_TRUE(testsupport::writeFile(to.file("1.part.met"), "older"));

  TransferHandler::moveTempFiles(from.path(), to.path());
  EXPECT_EQ(contents(to.file("1.part.met")), "older");
  EXPECT_FALSE(exists(to.file("1.part")));
  EXPECT_EQ(contents(from.file("7.part")), "data");
  EXPECT_EQ(contents(from.file("7.part.met")), "record");
  EXPECT_NE(ui.out.find("error attempting to copy"), std::string::npos);

  TransferHandler::moveTempFiles(from.path(), to.path());
  EXPECT_EQ(contents(to.file("2.part")), "data");
  EXPECT_EQ(contents(to.file("2.part.met")), "record");
  EXPECT_FALSE(exists(from.file("7.part")));
  EXPECT_FALSE(exists(from.file("7.part.met")));
  EXPECT_EQ(contents(from.file("9.part.met")), "lonely");

  ui.out.clear();
  TransferHandler::moveTempFiles(from.file("absent"), to.path());
  EXPECT_EQ(ui.out, "that directory " + from.file("absent") + " does not exist.\n");
}

struct SessionUI : TransferUI {
  void chatSessionChanged(MessageSession* session) override { sessions.push_back(session); }
  std::vector<MessageSession*> sessions;
};

// A chat event names a user: the conversation with that user is found or opened, and the
// interface is told about that one conversation both times.
TEST(TransferMessages, ChatEventOpensOneConversationPerUser) {
  TaskThreadScope taskThread;  // the test runs the slices by hand
  SessionUI ui;
  setTransferUI(&ui);
  MessageQ queue;
  Core core;
  testsupport::NoServerSide network(core.options);
  TransferGateway transfers(core, network);
  TransferHandler handler(transfers);
  handler.registerMessages(&queue);
  for (int i = 0; i < 2; ++i) {
    auto user = std::make_unique<UserMeta>();
    user->clientId = 0x0100007F;
    user->port = 4711;
    queue.postMessage<MessageCode::ChatEvent>(std::move(user));
    ASSERT_TRUE(queue.run(0));
  }
  setTransferUI(nullptr);
  ASSERT_EQ(ui.sessions.size(), 2u);
  EXPECT_EQ(ui.sessions[0], ui.sessions[1]);
  EXPECT_EQ(ui.sessions[0]->user.port, 4711);
}

}  // namespace
