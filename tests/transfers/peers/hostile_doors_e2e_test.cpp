// Hostile sequences against the real client's doors, each row with the bound the client must hold
// it to: the resident size it may gain, the time it may take, or what it may do for the sender.
// Hosts are played from addresses of 127.0.0.0/8, so one machine can be many.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/binary_driver.h"
#include "support/fake_index_server.h"
#include "support/fake_peer.h"
#include "support/fake_uploader.h"
#include "support/heap_usage.h"
#include "support/loopback.h"
#include "support/temp_dir.h"

namespace {

using testsupport::BinaryDriver;
using testsupport::clientIdOf;
using testsupport::FakeIndexServer;
using testsupport::FakePeer;
using testsupport::FakeUploader;
using testsupport::PeerFrame;
using testsupport::TempDir;
using testsupport::waitFor;
namespace wire = testsupport::wire;
using Clock = std::chrono::steady_clock;

constexpr double kMiB = 1024.0 * 1024.0;
constexpr uint32_t kLargestFrame = 16u * 1024 * 1024;
// Connections one host may hold at the client's door.
constexpr int kPerHost = 8;

// "127.0.<block>.<n>": the n-th host of a block of addresses.
std::string host(int block, int n) {
  return "127.0." + std::to_string(block) + "." + std::to_string(n);
}

double residentMiB(const BinaryDriver& client) {
  return static_cast<double>(testsupport::residentBytes(client.pid())) / kMiB;
}

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A raw connection from that address to 127.0.0.1:port, non-blocking once connected; -1 when it
// could not be made.
int connectFrom(const std::string& from, uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in local = testsupport::loopbackAddress(0);
  local.sin_addr.s_addr = inet_addr(from.c_str());
  sockaddr_in remote = testsupport::loopbackAddress(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    close(fd);
    return -1;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

// Connections closed (and forgotten) at the end of a row.
struct Sockets {
  ~Sockets() {
    for (int fd : fds)
      if (fd >= 0) close(fd);
  }
  std::vector<int> fds;
};

// Whether the client closed that connection (reads and drops what it sent).
bool closedByClient(int fd) {
  char buffer[4096];
  for (;;) {
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) continue;
    return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
  }
}

bool allClosedWithin(const std::vector<int>& fds, std::chrono::milliseconds timeout) {
  return waitFor(
      [&] {
        for (int fd : fds)
          if (!closedByClient(fd)) return false;
        return true;
      },
      timeout);
}

// Sends every connection `bytes` filler bytes at once, as fast as the client takes them; a
// connection the client closed stops counting. Ends when all are sent or closed, or at the
// time-out.
void pump(const std::vector<int>& fds, size_t bytes, std::chrono::milliseconds timeout) {
  const std::string chunk(64 * 1024, 'x');
  std::vector<size_t> left(fds.size(), bytes);
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    std::vector<pollfd> waiting;
    std::vector<size_t> which;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (left[i] == 0) continue;
      waiting.push_back({fds[i], POLLOUT, 0});
      which.push_back(i);
    }
    if (waiting.empty()) return;
    if (poll(waiting.data(), waiting.size(), 100) <= 0) continue;
    for (size_t k = 0; k < waiting.size(); ++k) {
      size_t i = which[k];
      if (waiting[k].revents & (POLLERR | POLLHUP)) {
        left[i] = 0;
        continue;
      }
      if (!(waiting[k].revents & POLLOUT)) continue;
      ssize_t n = send(fds[i], chunk.data(), std::min(chunk.size(), left[i]), MSG_NOSIGNAL);
      if (n > 0) {
        left[i] -= static_cast<size_t>(n);
      } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        left[i] = 0;
      }
    }
  }
}

// One real client in a directory of its own, its peer door on a port of its own.
struct Client {
  explicit Client(const std::vector<std::string>& args = {}) {
    mkdir(dir.file("incoming").c_str(), 0700);
    driver = std::make_unique<BinaryDriver>(QUORVEX_BINARY, dir.path(), args);
  }
  ~Client() {
    driver->type("q\ny\n");
    driver->waitExit();
  }
  // Its door takes connections.
  bool ready() {
    return driver->started() && driver->waitForOutput("> ") &&
           testsupport::waitForPort(driver->doorPort(), std::chrono::seconds(15));
  }
  uint16_t door() const { return driver->doorPort(); }

