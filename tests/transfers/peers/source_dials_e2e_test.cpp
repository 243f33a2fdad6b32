// When the real client dials a user an index server named, driven from outside: a source that was
// refused is dialled again once its user listens, a source whose connection closed in the middle
// of the file is dialled again (or takes the connection its user opens), one whose user greets and
// closes at once is given up at the third attempt, users behind one address are each dialled, a
// source is dialled within a minute whatever call-backs the server asks to other ports of its
// address or dead ports another download was named there, and a target that took a dial and never
// greeted is not dialled again soon.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/binary_driver.h"
#include "support/fake_index_server.h"
#include "support/fake_peer.h"
#include "support/fake_uploader.h"
#include "support/fake_wire.h"
#include "support/temp_dir.h"

namespace {

using testsupport::BinaryDriver;
using testsupport::clientIdOf;
using testsupport::FakeIndexServer;
using testsupport::FakeUploader;
using testsupport::TempDir;
using testsupport::waitFor;
using testsupport::WireSource;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A client in dir connected to the server; null when it did not get there.
std::unique_ptr<BinaryDriver> connectedClient(const TempDir& dir, FakeIndexServer& server) {
  return testsupport::connectedClient(QUORVEX_BINARY, dir.path(), server.tcpPort());
}

// A port of the host that nothing listens on: a dial to it is refused.
uint16_t deadPort(const std::string& host) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  ::inet_pton(AF_INET, host.c_str(), &at.sin_addr);
  socklen_t size = sizeof at;
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&at), size) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size) == 0)
    port = ntohs(at.sin_port);
  ::close(fd);
  return port;
}

