// The real client started headless ("pass <name> <password>" "-" "!"): a fake controller logs in
// over TCP, drives it through the protocol and stops it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/binary_driver.h"
#include "support/child_process.h"
#include "support/fake_controller.h"
#include "support/fake_index_server.h"
#include "support/fake_uploader.h"
#include "support/fake_wire.h"
#include "support/loopback.h"
#include "support/pool_helpers.h"
#include "support/temp_dir.h"

using testsupport::BinaryDriver;
using testsupport::FakeController;
using testsupport::TempDir;
using testsupport::waitFor;
namespace cw = testsupport::ctlwire;

namespace {

constexpr auto kTransferTimeout = std::chrono::seconds(120);

const std::string kWelcome = "Welcome to Quorvex command line client 0.45\n";

// The client listening for controllers on a port picked for it.
struct HeadlessClient {
  explicit HeadlessClient(const TempDir& dir)
      : port(held.port()),
        client(QUORVEX_BINARY, dir.path(),
               {"aport " + std::to_string(port), "pass admin secret", "-", "!"}) {}
  // The controller door is open.
  bool listening() const { return testsupport::waitForPort(port, std::chrono::seconds(15)); }
  // Held until the client listens there (it binds beside the holder).
  testsupport::HeldPort held;
  uint16_t port;
  BinaryDriver client;
};

bool hasText(const FakeController& c, uint8_t opcode, const std::string& text) {
  for (const auto& p : c.packets(opcode)) {
    if (p.body.find(text) != std::string::npos) return true;
  }
  return false;
}

// The controller logs in and has the client add the index server on that loopback port and
// connect to it; false when it did not get there.
bool loginAndConnect(FakeController& controller, uint16_t serverPort) {
  controller.login("admin", "secret");
  const std::string address = cw::u32(0x0100007F) + cw::u16(serverPort);
  controller.send(222, address);
  controller.send(200, address);
  return waitFor([&] { return controller.count(182) == 1; }, std::chrono::seconds(15));
}

TEST(Headless, TheControllerRunsCommandsAndStopsTheClient) {
  const std::pair<uint8_t, std::string> stops[] = {{101, ""}, {102, cw::str("q")}};
  for (const auto& [opcode, payload] : stops) {
    SCOPED_TRACE(opcode);
    TempDir dir;
    HeadlessClient headless(dir);
    ASSERT_TRUE(headless.listening());

    FakeController intruder(headless.port);
    intruder.login("admin", "wrong");
    ASSERT_TRUE(waitFor([&] { return intruder.closed(); }));
    EXPECT_TRUE(headless.client.waitForOutput("Invalid name and pass\n"));

    FakeController controller(headless.port);
    controller.login("admin", "secret");
    controller.send(102, cw::str("vo"));
    ASSERT_TRUE(waitFor([&] { return hasText(controller, 180, "AdminName:\t\tadmin"); }));
    // Nothing of it waits in a pager afterwards.
    EXPECT_EQ(headless.client.count(kWelcome), 0);

    controller.send(opcode, payload);
    EXPECT_EQ(headless.client.waitExit(), 1);
    // Nobody types at a headless client: it is never greeted, not even as it stops.
    EXPECT_EQ(headless.client.count(kWelcome), 0);
    EXPECT_EQ(headless.client.count("Enter commands at any time"), 0);
    std::string pref;
    ASSERT_TRUE(testsupport::readFile(dir.file("pref.met"), &pref));
    EXPECT_NE(pref.find("secret"), std::string::npos);
  }
}

// With the console's command loop waiting for a typed line, the controller's stop ends the client
// without another line being typed.
TEST(RemoteControl, TheControllersStopEndsTheConsolesWaitForALine) {
  const std::pair<uint8_t, std::string> stops[] = {{101, ""}, {102, cw::str("q")}};
  for (const auto& [opcode, payload] : stops) {
    SCOPED_TRACE(opcode);
    TempDir dir;
    testsupport::HeldPort held;
    const uint16_t port = held.port();
    BinaryDriver client(QUORVEX_BINARY, dir.path(),
                        {"aport " + std::to_string(port), "pass admin secret", "-"});
    ASSERT_TRUE(client.waitForOutput(kWelcome));
    ASSERT_TRUE(client.waitForOutput("> "));
    ASSERT_TRUE(testsupport::waitForPort(port, std::chrono::seconds(15)));
    FakeController controller(port);
    controller.login("admin", "secret");
    controller.send(102, cw::str("vo"));
    ASSERT_TRUE(waitFor([&] { return hasText(controller, 180, "AdminName:\t\tadmin"); }));

    controller.send(opcode, payload);
    EXPECT_EQ(client.waitExit(), 1);
    std::string pref;
    ASSERT_TRUE(testsupport::readFile(dir.file("pref.met"), &pref));
    EXPECT_NE(pref.find("secret"), std::string::npos);
  }
}

// A headless client reads no console, so nothing tells it its test has gone: a test process
// killed mid-run (a time-out) must take its client with it, or that client keeps its door open
// and keeps dialling its sources during later tests.
TEST(Headless, AClientEndsWithTheTestProcessThatStartedIt) {
  TempDir dir;
  const auto started = testsupport::runInChild([&] {
    HeadlessClient headless(dir);
    if (!headless.listening()) return 1;
    std::printf("%d\n", static_cast<int>(headless.client.pid()));
    std::fflush(stdout);
    _exit(0);  // as a killed test process: no destructor runs
  });
  ASSERT_TRUE(started.exited && started.status == 0) << started.output;
  const pid_t client = static_cast<pid_t>(std::atoi(started.output.c_str()));
  ASSERT_GT(client, 0);
  // Gone, or a zombie nobody reaps (the test's own process is not its parent any more).
  auto ended = [client] {
    std::string stat;
    if (!testsupport::readFile("/proc/" + std::to_string(client) + "/stat", &stat)) return true;
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
  };
  const bool gone = waitFor(ended, std::chrono::seconds(10));
  if (!gone) kill(client, SIGKILL);
  EXPECT_TRUE(gone) << "the headless client outlived the test process that started it";
}

TEST(Headless, TheControllerSearchesThroughAnIndexServer) {
  testsupport::FakeIndexServer server;
  const std::string hash = testsupport::testHash(42);
  server.setSearchResults({testsupport::WireFile::make(hash, "fat day.mp3", 4000000, "Audio")});
  TempDir dir;
  HeadlessClient headless(dir);
  ASSERT_TRUE(headless.listening());
  FakeController controller(headless.port);
  ASSERT_TRUE(loginAndConnect(controller, server.tcpPort()));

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

// One row of a download status list (op 197).
struct StatusRow {
  uint8_t status = 0;
  uint32_t transferred = 0;
  uint8_t sources = 0;
};

// The rows of the n-th op 197 the controller received, from 1; empty when it has not come.
std::vector<StatusRow> statusRows(const FakeController& c, int n) {
  std::vector<StatusRow> rows;
  auto list = c.packet(197, n);
  if (!list || list->body.size() < 2) return rows;
  uint16_t count = cw::readU16(list->body, 0);
  for (uint16_t i = 0; i < count && 2 + 13u * (i + 1) <= list->body.size(); ++i) {
    size_t at = 2 + 13u * i;
    StatusRow row;
    row.status = static_cast<uint8_t>(list->body[at + 2]);
    row.transferred = cw::readU32(list->body, at + 7);
    row.sources = static_cast<uint8_t>(list->body[at + 12]);
    rows.push_back(row);
  }
  return rows;
}

// Waits for a status list after the current ones whose rows satisfy the predicate.
bool waitForStatus(const FakeController& c,
                   const std::function<bool(const std::vector<StatusRow>&)>& predicate) {
  int seen = c.count(197);
  return waitFor(
      [&] {
        while (seen < c.count(197)) {
          if (predicate(statusRows(c, ++seen))) return true;
        }
        return false;
      },
      std::chrono::seconds(30));
}

// Sends the request and waits for the next packet of the reply's opcode.
std::optional<testsupport::ControllerPacket> ask(FakeController& c, uint8_t opcode, uint8_t reply,
                                                 const std::string& payload = std::string()) {
  int before = c.count(reply);
  c.send(opcode, payload);
  if (!waitFor([&] { return c.count(reply) > before; })) return std::nullopt;
  return c.packet(reply, before + 1);
}

bool hasPacket(const FakeController& c, uint8_t opcode, const std::string& body) {
  for (const auto& p : c.packets(opcode)) {
    if (p.body == body) return true;
  }
  return false;
}

TEST(Headless, TheControllerDownloadsAResultAndSteersASecondDownload) {
  const std::string one = testsupport::testBytes(300000, 1);
  const std::string two = testsupport::testBytes(500000, 2);
  testsupport::FakeUploader first(one, "one.bin", 0x71);
  testsupport::FakeUploader second(two, "two.bin", 0x72);
  const std::string hashOne = first.hashes().fileHash;
  const std::string hashTwo = second.hashes().fileHash;
  // Each serves part of its file, then waits until the test lets it go on.
  first.holdAfter(100000);
  second.holdAfter(100000);
  const auto resultOne = testsupport::WireFile::make(hashOne, "one.bin", one.size());
  const auto resultTwo = testsupport::WireFile::make(hashTwo, "two.bin", two.size());
  testsupport::FakeIndexServer server;
  server.setSearchResults({resultOne, resultTwo});
  server.setSources(hashOne, {{testsupport::kLoopbackId, first.port()}});
  server.setSources(hashTwo, {{testsupport::kLoopbackId, second.port()}});

  TempDir dir;
  HeadlessClient headless(dir);
  ASSERT_TRUE(headless.listening());
  FakeController controller(headless.port);
  ASSERT_TRUE(loginAndConnect(controller, server.tcpPort()));
  controller.send(202, testsupport::searchbody::text("bin"));
  ASSERT_TRUE(waitFor([&] { return controller.count(187) == 1; }));

  // The first result: announced with its record, priority and partial file, then listed while
  // it arrives.
  controller.send(217);
  controller.send(219);
  controller.send(207, hashOne);
  ASSERT_TRUE(waitFor([&] { return controller.count(188) == 1; }));
  EXPECT_EQ(controller.packet(188)->body, testsupport::WireWriter().file(resultOne).bytes() +
                                              cw::u8(1) + cw::str(dir.path() + "/temp/1.part"));
  ASSERT_TRUE(waitForStatus(controller, [&](const std::vector<StatusRow>& rows) {
    return rows.size() == 1 && rows[0].sources == 1 && rows[0].transferred >= 100000 &&
           rows[0].transferred == first.bytesSent();
  }));
  ASSERT_TRUE(waitFor([&] { return controller.count(198) >= 1; }));
  EXPECT_EQ(controller.packet(198)->body, cw::u16(0));
  first.release();
  ASSERT_TRUE(waitFor([&] { return hasPacket(controller, 189, hashOne); }, kTransferTimeout));
  std::string got;
  EXPECT_TRUE(testsupport::readFile(dir.path() + "/incoming/one.bin", &got) && got == one);
  // The finished file is shared from the incoming directory.
  auto dirs = ask(controller, 215, 172);
  ASSERT_TRUE(dirs);
  EXPECT_EQ(dirs->body, cw::u16(1) + cw::str(dir.path() + "/incoming"));
  auto shared = ask(controller, 224, 173);
  ASSERT_TRUE(shared);
  testsupport::WireFile sharedOne = resultOne;
  // Its upload priority, normal.
  sharedOne.tags.push_back(testsupport::WireTag::integer(std::string("\x13", 1), 0));
  EXPECT_EQ(shared->body, cw::u32(1) + testsupport::WireWriter().file(sharedOne).bytes());
  // The settings the client runs with: its peer port, user name, directories and switches.
  auto info = ask(controller, 225, 199);
  ASSERT_TRUE(info);
  EXPECT_EQ(cw::readU16(info->body, 10), headless.client.doorPort());
  const std::string texts = cw::str("tester") + cw::str(dir.path() + "/temp") +
                            cw::str(dir.path() + "/incoming") + std::string(3, '\0');
  ASSERT_GE(info->body.size(), 14 + texts.size() + 5);
  EXPECT_EQ(info->body.substr(14, texts.size() + 5),
            texts + cw::u8(0) + cw::u8(1) + cw::u8(1) + cw::u16(headless.port));
  EXPECT_EQ(cw::readU32(info->body, info->body.size() - 4),
            static_cast<uint32_t>(headless.client.pid()));

  // The second: paused, resumed, its progress asked for, cancelled.
  controller.send(207, hashTwo);
  ASSERT_TRUE(waitFor([&] { return controller.count(188) == 2; }));
  ASSERT_TRUE(waitForStatus(controller, [&](const std::vector<StatusRow>& rows) {
    return rows.size() == 1 && rows[0].transferred >= 100000;
  }));
  // A priority beyond high is ignored; high is taken, as the console's download list shows.
  controller.send(211, hashTwo + cw::u8(3));
  controller.send(102, cw::str("vd"));
  ASSERT_TRUE(waitFor([&] { return hasText(controller, 180, "%\t Normal"); }));
  controller.send(211, hashTwo + cw::u8(2));
  controller.send(102, cw::str("vd"));
  EXPECT_TRUE(waitFor([&] { return hasText(controller, 180, "%\t High"); }));
  // What it still needs counts in the disk figures until it is paused.
  auto needed = [&] {
    auto stats = ask(controller, 228, 175);
    return stats && stats->body.size() == 20 ? cw::readF32(stats->body, 8) : -1.0f;
  };
  float before = needed();
  EXPECT_GT(before, 0.0f);
  EXPECT_LE(before, static_cast<float>(two.size()) / (1024.0f * 1024.0f));
  controller.send(208, hashTwo);
  EXPECT_TRUE(waitForStatus(controller, [](const std::vector<StatusRow>& rows) {
    return rows.size() == 1 && rows[0].status == 4 && rows[0].sources == 0;
  }));
  EXPECT_EQ(needed(), 0.0f);
  controller.send(209, hashTwo);
  EXPECT_TRUE(waitForStatus(controller, [](const std::vector<StatusRow>& rows) {
    return rows.size() == 1 && rows[0].status != 4 && rows[0].status != 0;
  }));
  controller.send(227, hashTwo);
  ASSERT_TRUE(waitFor([&] { return controller.count(174) == 1; }));
  const std::string ranges = controller.packet(174)->body;
  ASSERT_GE(ranges.size(), 18u);
  EXPECT_EQ(ranges.substr(0, 16), hashTwo);
  uint16_t n = cw::readU16(ranges, 16);
  ASSERT_EQ(ranges.size(), 18u + 10u * n);
  // The ranges cover the file in order; received ones carry 2000.
  uint32_t end = 0;
  for (uint16_t i = 0; i < n; ++i) {
    EXPECT_EQ(cw::readU32(ranges, 18 + 10 * i), end);
    end = cw::readU32(ranges, 22 + 10 * i);
  }
  EXPECT_EQ(end, two.size());
  EXPECT_EQ(cw::readU16(ranges, 26), 2000);

  controller.send(210, hashTwo);
  ASSERT_TRUE(waitFor([&] { return hasPacket(controller, 189, hashTwo); }));
  EXPECT_TRUE(
      waitForStatus(controller, [](const std::vector<StatusRow>& rows) { return rows.empty(); }));
  controller.send(101);
  EXPECT_EQ(headless.client.waitExit(), 1);
  // Nothing is left of the cancelled download.
  EXPECT_FALSE(testsupport::readFile(dir.path() + "/temp/2.part", &got));
  EXPECT_FALSE(testsupport::readFile(dir.path() + "/incoming/two.bin", &got));
}

}  // namespace

// The client's resident size in bytes (VmRSS), or 0 when it cannot be read.
size_t residentBytes(pid_t pid) {
  std::string status;
  if (!testsupport::readFile("/proc/" + std::to_string(pid) + "/status", &status)) return 0;
  size_t at = status.find("VmRSS:");
  return at == std::string::npos ? 0 : std::strtoull(status.c_str() + at + 6, nullptr, 10) * 1024;
}

// A logged-in controller that stops reading and keeps sending the console's shared-file view
// ("vf", some 50 kB of lines each) holds the client to a bounded resident size: once the answers
// fill its send queue, its requests are no longer read.
TEST(Headless, AControllerThatStopsReadingWhileSendingViewsIsBounded) {
  // A sanitizer's allocator and shadow memory make the resident size say nothing of the heap.
  if (testsupport::kUnderSanitizer) GTEST_SKIP() << "resident size under a sanitizer";
  TempDir dir;
  ASSERT_EQ(mkdir(dir.file("incoming").c_str(), 0700), 0);
  constexpr int kFiles = 300;
  for (int i = 0; i < kFiles; ++i) {
    std::string name = std::to_string(1000 + i) + std::string(150, 'n') + ".txt";
    ASSERT_TRUE(testsupport::writeFile(dir.file("incoming/" + name), std::to_string(i)));
  }
  HeadlessClient headless(dir);
  ASSERT_TRUE(headless.listening());
  FakeController controller(headless.port);
  controller.login("admin", "secret");
  // Every file is shared (hashed) before the flood.
  const std::string last = std::to_string(1000 + kFiles - 1);
  ASSERT_TRUE(waitFor(
      [&] {
        controller.send(102, cw::str("vf"));
        return waitFor([&] { return hasText(controller, 180, last); },
                       std::chrono::milliseconds(500));
      },
      std::chrono::seconds(60)));

  // Settled: the resident size moved less than 256 kB over the last two seconds.
  auto settledSize = [&] {
    using Clock = std::chrono::steady_clock;
    std::vector<std::pair<Clock::time_point, size_t>> samples;
    waitFor(
        [&] {
          auto now = Clock::now();
          samples.emplace_back(now, residentBytes(headless.client.pid()));
          if (now - samples.front().first < std::chrono::seconds(2)) return false;
          size_t low = SIZE_MAX, high = 0;
          for (auto it = samples.rbegin();
               it != samples.rend() && now - it->first <= std::chrono::seconds(2); ++it) {
            low = std::min(low, it->second);
            high = std::max(high, it->second);
          }
          return high - low < 256 * 1024;
        },
        std::chrono::seconds(90));
    return samples.back().second;
  };
  size_t before = settledSize();
  controller.pauseReading(true);
  std::string views;
  for (int i = 0; i < 1200; ++i) views += testsupport::frame("\x66" + cw::str("vf"));
  ASSERT_TRUE(controller.sendRaw(views));
  size_t after = settledSize();
  EXPECT_LT(after, before + 16 * 1024 * 1024) << "resident size " << before << " -> " << after;
  controller.close();
}

// The owner logs in from its usual address 127.0.0.1. In: its request after the login is answered
// (op 225, client information) before the connection is closed or the time is up. Then a request
// too short for its fields (207 wants a hash) makes the client close it, so the next one does not
// find it still attached.
bool ownerGetsIn(uint16_t port, std::chrono::milliseconds within) {
  FakeController owner(port, "127.0.0.1");
  owner.login("admin", "secret");
  owner.send(225);
  waitFor([&] { return owner.count(199) > 0 || owner.closed(); }, within);
  if (owner.count(199) == 0) return false;
  owner.send(207, "x");
  return waitFor([&] { return owner.closed(); });
}

// The owner logged in once from its usual address; then strangers flood the door with wrong
// logins, sixteen at a time, each from a new address on a /24 network of their rotation. Each time
// the owner comes back from its address, its one connection gets in within 30 s.
TEST(Headless, TheOwnerGetsInThroughAFloodOfWrongLogins) {
  using Clock = std::chrono::steady_clock;
  std::vector<long> waits;
  for (int networks : {16, 64, 256}) {
    SCOPED_TRACE(std::to_string(networks) + " networks");
    TempDir dir;
    HeadlessClient headless(dir);
    ASSERT_TRUE(headless.listening());
    auto ownerGetsIn = [&](std::chrono::milliseconds within) {
      return ::ownerGetsIn(headless.port, within);
    };
    ASSERT_TRUE(ownerGetsIn(std::chrono::seconds(15)));

    auto flood = std::make_unique<testsupport::LoginFlood>(headless.port, 16, networks);
    ASSERT_TRUE(waitFor([&] { return flood->attempts() >= 200; }));
    int ownerIn = 0;
    for (int attempt = 0; attempt < 5; ++attempt) {
      const auto start = Clock::now();
      if (!ownerGetsIn(std::chrono::seconds(30))) {
        std::printf("%d networks, attempt %d: kept out (%d wrong logins sent so far)\n", networks,
                    attempt + 1, flood->attempts());
        continue;
      }
      ++ownerIn;
      waits.push_back(static_cast<long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()));
      std::printf("%d networks, attempt %d: in after %ld ms (%d wrong logins sent so far)\n",
                  networks, attempt + 1, waits.back(), flood->attempts());
    }
    EXPECT_EQ(ownerIn, 5);
    const int floodAttempts = flood->attempts();
    flood.reset();
    std::printf("%d networks: owner in %d of 5, %d wrong logins sent\n", networks, ownerIn,
                floodAttempts);
    FakeController controller(headless.port, "127.0.0.1");
    controller.login("admin", "secret");
    controller.send(101);
    EXPECT_EQ(headless.client.waitExit(), 1);
  }
  std::sort(waits.begin(), waits.end());
  if (!waits.empty()) {
    std::printf("owner's wait: min %ld ms, median %ld ms, max %ld ms over %zu logins\n",
                waits.front(), waits[waits.size() / 2], waits.back(), waits.size());
  }
}

