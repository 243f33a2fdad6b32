// The client binary driven through its standard input and output, in a fresh directory each time.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "support/binary_driver.h"
#include "support/loopback.h"
#include "support/temp_dir.h"

using testsupport::BinaryDriver;
using testsupport::TempDir;

namespace {

const std::string kWelcome =
    "Welcome to Quorvex command line client 0.45\n"
    "Enter commands at any time (type '?' for help)\n";
const std::string kPagerPrompt = "press space bar for next page, 'q' to quit";
const std::string kUnknown = "Unrecognized command. type ? for help\n\n";
const std::string kQuestion = "Are you sure you want to exit?(y or n): \n";

bool exists(const std::string& path) {
  std::string bytes;
  return testsupport::readFile(path, &bytes) && !bytes.empty();
}

// The value after the label in the output of `vo`.
std::string optionValue(const std::string& out, const std::string& label) {
  size_t at = out.rfind(label);
  if (at == std::string::npos) return "<missing>";
  at += label.size();
  return out.substr(at, out.find('\n', at) - at);
}

// The text without the lines of a door that could not listen: a fresh client opens the default
// port, which another client on this machine may hold.
std::string withoutListenFailure(std::string out) {
  size_t at = out.find("ERROR: can't listen on port ");
  if (at == std::string::npos) return out;
  const std::string last = "Change port by typing: 'port ####' at the prompt.\n";
  size_t end = out.find(last, at);
  if (end == std::string::npos) return out;
  return out.erase(at, end + last.size() - at);
}

TEST(Client, GreetsShowsOptionsAndQuitsWithStatusOneWritingPrefs) {
  TempDir dir;
  BinaryDriver client(QUORVEX_BINARY, dir.path(), {}, BinaryDriver::Door::asConfigured);
  ASSERT_TRUE(client.started());
  // The task thread says the door failed while the console greets: its lines may come before, in
  // the middle of or after the greeting, so they are taken out before the greeting is looked for.
  ASSERT_TRUE(testsupport::waitFor(
      [&] { return withoutListenFailure(client.output()).find(kWelcome + "> ") == 0; },
      std::chrono::seconds(15)))
      << client.output();

  client.type("vo\n");
  ASSERT_TRUE(client.waitForOutput("ScreenLines:")) << client.output();
  ASSERT_TRUE(client.waitForOutput("> ", 2)) << client.output();
  std::string out = client.output();
  const std::vector<std::string> labels = {
      "Name:\t\t\t",           "AdminName:\t\t",      "AdminPass:\t\t",     "AdminPort:\t\t",
      "Max Download Speed:\t", "Max Upload Speed:\t", "Line Speed Down:\t", "Door Port:\t\t",
      "AutoConnect:\t\t",      "AutoReconnect:\t\t",  "Verbose:\t\t",       "SaveCorrupted:\t\t",
      "AutoServerRemove:\t",   "MaxConnections:\t\t", "ScreenLines:\t\t"};
  size_t last = 0;
  for (const auto& label : labels) {
    SCOPED_TRACE(label);
    size_t at = out.find(label, last);
    ASSERT_NE(at, std::string::npos);
    last = at;
  }
  // A new identity gets a five-letter name of the letters a to y.
  std::string name = optionValue(out, "Name:\t\t\t");
  EXPECT_EQ(name.size(), 5u);
  EXPECT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvwxy"), std::string::npos);
  EXPECT_EQ(optionValue(out, "AdminName:\t\t"), "");
  EXPECT_EQ(optionValue(out, "AdminPort:\t\t"), "4663");
  EXPECT_EQ(optionValue(out, "Max Download Speed:\t"), "0.00");
  EXPECT_EQ(optionValue(out, "Door Port:\t\t"), "4662");
  EXPECT_EQ(optionValue(out, "AutoConnect:\t\t"), "0");
  EXPECT_EQ(optionValue(out, "AutoReconnect:\t\t"), "1");
  EXPECT_EQ(optionValue(out, "Verbose:\t\t"), "0");
  EXPECT_EQ(optionValue(out, "SaveCorrupted:\t\t"), "1");
  EXPECT_EQ(optionValue(out, "AutoServerRemove:\t"), "1");
  EXPECT_EQ(optionValue(out, "MaxConnections:\t\t"), "60");
  EXPECT_EQ(optionValue(out, "ScreenLines:\t\t"), "24");

  // Matching is case-sensitive, and "n" keeps the client running.
  client.type("Q\nq\nn\n");
  ASSERT_TRUE(client.waitForOutput(kQuestion));
  ASSERT_TRUE(client.waitForOutput("> ", 4));
  EXPECT_EQ(client.count(kUnknown), 1);
  EXPECT_FALSE(exists(dir.file("pref.met")));

  client.type("q\ny\n");
  EXPECT_EQ(client.waitExit(), 1);
  EXPECT_TRUE(exists(dir.file("pref.met")));
}

// A test client gets a door of its own: its seeded pref.met loads without a word, keeps its
// identity, and the client listens on that port once its state is loaded.
TEST(Client, SeededClientListensOnItsOwnDoor) {
  TempDir dir;
  BinaryDriver client(QUORVEX_BINARY, dir.path(), {"vo"});
  ASSERT_NE(client.doorPort(), 0);
  ASSERT_TRUE(client.waitForOutput(kWelcome + "> "));
  EXPECT_TRUE(testsupport::waitForPort(client.doorPort()));
  std::string out = client.output();
  EXPECT_EQ(optionValue(out, "Name:\t\t\t"), "tester");
  EXPECT_EQ(optionValue(out, "Door Port:\t\t"), std::to_string(client.doorPort()));
  EXPECT_EQ(out.find("ERROR"), std::string::npos);
  EXPECT_FALSE(exists(dir.file("pref.met.bad")));
}

TEST(Client, PagesLongOutputByTheLinesSetting) {
  TempDir dir;
  BinaryDriver client(QUORVEX_BINARY, dir.path());
  ASSERT_TRUE(client.waitForOutput(kWelcome + "> "));
  // The shared files' lines come from the hash thread; the page starts after them.
  ASSERT_TRUE(client.waitForOutput("Done loading shared files.\n"));
  size_t mark = client.output().size();

  client.type("?\n");
  ASSERT_TRUE(client.waitForOutput(kPagerPrompt));
  std::string firstPage = client.output().substr(mark);
  // 24 help lines, then the prompt.
  EXPECT_EQ(firstPage.find("Commands: (optional arguments)\n"), 0u);
  EXPECT_EQ(std::count(firstPage.begin(), firstPage.end(), '\n'), 24);
  EXPECT_EQ(client.count("quit: q"), 0);

  client.type(" ");
  ASSERT_TRUE(client.waitForOutput(kPagerPrompt, 2));
  // Other keys wait; 'q' ends the showing without the rest.
  client.type("xq");
  ASSERT_TRUE(client.waitForOutput("> ", 2));
  EXPECT_EQ(client.count("quit: q"), 0);

  // A page longer than the help shows it whole.
  client.type("lines 100\n?\n");
  ASSERT_TRUE(client.waitForOutput("quit: q\n"));
  ASSERT_TRUE(client.waitForOutput("> ", 4));
  EXPECT_EQ(client.count(kPagerPrompt), 2);

  // The setting is kept in pref.met.
  client.type("lines 7\nq\ny\n");
  ASSERT_EQ(client.waitExit(), 1);
  BinaryDriver again(QUORVEX_BINARY, dir.path(), {"vo"});
  ASSERT_TRUE(again.waitForOutput(kWelcome));
  EXPECT_EQ(optionValue(again.output(), "ScreenLines:\t\t"), "7");
}

TEST(Client, EndOfInputEndsInOrderAlsoWhilePaging) {
  for (const std::string input : {"", "name Kim Lee\n", "?\n"}) {
    SCOPED_TRACE(input);
    TempDir dir;
    BinaryDriver client(QUORVEX_BINARY, dir.path());
    ASSERT_TRUE(client.waitForOutput(kWelcome + "> "));
    client.type(input);
    client.closeInput();
    EXPECT_EQ(client.waitExit(), 1);
    EXPECT_TRUE(exists(dir.file("pref.met")));
    EXPECT_EQ(client.count(kUnknown), 0);
  }
  // What was set before the end of input is saved.
  TempDir dir;
  {
    BinaryDriver client(QUORVEX_BINARY, dir.path());
    client.type("name Kim Lee, Jr\n");
    client.closeInput();
    ASSERT_EQ(client.waitExit(), 1);
  }
  BinaryDriver again(QUORVEX_BINARY, dir.path(), {"name"});
  ASSERT_TRUE(again.waitForOutput(kWelcome));
  EXPECT_NE(again.output().find("Kim Lee, Jr\n"), std::string::npos);
}

TEST(Client, ArgumentsRunBeforeTheWelcomeLines) {
  TempDir dir;
  // The controller door listens on a port of the test's own, so a client of another test that
  // holds the default port does not make this one say it cannot listen.
  testsupport::HeldPort held;
  BinaryDriver client(QUORVEX_BINARY, dir.path(),
                      {"aport " + std::to_string(held.port()), "-", "w", "w0", "vo", "?"});
  // A paging argument command pages like a typed one.
  ASSERT_TRUE(client.waitForOutput(kPagerPrompt));
  client.type("q");
  ASSERT_TRUE(client.waitForOutput(kWelcome + "> "));
  std::string out = client.output();
  EXPECT_EQ(out.find("Port will change when you restart.\nWaiting 0\nWaiting 0\n"), 0u);
  size_t options = out.find("ScreenLines:\t\t24\n");
  size_t help = out.find("Commands: (optional arguments)");
  size_t welcome = out.find(kWelcome);
  ASSERT_NE(options, std::string::npos);
  ASSERT_NE(help, std::string::npos);
  EXPECT_LT(options, help);
  EXPECT_LT(help, welcome);
  EXPECT_EQ(client.count(kUnknown), 0);
}

// "!" waits until the client is told to stop; then it stops without entering the command loop.
TEST(Client, WaitArgumentEndsWhenAnArgumentQuits) {
  TempDir dir;
  BinaryDriver client(QUORVEX_BINARY, dir.path(), {"q", "!"});
  ASSERT_TRUE(client.waitForOutput(kQuestion));
  client.type("y\n");
  EXPECT_EQ(client.waitExit(), 1);
  // The welcome lines come as it stops, after the arguments. The hash pass waits for the greeting,
  // and a client told to stop before it starts none, so nothing follows them.
  std::string out = client.output();
  EXPECT_EQ(out.substr(out.size() - kWelcome.size()), kWelcome);
  EXPECT_EQ(client.count("Loading shared files..."), 0);
  EXPECT_TRUE(exists(dir.file("pref.met")));
}

TEST(Client, DiscardsOverlongLinesAndChecksResultNumbers) {
  TempDir dir;
  BinaryDriver client(QUORVEX_BINARY, dir.path());
  ASSERT_TRUE(client.waitForOutput(kWelcome + "> "));
  // 254 characters are a line; 255 are discarded whole, never run in pieces.
  client.type("name " + std::string(249, 'k') + "\n");
  client.type("vr " + std::string(297, 'x') + "\n");
  client.type("d 65537\nvr\n");
  ASSERT_TRUE(client.waitForOutput("> ", 5));
  std::string out = client.output();
  EXPECT_EQ(client.count("ok.\n"), 1);
  EXPECT_EQ(client.count("Line too long (at most 254 characters), ignored.\n"), 1);
  EXPECT_EQ(client.count("None.\n"), 1);
  EXPECT_EQ(client.count("Invalid Result number\n\n"), 1);
  EXPECT_EQ(client.count(kUnknown), 0);
}

// Lines ended by CR LF run like plain ones; an empty line gets nothing but the next prompt.
TEST(Client, TakesCrLfLinesAndAnswersEmptyLinesWithAPromptOnly) {
  TempDir dir;
  BinaryDriver client(QUORVEX_BINARY, dir.path());
  ASSERT_TRUE(client.waitForOutput(kWelcome + "> "));
  ASSERT_TRUE(client.waitForOutput("Done loading shared files.\n"));
  size_t mark = client.output().size();
  client.type("\r\n\n \r\nmcon 70\r\nvo\r\n");
  ASSERT_TRUE(client.waitForOutput("ScreenLines:"));
  ASSERT_TRUE(client.waitForOutput("> ", 6));
  std::string out = client.output();
  EXPECT_EQ(out.substr(mark), "> > > Done.\n> " + out.substr(out.find("Name:")));
  EXPECT_EQ(optionValue(out, "MaxConnections:\t\t"), "70");
  client.type("q\r\ny\r\n");
  EXPECT_EQ(client.waitExit(), 1);
  EXPECT_EQ(client.count(kUnknown), 0);
}

}  // namespace
