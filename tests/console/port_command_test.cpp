// "port" on the real client: what it answers for each kind of argument, a port in use that
// changes nothing, and a change that moves the peer door at once (the new port accepts, the old
// one refuses) and is kept in pref.met.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "support/binary_driver.h"
#include "support/loopback.h"
#include "support/temp_dir.h"

namespace {

using testsupport::BinaryDriver;
using testsupport::TempDir;

const std::string kWelcome = "Welcome to Quorvex command line client 0.45\n";

// One connect attempt to 127.0.0.1:port.
bool connectsOnce(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in a = testsupport::loopbackAddress(port);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

TEST(PortCommand, AnswersAndMovesTheDoor) {
  TempDir dir;
  BinaryDriver client(QUORVEX_BINARY, dir.path());
  const uint16_t old = client.doorPort();
  ASSERT_NE(old, 0);
  ASSERT_TRUE(client.waitForOutput(kWelcome));
  // The hash thread's line comes on its own time; exact checks start after it.
  ASSERT_TRUE(client.waitForOutput("Done loading shared files.\n"));
  ASSERT_TRUE(testsupport::waitForPort(old));
  const std::string current = std::to_string(old);

  struct Case {
    const char* name;
    std::string line;
    std::string answer;
  };
  const Case cases[] = {
      {"no number", "port", current},
      {"zero", "port 0", current},
      {"negative", "port -7", current},
      {"a word", "port abc", current},
      {"an exponent", "port 1e308", current},
      {"trailing text", "port 4662x", current},
      {"beyond 16 bits", "port 70000", current},
      {"the current port", "port " + current, "TCP port changed to " + current},
  };
  int prompts = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t mark = client.output().size();
    client.type(c.line + "\n");
    ASSERT_TRUE(client.waitForOutput("> ", ++prompts));
    EXPECT_EQ(client.output().substr(mark), c.answer + "\n> ");
  }
  EXPECT_TRUE(connectsOnce(old));

  // A port another program holds: the failure is said, and the door stays where it listens.
  int holder = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  socklen_t length = sizeof any;
  ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr*>(&any), &length), 0);
  const std::string held = std::to_string(ntohs(any.sin_port));
  size_t mark = client.output().size();
  client.type("port " + held + "\nport\n");
  prompts += 2;
  ASSERT_TRUE(client.waitForOutput("> ", prompts));
  EXPECT_EQ(client.output().substr(mark), "ERROR: can't listen on port " + held +
                                              ".\nPort is probably in use.\n"
                                              "Change port by typing: 'port ####' at the prompt.\n"
                                              "TCP port not changed.\n> " +
                                              current + "\n> ");
  close(holder);
  EXPECT_TRUE(connectsOnce(old));
  client.type("vo\n");
  EXPECT_TRUE(client.waitForOutput("Door Port:\t\t" + current + "\n"));

  testsupport::HeldPort nextHeld;  // the door moves there, beside the holder
  const uint16_t next = nextHeld.port();
  client.type("port " + std::to_string(next) + "\n");
  ASSERT_TRUE(client.waitForOutput("TCP port changed to " + std::to_string(next) + "\n"));
  EXPECT_TRUE(testsupport::waitForPort(next));
  EXPECT_TRUE(testsupport::waitFor([&] { return !connectsOnce(old); }));
  // Only the held port's.
  EXPECT_EQ(client.count("ERROR"), 1);
  client.type("vo\n");
  EXPECT_TRUE(client.waitForOutput("Door Port:\t\t" + std::to_string(next) + "\n"));

  client.type("q\ny\n");
  ASSERT_EQ(client.waitExit(), 1);
  BinaryDriver again(QUORVEX_BINARY, dir.path(), {"port"});
  ASSERT_TRUE(again.waitForOutput(kWelcome));
  EXPECT_NE(again.output().find(std::to_string(next) + "\n"), std::string::npos);
}

}  // namespace