  TempDir dir;
  std::unique_ptr<BinaryDriver> driver;
};

// Connections that each declare the largest frame before greeting, then send 4 MiB of it: the
// client must refuse the frame as its header arrives, not gather its body.
double oversizedFramesBeforeGreeting(const BinaryDriver& client, uint16_t port, uint8_t opcode,
                                     int connections) {
  Sockets s;
  double before = residentMiB(client);
  const std::string header = wire::u8(0xE3) + wire::u32(kLargestFrame) + wire::u8(opcode);
  for (int i = 0; i < connections; ++i) {
    int fd = connectFrom(host(2, 1 + i / kPerHost), port);
    EXPECT_GE(fd, 0);
    if (fd < 0) continue;
    s.fds.push_back(fd);
    send(fd, header.data(), header.size(), MSG_NOSIGNAL);
  }
  pump(s.fds, 4 * 1024 * 1024, std::chrono::seconds(60));
  EXPECT_TRUE(allClosedWithin(s.fds, std::chrono::seconds(15))) << "frames were kept open";
  double after = residentMiB(client);
  std::printf("[ figure   ] resident %.1f MiB before, %.1f MiB after\n", before, after);
  return after - before;
}

// Silent connections from one host, then a peer from another host greets: the time it waits
// for the client's answer.
double greetingPastSilentHost(Client& c) {
  Sockets s;
  for (int i = 0; i < 120; ++i) s.fds.push_back(connectFrom(host(3, 1), c.door()));
  auto start = Clock::now();
  FakePeer peer(c.door(), host(3, 2));
  EXPECT_TRUE(peer.connected());
  peer.sendPacket(
      0x01,
      wire::hello(wire::userRecord(wire::hash(0x31), clientIdOf(host(3, 2)), 6000, "real"), 0, 0));
  PeerFrame answer;
  bool answered = waitFor([&] { return peer.poll(&answer) && answer.opcode == 0x4C; },
                          std::chrono::seconds(30));
  return answered ? secondsSince(start) : 1e9;
}

// A host's share of silent connections: the time until the client closed them all.
double silentConnectionsLife(Client& c) {
  Sockets s;
  for (int i = 0; i < kPerHost; ++i) s.fds.push_back(connectFrom(host(4, 1), c.door()));
  auto start = Clock::now();
  allClosedWithin(s.fds, std::chrono::seconds(90));
  return secondsSince(start);
}

// Greeted connections from 118 hosts that then stay silent, while the client downloads a file
// from its one source: the download's time.
double downloadPastGreetedCrowd(Client& c) {
  FakeIndexServer server;
  EXPECT_TRUE(testsupport::connectToServer(*c.driver, server.tcpPort()));
  const std::string data = testsupport::testBytes(300000, 7);
  FakeUploader uploader(data, "wanted.bin", 0x70);
  server.setSources(uploader.hashes().fileHash, {{testsupport::kLoopbackId, uploader.port()}});

  std::vector<std::unique_ptr<FakePeer>> crowd;
  for (int i = 0; i < 118; ++i) {
    std::string from = host(5, 1 + i);
    auto fake = std::make_unique<FakePeer>(c.door(), from);
    // User hashes of their own, none the uploader's.
    fake->sendPacket(0x01, wire::hello(wire::userRecord(wire::hash(static_cast<uint8_t>(0x80 + i)),
                                                        clientIdOf(from), 6000, "idle"),
                                       0, 0));
    crowd.push_back(std::move(fake));
  }
  // Answered, or refused by a full door.
  for (auto& fake : crowd) {
    PeerFrame answer;
    waitFor([&] { return fake->poll(&answer) || fake->pollClosed(); }, std::chrono::seconds(5));
  }

  auto start = Clock::now();
  c.driver->type(testsupport::fileLinkLine("wanted.bin", data.size(), uploader.hashes().fileHash));
  bool arrived =
      waitFor([&] { return testsupport::fileHolds(c.dir.file("incoming/wanted.bin"), data); },
              std::chrono::seconds(60));
  return arrived ? secondsSince(start) : 1e9;
}