// A listener that accepts every connection and never says a word: the dials it took.
class SilentListener {
 public:
  explicit SilentListener(const std::string& host) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    ::inet_pton(AF_INET, host.c_str(), &at.sin_addr);
    socklen_t size = sizeof at;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&at), size) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &size) != 0)
      ADD_FAILURE() << "no listener on " << host;
    port_ = ntohs(at.sin_port);
    thread_ = std::thread([this] {
      while (!stopping_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        int conn = ::accept(fd_, nullptr, nullptr);
        if (conn < 0) continue;
        held_.push_back(conn);
        ++dials_;
      }
    });
  }
  ~SilentListener() {
    stopping_ = true;
    thread_.join();
    for (int fd : held_) ::close(fd);
    ::close(fd_);
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  uint16_t port() const { return port_; }
  int dials() const { return dials_.load(); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> dials_{0};
  std::vector<int> held_;
  std::thread thread_;
};

// The uploader refuses the client's first dial and listens again 2 s after the source request:
// the source dials again and the file arrives.
TEST(SourceDials, ARefusedSourceIsDialledAgainOnceItsUserListens) {
  TempDir dir;
  FakeIndexServer server;
  std::string data = testsupport::testBytes(300000, 7);
  FakeUploader uploader(data, "f.bin");
  uploader.stopListening();
  const std::string& hash = uploader.hashes().fileHash;
  server.setSources(hash, {{testsupport::kLoopbackId, uploader.port()}});
  auto client = connectedClient(dir, server);
  ASSERT_TRUE(client);
  client->type(testsupport::fileLinkLine("f.bin", data.size(), hash));
  ASSERT_TRUE(server.waitForPacket(FakeIndexServer::Transport::Tcp, 0x19, 1, seconds(30)));
  Clock::time_point asked = Clock::now();
  std::this_thread::sleep_for(seconds(2));
  uploader.listenAgain();
  bool arrived = waitFor(
      [&] { return testsupport::fileHolds(dir.path() + "/incoming/f.bin", data); }, seconds(30));
  std::printf("file in incoming: %d after %.1f s, %d connections to the uploader\n", arrived,
              secondsSince(asked), uploader.connections());
  EXPECT_TRUE(arrived);
  client->type("q\ny\n");
  EXPECT_EQ(client->waitExit(), 1);
}

// Greetings crossing, one side unable to listen: the client's dial to the uploader is refused, and
// the uploader's own connection greets the client a second later. The source takes that one and
// the file arrives.
TEST(SourceDials, AUserThatCannotListenIsReachedOverTheConnectionItOpens) {
  TempDir dir;
  FakeIndexServer server;
  std::string data = testsupport::testBytes(300000, 10);
  FakeUploader uploader(data, "f.bin");
  uploader.stopListening();
  const std::string& hash = uploader.hashes().fileHash;
  server.setSources(hash, {{testsupport::kLoopbackId, uploader.port()}});
  auto client = connectedClient(dir, server);
  ASSERT_TRUE(client);
  client->type(testsupport::fileLinkLine("f.bin", data.size(), hash));
  ASSERT_TRUE(server.waitForPacket(FakeIndexServer::Transport::Tcp, 0x19, 1, seconds(30)));
  Clock::time_point asked = Clock::now();
  std::this_thread::sleep_for(seconds(1));
  ASSERT_TRUE(uploader.dialOut(client->doorPort(), uploader.port()));
  bool arrived = waitFor(
      [&] { return testsupport::fileHolds(dir.path() + "/incoming/f.bin", data); }, seconds(30));
  std::printf("file in incoming: %d after %.1f s\n", arrived, secondsSince(asked));
  EXPECT_TRUE(arrived);
  client->type("q\ny\n");
  EXPECT_EQ(client->waitExit(), 1);
}

// The uploader closes each connection after 2,000,000 bytes of a two-part file and keeps
// listening; the server names it once, when asked, and never again in the test's time. The source
// dials again a few seconds after each close and the file arrives.
TEST(SourceDials, ASourceWhoseConnectionClosesMidTransferIsDialledAgainUntilTheFileIsIn) {
  TempDir dir;
  FakeIndexServer server;
  std::string data = testsupport::testBytes(10000000, 11);
  FakeUploader uploader(data, "f.bin");
  uploader.closeEachAfter(2000000);
  const std::string& hash = uploader.hashes().fileHash;
  server.setSources(hash, {{testsupport::kLoopbackId, uploader.port()}});
  auto client = connectedClient(dir, server);
  ASSERT_TRUE(client);
  client->type(testsupport::fileLinkLine("f.bin", data.size(), hash));
  ASSERT_TRUE(server.waitForPacket(FakeIndexServer::Transport::Tcp, 0x19, 1, seconds(30)));
  Clock::time_point asked = Clock::now();
  bool arrived = waitFor(
      [&] { return testsupport::fileHolds(dir.path() + "/incoming/f.bin", data); }, seconds(75));
  std::printf("file in incoming: %d after %.1f s, %d connections, %lld of %zu bytes sent\n",
              arrived, secondsSince(asked), uploader.connections(),
              static_cast<long long>(uploader.bytesSent()), data.size());
  EXPECT_TRUE(arrived);
  EXPECT_GE(uploader.connections(), 5);
  EXPECT_EQ(server.received(FakeIndexServer::Transport::Tcp, 0x19).size(), 1u);
  client->type("q\ny\n");
  EXPECT_EQ(client->waitExit(), 1);
}

// The uploader closes the connection in the middle of the file and stops listening, then dials
// the client itself: the source takes the connection it opens and the file arrives.
TEST(SourceDials, AnUploaderThatDropsAndDialsBackIsAskedForTheRest) {
  TempDir dir;
  FakeIndexServer server;
  std::string data = testsupport::testBytes(3000000, 12);
  FakeUploader uploader(data, "f.bin");
  uploader.closeEachAfter(1000000);
  const std::string& hash = uploader.hashes().fileHash;
  server.setSources(hash, {{testsupport::kLoopbackId, uploader.port()}});
  auto client = connectedClient(dir, server);
  ASSERT_TRUE(client);
  client->type(testsupport::fileLinkLine("f.bin", data.size(), hash));
  ASSERT_TRUE(waitFor([&] { return uploader.bytesSent() >= 1000000; }, seconds(30)));
  uploader.stopListening();
  uploader.closeEachAfter(-1);
  Clock::time_point dropped = Clock::now();
  std::this_thread::sleep_for(seconds(1));
  ASSERT_TRUE(uploader.dialOut(client->doorPort(), uploader.port()));
  bool arrived = waitFor(
      [&] { return testsupport::fileHolds(dir.path() + "/incoming/f.bin", data); }, seconds(30));
  std::printf("file in incoming: %d %.1f s after the drop, %lld of %zu bytes sent\n", arrived,
              secondsSince(dropped), static_cast<long long>(uploader.bytesSent()), data.size());
  EXPECT_TRUE(arrived);
  client->type("q\ny\n");
  EXPECT_EQ(client->waitExit(), 1);
}

// The uploader greets each connection and closes it at once, before it answers anything: the
// source dials it again after each close and gives it up at the third such attempt in a row.
TEST(SourceDials, AUserThatGreetsAndClosesAtOnceIsGivenUpAtTheThirdAttempt) {
  TempDir dir;
  FakeIndexServer server;
  std::string data = testsupport::testBytes(10000000, 13);
  FakeUploader uploader(data, "f.bin");
  uploader.closeEachAfter(0);
  const std::string& hash = uploader.hashes().fileHash;
  server.setSources(hash, {{testsupport::kLoopbackId, uploader.port()}});
  auto client = connectedClient(dir, server);
  ASSERT_TRUE(client);
  client->type(testsupport::fileLinkLine("f.bin", data.size(), hash));
  ASSERT_TRUE(server.waitForPacket(FakeIndexServer::Transport::Tcp, 0x19, 1, seconds(30)));
  Clock::time_point asked = Clock::now();
  const bool third = waitFor([&] { return uploader.connections() >= 3; }, seconds(30));
  // Three retries' worth of waiting more: no fourth dial.
  std::this_thread::sleep_for(seconds(15));
  std::printf("%d connections to the uploader in %.1f s\n", uploader.connections(),
              secondsSince(asked));
  EXPECT_TRUE(third);
  EXPECT_EQ(uploader.connections(), 3);
  client->type("q\ny\n");
  EXPECT_EQ(client->waitExit(), 1);
}

// Three users behind one address that has not answered yet, named together: the first two take
// the address's dials while they are slow to greet, and the third is dialled once they did.
TEST(SourceDials, UsersBehindOneAddressAreEachDialled) {
  TempDir dir;
  FakeIndexServer server;
  std::string data = testsupport::testBytes(300000, 8);
  std::vector<std::unique_ptr<FakeUploader>> users;
  std::vector<WireSource> sources;
  for (int i = 0; i < 3; ++i) {
    users.push_back(std::make_unique<FakeUploader>(data, "f.bin", static_cast<uint8_t>(0x70 + i)));
    // Nothing is served, so the download stays and every source is wanted.
    users.back()->holdAfter(0);
    users.back()->greetAfter(milliseconds(3000));
    sources.push_back({testsupport::kLoopbackId, users.back()->port()});
  }
  const std::string& hash = users[0]->hashes().fileHash;
  server.setSources(hash, sources);
  auto client = connectedClient(dir, server);
  ASSERT_TRUE(client);
  client->type(testsupport::fileLinkLine("f.bin", data.size(), hash));
  ASSERT_TRUE(server.waitForPacket(FakeIndexServer::Transport::Tcp, 0x19, 1, seconds(30)));
  Clock::time_point asked = Clock::now();
  bool all = waitFor(
      [&] {
        for (const auto& u : users)
          if (u->connections() == 0) return false;
        return true;
      },
      seconds(30));
  std::printf("after %.1f s, connections to the three users: %d %d %d\n", secondsSince(asked),
              users[0]->connections(), users[1]->connections(), users[2]->connections());
  EXPECT_TRUE(all);
  client->type("q\ny\n");
  EXPECT_EQ(client->waitExit(), 1);
}

// A server asks two call-backs to dead ports of an honest user's address every 30 s: the user is
// still dialled as a source of the client's own download within a minute, and the file arrives.
// The address never answered, so the call-backs and the source together keep to its two dials a
// minute.
TEST(SourceDials, CallBacksToOtherPortsOfItsAddressDoNotKeepASourceFromItsDial) {
  TempDir dir;
  FakeIndexServer server;
  std::string data = testsupport::testBytes(300000, 9);
  FakeUploader uploader(data, "f.bin");
  const std::string& hash = uploader.hashes().fileHash;
  server.setSources(hash, {{testsupport::kLoopbackId, uploader.port()}});
  const uint16_t dead[] = {deadPort("127.0.0.1"), deadPort("127.0.0.1")};
  auto client = connectedClient(dir, server);
  ASSERT_TRUE(client);
  ASSERT_TRUE(server.waitForPacket(FakeIndexServer::Transport::Tcp, 0x14));
  Clock::time_point lastPair = Clock::now() - seconds(30);
  int pairs = 0;
  auto callBacksDue = [&] {
    if (Clock::now() - lastPair < seconds(30)) return;
    lastPair = Clock::now();
    ++pairs;
    for (uint16_t port : dead)
      server.inject(0x35, testsupport::serverbody::callbackRequest(testsupport::kLoopbackId, port));
  };
  callBacksDue();
  // The call-backs have their dials before the source is named.
  std::this_thread::sleep_for(milliseconds(500));
  client->type(testsupport::fileLinkLine("f.bin", data.size(), hash));
  ASSERT_TRUE(server.waitForPacket(FakeIndexServer::Transport::Tcp, 0x19, 1, seconds(30)));
  Clock::time_point asked = Clock::now();
  bool dialled = waitFor(
      [&] {
        callBacksDue();
        return uploader.connections() > 0;
      },
      seconds(75));
  std::printf("source dialled: %d after %.1f s (%d pairs of call-backs)\n", dialled,
              secondsSince(asked), pairs);
  EXPECT_TRUE(dialled);
  EXPECT_LT(secondsSince(asked), 61.0);
  EXPECT_TRUE(waitFor(
      [&] {
        callBacksDue();
        return testsupport::fileHolds(dir.path() + "/incoming/f.bin", data);
      },
      seconds(30)));
  client->type("q\ny\n");
  EXPECT_EQ(client->waitExit(), 1);
}

// Other downloads, named before the honest user is named for its own (the last 2 s before), have
// 10 ports each of the user's address where nothing listens as their sources: they share the
// address's two dials a minute with the user, and the user still has a dial within a minute,
// after the first two dials and one for each of the others.
TEST(SourceDials, DeadPortsOfOtherDownloadsDoNotKeepAUserFromItsDial) {
  for (int others : {1, 2}) {
    SCOPED_TRACE(testing::Message() << others << " other downloads");
    TempDir dir;
    FakeIndexServer server;
    std::string data = testsupport::testBytes(300000, 11);
    FakeUploader uploader(data, "f.bin");
    const std::string& hash = uploader.hashes().fileHash;
    server.setSources(hash, {{testsupport::kLoopbackId, uploader.port()}});
    std::vector<std::string> otherHashes;
    for (int d = 0; d < others; ++d) {
      const std::string otherData = testsupport::testBytes(300000, 12 + d);
      otherHashes.push_back(testsupport::md4Of(otherData));
      std::vector<WireSource> dead;
      for (int n = 0; n < 10; ++n)
        dead.push_back({testsupport::kLoopbackId, deadPort("127.0.0.1")});
      server.setSources(otherHashes.back(), dead);
    }
    auto client = connectedClient(dir, server);
    ASSERT_TRUE(client);
    for (int d = 0; d < others; ++d) {
      client->type(testsupport::fileLinkLine("other" + std::to_string(d) + ".bin", 300000,
                                             otherHashes[static_cast<size_t>(d)]));
      ASSERT_TRUE(server.waitForPacket(FakeIndexServer::Transport::Tcp, 0x19,
                                       static_cast<size_t>(d) + 1, seconds(30)));
    }
    std::this_thread::sleep_for(seconds(2));
    client->type(testsupport::fileLinkLine("f.bin", data.size(), hash));
    ASSERT_TRUE(server.waitForPacket(FakeIndexServer::Transport::Tcp, 0x19,
                                     static_cast<size_t>(others) + 1, seconds(30)));
    Clock::time_point named = Clock::now();
    bool dialled = waitFor([&] { return uploader.connections() > 0; }, seconds(75));
    std::printf("%d other downloads: the user dialled: %d after %.1f s\n", others, dialled,
                secondsSince(named));
    EXPECT_TRUE(dialled);
    EXPECT_LT(secondsSince(named), 61.0);
    client->type("q\ny\n");
    EXPECT_EQ(client->waitExit(), 1);
  }
}

// A target that took a dial and never greeted (the dial ends at its greeting time-out) is not
// dialled again when the server names it 12 s later, though its address has a dial to spare.
TEST(SourceDials, ATargetThatTookADialAndNeverGreetedIsNotDialledAgainSoon) {
  TempDir dir;
  FakeIndexServer server;
  SilentListener silent("127.0.0.13");
  auto client = connectedClient(dir, server);
  ASSERT_TRUE(client);
  ASSERT_TRUE(server.waitForPacket(FakeIndexServer::Transport::Tcp, 0x14));
  const uint32_t ip = clientIdOf("127.0.0.13");
  ASSERT_TRUE(server.inject(0x35, testsupport::serverbody::callbackRequest(ip, silent.port())));
  ASSERT_TRUE(waitFor([&] { return silent.dials() == 1; }));
  std::this_thread::sleep_for(seconds(12));
  ASSERT_TRUE(server.inject(0x35, testsupport::serverbody::callbackRequest(ip, silent.port())));
  std::this_thread::sleep_for(seconds(3));
  std::printf("dials to the silent target: %d\n", silent.dials());
  EXPECT_EQ(silent.dials(), 1);
  client->type("q\ny\n");
  EXPECT_EQ(client->waitExit(), 1);
}

}  // namespace