// The owner's address is known from its first login on, not from the next quit: a client killed
// right after that login starts again knowing it, and the owner gets in through a flood from 16
// networks each time.
TEST(Headless, TheOwnersAddressOutlivesAKilledClient) {
  TempDir dir;
  // Kept until the end: the first client's peer door port stays held for the second.
  HeadlessClient first(dir);
  ASSERT_TRUE(first.listening());
  ASSERT_TRUE(ownerGetsIn(first.port, std::chrono::seconds(15)));
  ASSERT_EQ(kill(first.client.pid(), SIGKILL), 0);
  first.client.waitExit();
  ASSERT_EQ(first.client.endSignal(), SIGKILL);

  HeadlessClient second(dir);
  ASSERT_TRUE(second.listening());
  auto flood = std::make_unique<testsupport::LoginFlood>(second.port, 16, 16);
  ASSERT_TRUE(waitFor([&] { return flood->attempts() >= 200; }));
  int ownerIn = 0;
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (ownerGetsIn(second.port, std::chrono::seconds(30))) ++ownerIn;
  }
  EXPECT_EQ(ownerIn, 5);
  flood.reset();
  FakeController controller(second.port, "127.0.0.1");
  controller.login("admin", "secret");
  controller.send(101);
  EXPECT_EQ(second.client.waitExit(), 1);
}