// Hosts that each keep kPerHost connections greeted at the client's door and ping on every one
// every 4 s, inside the 5 s after which a silent connection may give its place. A connection the
// client closes (or refused) is opened and greeted again half a second later, so the flood takes
// back every place it loses.
class ChattyFlood {
 public:
  static constexpr auto kPingEvery = std::chrono::seconds(4);

  ChattyFlood(uint16_t door, const std::vector<std::string>& hosts) : door_(door) {
    const auto now = Clock::now();
    for (const std::string& from : hosts)
      for (int i = 0; i < kPerHost; ++i) {
        Slot slot;
        slot.from = from;
        // Pings spread over the interval, as independent connections would send them.
        slot.dueAt = now + std::chrono::milliseconds(37 * static_cast<int>(slots_.size()) % 4000);
        slots_.push_back(slot);
      }
    for (Slot& slot : slots_) open(slot, now);
  }
  ~ChattyFlood() {
    for (Slot& slot : slots_)
      if (slot.fd >= 0) close(slot.fd);
  }
  ChattyFlood(const ChattyFlood&) = delete;
  ChattyFlood& operator=(const ChattyFlood&) = delete;

  // One pass: pings the connections due, notices those the client closed and opens again those
  // due.
  void serve() {
    const auto now = Clock::now();
    for (Slot& slot : slots_) {
      if (slot.fd >= 0 && readClosed(slot)) {
        slot.settled = true;
        close(slot.fd);
        slot.fd = -1;
        slot.greeted = false;
        slot.dueAt = now + std::chrono::milliseconds(500);
      }
      if (now < slot.dueAt) continue;
      if (slot.fd < 0) {
        open(slot, now);
      } else {
        const std::string ping = wire::packet(0x62);
        send(slot.fd, ping.data(), ping.size(), MSG_NOSIGNAL);
        slot.pinged = true;
        slot.dueAt += kPingEvery;
      }
    }
  }
  // Connections the client answered and still holds.
  int greeted() const {
    int n = 0;
    for (const Slot& slot : slots_) n += slot.greeted ? 1 : 0;
    return n;
  }
  // Whether every connection was answered or closed at least once, and every one held has
  // pinged.
  bool settled() const {
    for (const Slot& slot : slots_)
      if (!slot.settled || (slot.greeted && !slot.pinged)) return false;
    return true;
  }

 private:
  struct Slot {
    std::string from;
    int fd = -1;
    bool greeted = false;
    bool settled = false;
    bool pinged = false;
    Clock::time_point dueAt;
    std::string in;
  };

  void open(Slot& slot, Clock::time_point now) {
    slot.fd = connectFrom(slot.from, door_);
    slot.in.clear();
    slot.pinged = false;
    slot.dueAt = now + kPingEvery;
    if (slot.fd < 0) return;
    // A user of its own each time: a hash and a port of its own behind the shared address.
    ++users_;
    const std::string userHash = std::string(12, '\xB7') + wire::u32(users_);
    const auto port = static_cast<uint16_t>(1024 + users_ % 60000);
    const std::string frame = wire::packet(
        0x01, wire::hello(wire::userRecord(userHash, clientIdOf(slot.from), port, "chatty"), 0, 0));
    send(slot.fd, frame.data(), frame.size(), MSG_NOSIGNAL);
  }
  // Reads what the client sent (the answer to the hello marks the slot greeted); true once it
  // closed the connection.
  static bool readClosed(Slot& slot) {
    char buffer[4096];
    for (;;) {
      ssize_t n = recv(slot.fd, buffer, sizeof buffer, 0);
      if (n > 0) {
        if (!slot.greeted) {
          slot.in.append(buffer, static_cast<size_t>(n));
          slot.greeted = slot.in.size() >= 6 && static_cast<uint8_t>(slot.in[5]) == 0x4C;
          slot.settled = slot.settled || slot.greeted;
        }
        continue;
      }
      return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
    }
  }

  uint16_t door_;
  uint32_t users_ = 0;
  std::vector<Slot> slots_;
};

