// What an idle client costs: the client binary holding 1,000 peers that greeted it at its door and
// then send nothing, measured as the processor time of its whole process over a wall interval, in
// per cent of one core. Three windows of the same clients give min, median and max.
//
// References, measured over the very same windows: two plain loops on threads of this process,
// each holding 1,000 idle loopback sockets and waking every 30 ms as an idle task thread does, one
// waiting in epoll_wait and one in a poll over every socket. With QUORVEX_REFERENCE_BINARY set to
// another build of the client, that build is held by 1,000 peers of its own and measured in the
// same windows too, so two builds compare under one load.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "process_cpu.h"
#include "support/binary_driver.h"
#include "support/fake_peer.h"
#include "support/temp_dir.h"

namespace {

constexpr int kPeers = 1000;
// The client takes at most 8 connections from one address, so the peers come from 125.
constexpr int kPeersPerAddress = 8;
constexpr int kWaitMs = 30;
constexpr auto kSettle = std::chrono::seconds(2);
constexpr auto kWindow = std::chrono::seconds(5);
constexpr int kWindows = 3;

namespace wire = testsupport::wire;
using Clock = std::chrono::steady_clock;

double threadCpuSeconds(pthread_t thread) {
  clockid_t clock;
  timespec t{};
  if (pthread_getcpuclockid(thread, &clock) != 0 || clock_gettime(clock, &t) != 0) return 0;
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// A loopback address of its own for every kPeersPerAddress peers: 127.1.x.y.
std::string peerAddress(int index) {
  int host = index / kPeersPerAddress;
  return "127.1." + std::to_string(host / 250) + "." + std::to_string(host % 250 + 1);
}

// One client binary in a directory of its own, holding kPeers greeted peers.
class HeldClient {
 public:
  explicit HeldClient(const std::string& binary) {
    mkdir(dir_.file("incoming").c_str(), 0700);
    client_ = std::make_unique<testsupport::BinaryDriver>(binary, dir_.path());
    if (!client_->waitForOutput("> ")) return;
    client_->type("mcon " + std::to_string(kPeers) + "\n");
    if (!client_->waitForOutput("Done.")) return;
    // In batches, so the door's backlog never overflows (one connection is accepted per slice).
    constexpr int kBatch = 50;
    for (int first = 0; first < kPeers; first += kBatch)
      if (!greet(first, std::min(kPeers, first + kBatch))) return;
    ready_ = true;
  }

  bool ready() const { return ready_; }
  pid_t pid() const { return client_->pid(); }
  // Every peer still connected (the client closes none of them while they are idle).
  bool allConnected() {
    for (auto& peer : peers_)
      if (peer->pollClosed()) return false;
    return true;
  }
  void quit() {
    client_->type("q\ny\n");
    client_->waitExit();
  }

 private:
  bool greet(int first, int end) {
    for (int i = first; i < end; ++i) {
      std::string from = peerAddress(i);
      auto peer = std::make_unique<testsupport::FakePeer>(client_->doorPort(), from);
      if (!peer->connected()) return false;
      std::string userHash(16, '\0');
      for (int b = 0; b < 4; ++b) userHash[b] = static_cast<char>((i + 1) >> (8 * b));
      userHash[15] = 0x5A;
      std::string record = wire::userRecord(userHash, testsupport::clientIdOf(from),
                                            static_cast<uint16_t>(5000 + i), "idle");
      if (!peer->sendPacket(0x01, wire::hello(record, 0, 0))) return false;
      peers_.push_back(std::move(peer));
    }
    // Each one's greeting is answered.
    std::vector<bool> answered(static_cast<size_t>(end - first), false);
    int left = end - first;
    auto deadline = Clock::now() + std::chrono::seconds(20);
    while (left > 0 && Clock::now() < deadline) {
      for (int i = first; i < end; ++i) {
        testsupport::PeerFrame frame;
        if (answered[static_cast<size_t>(i - first)] ||
            !peers_[static_cast<size_t>(i)]->poll(&frame))
          continue;
        answered[static_cast<size_t>(i - first)] = true;
        --left;
      }
      if (left > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return left == 0;
  }

  testsupport::TempDir dir_;
  std::unique_ptr<testsupport::BinaryDriver> client_;
  std::vector<std::unique_ptr<testsupport::FakePeer>> peers_;
  bool ready_ = false;
};

// kPeers idle loopback sockets held by a thread that waits for them kWaitMs at a time.
class PlainLoop {
 public:
  enum class Wait { epoll, poll };

  explicit PlainLoop(Wait wait) {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(listener, 128) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      if (listener >= 0) close(listener);
      return;
    }
    for (int i = 0; i < kPeers; ++i) {
      int far = socket(AF_INET, SOCK_STREAM, 0);
      if (far < 0 || connect(far, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (far >= 0) close(far);
        break;
      }
      int near = accept(listener, nullptr, nullptr);
      if (near < 0) {
        close(far);
        break;
      }
      fcntl(near, F_SETFL, fcntl(near, F_GETFL) | O_NONBLOCK);
      far_.push_back(far);
      near_.push_back(near);
    }
    close(listener);
    if (static_cast<int>(near_.size()) != kPeers) return;
    thread_ = std::thread(wait == Wait::epoll ? &PlainLoop::epollLoop : &PlainLoop::pollLoop, this);
    ready_ = true;
  }
  ~PlainLoop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int fd : near_) close(fd);
    for (int fd : far_) close(fd);
  }

  bool ready() const { return ready_; }
  double cpuSeconds() { return ready_ ? threadCpuSeconds(thread_.native_handle()) : 0; }

 private:
  void epollLoop() {
    int set = epoll_create1(0);
    for (int fd : near_) {
      epoll_event e{};
      e.events = EPOLLIN;
      e.data.fd = fd;
      epoll_ctl(set, EPOLL_CTL_ADD, fd, &e);
    }
    std::vector<epoll_event> events(64);
    while (!stop_) epoll_wait(set, events.data(), static_cast<int>(events.size()), kWaitMs);
    close(set);
  }
  void pollLoop() {
    std::vector<pollfd> entries;
    for (int fd : near_) entries.push_back(pollfd{fd, POLLIN, 0});
    while (!stop_) poll(entries.data(), entries.size(), kWaitMs);
  }

  std::vector<int> near_, far_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  bool ready_ = false;
};

// Per cent of one core used over each window.
struct Series {
  std::vector<double> percent;
  double start = 0;
};

void addCounters(benchmark::State& state, const std::string& name, std::vector<double> values) {
  if (values.empty()) return;
  std::sort(values.begin(), values.end());
  state.counters[name + "_min"] = values.front();
  state.counters[name + "_median"] = values[values.size() / 2];
  state.counters[name + "_max"] = values.back();
}

void BM_IdleClientWith1000Peers(benchmark::State& state) {
  HeldClient client(QUORVEX_BINARY);
  if (!client.ready()) {
    state.SkipWithError("the client did not take its 1,000 peers");
    return;
  }
  std::unique_ptr<HeldClient> other;
  if (const char* reference = std::getenv("QUORVEX_REFERENCE_BINARY")) {
    other = std::make_unique<HeldClient>(reference);
    if (!other->ready()) {
      state.SkipWithError("the reference binary did not take its 1,000 peers");
      return;
    }
  }
  PlainLoop epollLoop(PlainLoop::Wait::epoll);
  PlainLoop pollLoop(PlainLoop::Wait::poll);
  if (!epollLoop.ready() || !pollLoop.ready()) {
    state.SkipWithError("the plain loops could not hold their sockets");
    return;
  }
  std::this_thread::sleep_for(kSettle);

  Series mine, theirs, epolled, polled;
  for (auto _ : state) {
    auto begin = Clock::now();
    mine.start = processCpuSeconds(client.pid());
    if (other) theirs.start = processCpuSeconds(other->pid());
    epolled.start = epollLoop.cpuSeconds();
    polled.start = pollLoop.cpuSeconds();
    std::this_thread::sleep_for(kWindow);
    double wall = std::chrono::duration<double>(Clock::now() - begin).count();
    mine.percent.push_back(100 * (processCpuSeconds(client.pid()) - mine.start) / wall);
    if (other)
      theirs.percent.push_back(100 * (processCpuSeconds(other->pid()) - theirs.start) / wall);
    epolled.percent.push_back(100 * (epollLoop.cpuSeconds() - epolled.start) / wall);
    polled.percent.push_back(100 * (pollLoop.cpuSeconds() - polled.start) / wall);
    state.SetIterationTime(wall);
  }
  if (!client.allConnected() || (other && !other->allConnected()))
    state.SkipWithError("a client closed idle peers during the windows");

  addCounters(state, "client_pct", mine.percent);
  addCounters(state, "reference_binary_pct", theirs.percent);
  addCounters(state, "epoll_loop_pct", epolled.percent);
  addCounters(state, "poll_loop_pct", polled.percent);
  std::vector<double> ratio;
  for (size_t i = 0; i < theirs.percent.size(); ++i)
    if (theirs.percent[i] > 0) ratio.push_back(mine.percent[i] / theirs.percent[i]);
  addCounters(state, "client_per_reference_binary", ratio);
  client.quit();
  if (other) other->quit();
}
BENCHMARK(BM_IdleClientWith1000Peers)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(kWindows);

}  // namespace