// A listener of another program on every address, which a door cannot share.
struct TakenPort {
  TakenPort() {
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t length = sizeof any;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 &&
        listen(fd, 1) == 0 && getsockname(fd, reinterpret_cast<sockaddr*>(&any), &length) == 0) {
      port = ntohs(any.sin_port);
    }
  }
  ~TakenPort() { close(fd); }
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  uint16_t port = 0;
};

// The controller's port is taken: the client says it cannot listen there and how to change the
// port. With the console it goes on; headless, nothing could reach or stop it but a signal, so it
// ends with that message, saving its state as any quit does.
TEST(Headless, AControllerDoorThatCannotListenIsSaidAndAHeadlessClientEnds) {
  for (bool headless : {false, true}) {
    SCOPED_TRACE(headless ? "headless" : "with the console");
    TakenPort taken;
    ASSERT_NE(taken.port, 0);
    const std::string port = std::to_string(taken.port);
    std::vector<std::string> args = {"aport " + port, "pass admin secret", "-"};
    if (headless) args.push_back("!");
    TempDir dir;
    BinaryDriver client(QUORVEX_BINARY, dir.path(), args);
    const std::string said = "ERROR: can't listen on controller port " + port +
                             ".\nPort is probably in use.\n"
                             "Change port by typing: 'aport ####' at the prompt, then restart.\n";
    if (headless) {
      EXPECT_EQ(client.waitExit(), 1);
      EXPECT_EQ(client.endSignal(), 0);
      const std::string out = client.output();
      EXPECT_TRUE(out.size() >= said.size() &&
                  out.compare(out.size() - said.size(), said.size(), said) == 0)
          << out;
    } else {
      EXPECT_TRUE(client.waitForOutput(said + kWelcome)) << client.output();
      client.type("vo\n");
      EXPECT_TRUE(client.waitForOutput("AdminPort:\t\t" + port + "\n"));
      client.closeInput();
      EXPECT_EQ(client.waitExit(), 1);
    }
    std::string pref;
    ASSERT_TRUE(testsupport::readFile(dir.file("pref.met"), &pref));
    EXPECT_NE(pref.find("secret"), std::string::npos);
  }
}