// While the hosts' chatty flood holds the door, another host greets 20 times, one connection
// after the other, each once the flood has taken back what it lost: the hellos not answered
// within 2 s.
double hellosUnansweredPastChattyHosts(Client& c, const std::vector<std::string>& hosts) {
  ChattyFlood flood(c.door(), hosts);
  // The flood holds what it can.
  EXPECT_TRUE(waitFor(
      [&] {
        flood.serve();
        return flood.settled();
      },
      std::chrono::seconds(30)));
  const int held = flood.greeted();
  const std::string from = host(250, 1);
  int unanswered = 0;
  std::vector<double> answerMs;
  for (int i = 0; i < 20; ++i) {
    auto start = Clock::now();
    bool answered = false;
    {
      FakePeer peer(c.door(), from);
      EXPECT_TRUE(peer.connected());
      peer.sendPacket(0x01, wire::hello(wire::userRecord(wire::hash(static_cast<uint8_t>(0x20 + i)),
                                                         clientIdOf(from), 6000, "clean"),
                                        0, 0));
      PeerFrame answer;
      waitFor(
          [&] {
            flood.serve();
            answered = peer.poll(&answer) && answer.opcode == 0x4C;
            return answered || peer.pollClosed();
          },
          std::chrono::seconds(2));
      if (answered) answerMs.push_back(secondsSince(start) * 1000);
    }
    if (!answered) ++unanswered;
    // The flood takes back the place it gave up.
    EXPECT_TRUE(waitFor(
        [&] {
          flood.serve();
          return flood.greeted() >= held;
        },
        std::chrono::seconds(5)))
        << flood.greeted() << " of " << held;
  }
  std::sort(answerMs.begin(), answerMs.end());
  std::printf(
      "[ figure   ] %zu hosts x %d chatty connections (%d greeted): %zu of 20 hellos "
      "answered; answer ms min %.1f median %.1f max %.1f\n",
      hosts.size(), kPerHost, held, answerMs.size(), answerMs.empty() ? 0 : answerMs.front(),
      answerMs.empty() ? 0 : answerMs[answerMs.size() / 2], answerMs.empty() ? 0 : answerMs.back());
  return unanswered;
}

// A downloader that greets as `record` from `from`, asks for a place in the upload queue and
// waits for the answer of that opcode.
std::unique_ptr<FakePeer> askForSlot(uint16_t door, const std::string& from,
                                     const std::string& record, uint8_t awaited) {
  auto fake = std::make_unique<FakePeer>(door, from);
  fake->sendPacket(0x01, wire::hello(record, 0, 0));
  fake->sendPacket(0x54, wire::hash(0x99));
  PeerFrame frame;
  EXPECT_TRUE(waitFor([&] { return fake->poll(&frame) && frame.opcode == awaited; },
                      std::chrono::seconds(15)))
      << "no " << int{awaited};
  return fake;
}

// A user greeting honestly from its own host, listening at port 6000, that is given a slot.
std::unique_ptr<FakePeer> slotHolder(Client& c, const std::string& from, uint8_t hashByte,
                                     const std::string& name) {
  return askForSlot(c.door(), from,
                    wire::userRecord(wire::hash(hashByte), clientIdOf(from), 6000, name), 0x55);
}

// A queued downloader that claimed another host's address and left: the connections the client
// then opened to that host.
double dialsToAClaimedHost(Client& c) {
  FakePeer claimed(FakePeer::ListenOn{host(6, 1)});
  FakePeer honest(FakePeer::ListenOn{host(6, 2)});
  // Two users hold both upload slots, so the next ones wait in the queue (told their rank).
  auto holder1 = slotHolder(c, host(6, 3), 0x61, "a");
  auto holder2 = slotHolder(c, host(6, 4), 0x62, "b");
  auto liar = askForSlot(
      c.door(), host(6, 5),
      wire::userRecord(wire::hash(0x63), clientIdOf(host(6, 1)), claimed.port(), "liar"), 0x5C);
  auto truthful = askForSlot(
      c.door(), host(6, 2),
      wire::userRecord(wire::hash(0x64), clientIdOf(host(6, 2)), honest.port(), "true"), 0x5C);
  liar.reset();
  truthful.reset();
  // The slots come free and contact the waiting users, who are gone: the truthful one is dialled
  // where it listens; the other must not be dialled where it pointed.
  holder1.reset();
  holder2.reset();
  EXPECT_TRUE(waitFor([&] { return honest.pollAccept(); }, std::chrono::seconds(30)));
  // Both slots contact at once; a dial to the claimed host would have been made by now.
  waitFor([&] { return claimed.pollAccept(); }, std::chrono::seconds(2));
  return claimed.pollAccept() ? 1 : 0;
}

// A user queued honestly from its own host is called back when a slot comes free; on that
// connection it claims another host's address (in its hello answer, or in a client-ID notice after
// an honest one), asks again and leaves: the connections the client then opened to that host.
double dialsToAHostClaimedWhenCalledBack(Client& c, bool inNotice) {
  // Both listen on the same port: a notice names only an address. A port free at one address may
  // be taken at the other (a connection from it lingers after an earlier row), so ports are tried
  // until one is free at both.
  std::unique_ptr<FakePeer> claimedAt;
  std::unique_ptr<FakePeer> called;
  for (int tries = 0; tries < 20 && !(called && called->port() != 0); ++tries) {
    claimedAt = std::make_unique<FakePeer>(FakePeer::ListenOn{host(7, 9)});
    called = std::make_unique<FakePeer>(FakePeer::ListenOn{host(7, 7), claimedAt->port()});
  }
  if (called->port() == 0) {
    ADD_FAILURE() << "no port free at both addresses";
    return 1e9;
  }
  FakePeer& claimed = *claimedAt;
  const std::string honest =
      wire::userRecord(wire::hash(0x73), clientIdOf(host(7, 7)), called->port(), "called");
  const std::string claim =
      wire::userRecord(wire::hash(0x73), clientIdOf(host(7, 9)), claimed.port(), "called");
  auto holder = slotHolder(c, host(7, 3), 0x71, "a");
  auto other = slotHolder(c, host(7, 4), 0x72, "b");
  askForSlot(c.door(), host(7, 7), honest, 0x5C).reset();
  // A slot comes free and calls the queued user back where it listens.
  holder.reset();
  EXPECT_TRUE(waitFor([&] { return called->pollAccept(); }, std::chrono::seconds(30)));
  PeerFrame frame;
  EXPECT_TRUE(waitFor([&] { return called->poll(&frame); }, std::chrono::seconds(10)));
  EXPECT_EQ(frame.opcode, 0x01);
  called->sendPacket(0x4C, wire::helloAnswer(inNotice ? honest : claim, 0, 0));
  if (inNotice) called->sendPacket(0x4D, wire::u32(clientIdOf(host(7, 9))) + wire::u32(0));
  EXPECT_TRUE(waitFor([&] { return called->poll(&frame) && frame.opcode == 0x55; },
                      std::chrono::seconds(10)));
  called->sendPacket(0x54, wire::hash(0x99));
  EXPECT_TRUE(waitFor([&] { return called->poll(&frame) && frame.opcode == 0x5C; },
                      std::chrono::seconds(10)));
  // It leaves: the slot it was offered comes free and takes the next user, itself again.
  called.reset();
  waitFor([&] { return claimed.pollAccept(); }, std::chrono::seconds(5));
  return claimed.pollAccept() ? 1 : 0;
}

struct Row {
  const char* name;
  const char* unit;
  double bound;
  // Plays the sequence against a client of its own; the figure that must stay within the bound.
  std::function<double()> play;
};

TEST(HostileDoors, EachSequenceStaysWithinItsBound) {
  const Row rows[] = {
      {"peer door: 64 connections declare 16 MiB frames before their hello", "MiB resident", 32,
       [] {
         Client c;
         if (!c.ready()) return 1e9;
         return oversizedFramesBeforeGreeting(*c.driver, c.door(), 0x01, 64);
       }},
      {"peer door: 120 silent connections from one host, then another host greets", "s", 5,
       [] {
         Client c;
         return c.ready() ? greetingPastSilentHost(c) : 1e9;
       }},
      {"peer door: a host's silent connections are closed", "s", 25,
       [] {
         Client c;
         return c.ready() ? silentConnectionsLife(c) : 1e9;
       }},
      {"peer door: 118 greeted hosts stay silent while the client downloads", "s", 30,
       [] {
         Client c;
         return c.ready() ? downloadPastGreetedCrowd(c) : 1e9;
       }},
      {"peer door: a queued user claims another host's address and leaves",
       "connections to that host", 0,
       [] {
         Client c;
         return c.ready() ? dialsToAClaimedHost(c) : 1e9;
       }},
      {"peer door: a user called back claims another host's address in its answer",
       "connections to that host", 0,
       [] {
         Client c;
         return c.ready() ? dialsToAHostClaimedWhenCalledBack(c, false) : 1e9;
       }},
      {"peer door: a user called back claims another host's address in a client-ID notice",
       "connections to that host", 0,
       [] {
         Client c;
         return c.ready() ? dialsToAHostClaimedWhenCalledBack(c, true) : 1e9;
       }},
      {"controller door: 16 connections declare 16 MiB frames before their login", "MiB resident",
       32,
       [] {
         testsupport::HeldPort held;  // until the client listens there
         const uint16_t port = held.port();
         Client c({"aport " + std::to_string(port), "pass admin secret", "-"});
         if (!c.ready() || !testsupport::waitForPort(port, std::chrono::seconds(15))) return 1e9;
         return oversizedFramesBeforeGreeting(*c.driver, port, 0x64, 16);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    double figure = row.play();
    std::printf("[ figure   ] %s: %.2f %s (bound %.0f)\n", row.name, figure, row.unit, row.bound);
    EXPECT_LE(figure, row.bound);
  }
}

// Waits for the client's answer to a hello on a raw connection.
bool helloAnswered(int fd, std::chrono::milliseconds timeout) {
  std::string in;
  return waitFor(
      [&] {
        char buffer[4096];
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n > 0) in.append(buffer, static_cast<size_t>(n));
        return in.size() >= 6 && static_cast<uint8_t>(in[5]) == 0x4C;
      },
      timeout);
}

// Greeted connections, `perHost` from each of `hosts` addresses, that each declare a frame of
// 15,900,000 bytes with that opcode and send all of it but its last byte. The figure is the
// client's resident size at its highest while they send and hold, in MiB; a clean hello from
// another host must still be answered afterwards.
double unfinishedFramesAfterGreeting(Client& c, int hosts, int perHost, uint8_t opcode) {
  constexpr uint32_t kFrame = 15900000;
  Sockets s;
  for (int h = 0; h < hosts; ++h)
    for (int i = 0; i < perHost; ++i) {
      const std::string from = host(9, 1 + h);
      int fd = connectFrom(from, c.door());
      EXPECT_GE(fd, 0);
      if (fd < 0) continue;
      s.fds.push_back(fd);
      const auto user = static_cast<uint32_t>(h * 100 + i);
      const std::string greeting = wire::packet(
          0x01,
          wire::hello(wire::userRecord(std::string(12, '\xC9') + wire::u32(user), clientIdOf(from),
                                       static_cast<uint16_t>(6000 + user), "large"),
                      0, 0));
      send(fd, greeting.data(), greeting.size(), MSG_NOSIGNAL);
      // A full door refuses the last ones: they count for nothing.
      helloAnswered(fd, std::chrono::seconds(5));
      const std::string header = wire::u8(0xE3) + wire::u32(kFrame) + wire::u8(opcode);
      send(fd, header.data(), header.size(), MSG_NOSIGNAL);
    }
  std::atomic<bool> sampling{true};
  double peak = residentMiB(*c.driver);
  std::thread sampler([&] {
    while (sampling.load()) {
      peak = std::max(peak, residentMiB(*c.driver));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  pump(s.fds, kFrame - 2, std::chrono::seconds(60));
  // The client holds what it kept for a while.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  sampling.store(false);
  sampler.join();
  peak = std::max(peak, residentMiB(*c.driver));

  const std::string from = host(9, 200);
  FakePeer peer(c.door(), from);
  EXPECT_TRUE(peer.connected());
  peer.sendPacket(
      0x01, wire::hello(wire::userRecord(wire::hash(0x5A), clientIdOf(from), 6000, "clean"), 0, 0));
  PeerFrame answer;
  EXPECT_TRUE(
      waitFor([&] { return peer.poll(&answer) && answer.opcode == 0x4C; }, std::chrono::seconds(5)))
      << "a clean hello was not answered";
  return peak;
}

// Many greeted peers each send most of a frame far larger than their message can be, or together
// more than the client lets unfinished frames hold: the client's resident size stays bounded.
TEST(HostileDoors, UnfinishedLargeFramesAfterTheGreetingStayBounded) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's quarantine keeps freed memory resident";
#endif
  const Row rows[] = {
      {"peer door: 24 greeted connections send 15.9 MB data blocks, all but the last byte",
       "MiB resident at most", 100,
       [] {
         Client c;
         return c.ready() ? unfinishedFramesAfterGreeting(c, 3, kPerHost, 0x46) : 1e9;
       }},
      {"peer door: 15 hosts x 8 greeted connections send 15.9 MB file lists, all but the last "
       "byte",
       "MiB resident at most", 100,
       [] {
         Client c;
         return c.ready() ? unfinishedFramesAfterGreeting(c, 15, kPerHost, 0x60) : 1e9;
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    double figure = row.play();
    std::printf("[ figure   ] %s: %.2f %s (bound %.0f)\n", row.name, figure, row.unit, row.bound);
    EXPECT_LE(figure, row.bound);
  }
}

// Chatty hosts fill the peer door; the figure is what another host is refused.
TEST(HostileDoors, ChattyHostsLeaveRoomForAnotherHost) {
  const Row rows[] = {
      {"peer door: 15 hosts of one network ping on 8 connections each, another host greets 20 "
       "times",
       "hellos unanswered within 2 s", 0,
       [] {
         Client c;
         std::vector<std::string> hosts;
         for (int n = 1; n <= 15; ++n) hosts.push_back(host(8, n));
         return c.ready() ? hellosUnansweredPastChattyHosts(c, hosts) : 1e9;
       }},
      {"peer door: 45 hosts on 45 networks ping on 8 connections each, another host greets 20 "
       "times",
       "hellos unanswered within 2 s", 0,
       [] {
         Client c;
         std::vector<std::string> hosts;
         for (int n = 1; n <= 45; ++n) hosts.push_back("127." + std::to_string(100 + n) + ".0.1");
         return c.ready() ? hellosUnansweredPastChattyHosts(c, hosts) : 1e9;
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    double figure = row.play();
    std::printf("[ figure   ] %s: %.2f %s (bound %.0f)\n", row.name, figure, row.unit, row.bound);
    EXPECT_LE(figure, row.bound);
  }
}

// The largest data block the client asks for.
constexpr int64_t kBlock = 184320;

// Greeted connections, kPerHost from each of the hosts, that each hold a data block of 184,000
// bytes without its last byte: the hello and the frame go at once, as fast as the client takes
// them. A connection the client closes (a full frame budget, a full door) comes back, so the flood
// keeps taking what is freed.
class HeldFrames {
 public:
  static constexpr uint32_t kFrame = 184000;

  HeldFrames(uint16_t door, int hosts) : door_(door) {
    for (int h = 0; h < hosts; ++h)
      for (int i = 0; i < kPerHost; ++i) slots_.push_back(Slot{host(11, 1 + h)});
  }
  ~HeldFrames() {
    for (Slot& slot : slots_)
      if (slot.fd >= 0) close(slot.fd);
  }
  HeldFrames(const HeldFrames&) = delete;
  HeldFrames& operator=(const HeldFrames&) = delete;

  // One pass: sends what each connection still has to send, opens again those the client closed
  // half a second before.
  void serve() {
    const auto now = Clock::now();
    for (Slot& slot : slots_) {
      if (slot.fd >= 0 && closedByClient(slot.fd)) {
        close(slot.fd);
        slot.fd = -1;
        slot.openAt = now;
        ++closed_;
      }
      if (slot.fd < 0 && now >= slot.openAt) open(slot);
      if (slot.fd < 0 || slot.sent == slot.out.size()) continue;
      ssize_t n = send(slot.fd, slot.out.data() + slot.sent, slot.out.size() - slot.sent,
                       MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) slot.sent += static_cast<size_t>(n);
    }
  }
  // Every connection open has sent all it holds.
  bool allSent() const {
    for (const Slot& slot : slots_)
      if (slot.fd < 0 || slot.sent < slot.out.size()) return false;
    return true;
  }
  int closedByTheClient() const { return closed_; }

 private:
  struct Slot {
    std::string from;
    int fd = -1;
    std::string out;
    size_t sent = 0;
    Clock::time_point openAt;
  };

  void open(Slot& slot) {
    slot.fd = connectFrom(slot.from, door_);
    if (slot.fd < 0) return;
    ++users_;
    const std::string greeting = wire::packet(
        0x01, wire::hello(wire::userRecord(std::string(12, '\xD3') + wire::u32(users_),
                                           clientIdOf(slot.from),
                                           static_cast<uint16_t>(7000 + users_ % 50000), "held"),
                          0, 0));
    slot.out = greeting + wire::u8(0xE3) + wire::u32(kFrame) + wire::u8(0x46) +
               std::string(kFrame - 2, '\0');
    slot.sent = 0;
  }

  uint16_t door_;
  uint32_t users_ = 0;
  int closed_ = 0;
  std::vector<Slot> slots_;
};

// What the honest source gave while the flood held its frames, with the client's connection limit
// at maxCon (0: the default).
struct AskedBlocks {
  bool arrived = false;
  int uploaderConnections = 0;
  int64_t sent = 0;
};

AskedBlocks askedBlocksPastHeldFrames(int maxCon, int hosts) {
  AskedBlocks got;
  Client c;
  if (!c.ready()) return got;
  if (maxCon > 0) {
    c.driver->type("mcon " + std::to_string(maxCon) + "\n");
    EXPECT_TRUE(c.driver->waitForOutput("Done."));
  }
  FakeIndexServer server;
  EXPECT_TRUE(testsupport::connectToServer(*c.driver, server.tcpPort()));

  HeldFrames flood(c.door(), hosts);
  EXPECT_TRUE(waitFor(
      [&] {
        flood.serve();
        return flood.allSent();
      },
      std::chrono::seconds(30)));

  // Ten whole blocks, each sent as one data block.
  const std::string data = testsupport::testBytes(10 * kBlock, 11);
  FakeUploader uploader(data, "asked.bin", 0x70);
  uploader.setBlockSize(static_cast<size_t>(kBlock));
  server.setSources(uploader.hashes().fileHash, {{testsupport::kLoopbackId, uploader.port()}});
  c.driver->type(testsupport::fileLinkLine("asked.bin", data.size(), uploader.hashes().fileHash));
  got.arrived = waitFor(
      [&] {
        flood.serve();
        std::string on;
        return testsupport::readFile(c.dir.file("incoming/asked.bin"), &on) && on == data;
      },
      std::chrono::seconds(60));
  got.uploaderConnections = uploader.connections();
  got.sent = uploader.bytesSent();
  std::printf(
      "[ figure   ] max connections %s, %d flooding connections (%d closed by the client): "
      "file %s, %d connection(s) to the source, %lld bytes sent by it\n",
      maxCon > 0 ? std::to_string(maxCon).c_str() : "default", hosts * kPerHost,
      flood.closedByTheClient(), got.arrived ? "arrived" : "missing", got.uploaderConnections,
      static_cast<long long>(got.sent));
  return got;
}

// Strangers' unfinished frames fill what the client lets them hold; a block the client asked its
// source for still arrives, on the one connection, sent once, whatever the connection limit.
TEST(HostileDoors, UnfinishedFramesOfStrangersLeaveAnAskedBlockAlone) {
  struct Case {
    const char* name;
    int maxCon;
    int hosts;
  };
  const Case cases[] = {
      {"limit 250, no flood", 250, 0},
      {"default limit, 25 hosts x 8 connections (the door takes 120)", 0, 25},
      {"limit 250, 25 hosts x 8 connections (the door takes all 200)", 250, 25},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    AskedBlocks got = askedBlocksPastHeldFrames(k.maxCon, k.hosts);
    EXPECT_TRUE(got.arrived);
    EXPECT_EQ(got.uploaderConnections, 1);
  }
}

}  // namespace
