// Crossing trials: two client binaries each share a two-part file and download the other's; the
// test index server holds both source answers until both clients asked, so both dial each other at
// the same moment and their greetings cross. For every trial it prints, per side, the seconds from
// the sources' answer to the file's arrival (or "stall" after the watch), and at the end the
// figures of all trials. A side that stalled has the client's view (vd, vp) written beside it.
//
//   bench_crossing_trials [trials] [at once] [watch seconds] [stall directory] [free ports]
//                         [longest hold ms]
//
// With free ports given, every ephemeral port but that many is taken (bound) just before the
// downloads start, and given back a random time of up to the longest hold after the sources'
// answer (at the trial's end without one), so the dials of the crossing find the ports nearly
// used up, or one of them does and the other not. Run such trials one at a time in a network
// namespace of their own with a narrow port range (unshare -n, net.ipv4.ip_local_port_range), where
// the binding is quick and touches nothing else on the machine.
//
// CROSSING_CLIENT names another client binary than the one built beside it.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/binary_driver.h"
#include "support/fake_index_server.h"
#include "support/fake_uploader.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::BinaryDriver;
using testsupport::FakeIndexServer;
using testsupport::TempDir;

constexpr int64_t kFileSize = 10428002;

struct SharedFile {
  std::string name;
  std::string data;
  std::string hash;
};

struct Side {
  TempDir dir;
  std::unique_ptr<BinaryDriver> driver;

  bool start(FakeIndexServer& server, const SharedFile& shared) {
    mkdir(dir.file("incoming").c_str(), 0700);
    if (!testsupport::writeFile(dir.file("incoming/" + shared.name), shared.data)) return false;
    const char* binary = std::getenv("CROSSING_CLIENT");
    driver =
        std::make_unique<BinaryDriver>(binary && *binary ? binary : QUORVEX_BINARY, dir.path());
    if (!driver->started() || !driver->waitForOutput("> ")) return false;
    driver->type("n 127.0.0.1 " + std::to_string(server.tcpPort()) + "\nc 1\n");
    return driver->waitForOutput("Connected to: 127.0.0.1", 1, std::chrono::seconds(60));
  }
  void download(const SharedFile& f) {
    driver->type("dllink qvx4://|file|" + f.name + "|" + std::to_string(f.data.size()) + "|" +
                 testsupport::hexHash(f.hash) + "|\n");
  }
  bool arrived(const SharedFile& f) const {
    struct stat st {};
    return stat(dir.file("incoming/" + f.name).c_str(), &st) == 0 &&
           st.st_size == static_cast<off_t>(f.data.size());
  }
  bool intact(const SharedFile& f) const {
    std::string got;
    return testsupport::readFile(dir.file("incoming/" + f.name), &got) && got == f.data;
  }
  std::string view() {
    driver->type("vd\nvp\nvu\nvq\n");
    driver->waitForOutput("Upload Queue (", 1, std::chrono::seconds(10));
    return driver->output();
  }
  ~Side() {
    if (!driver) return;
    driver->type("q\ny\n");
    driver->waitExit();
  }
};

// Moves the ephemeral range to ports nothing uses yet (a port of a connection already made could
// be shared by a new dial to another address), binds loopback sockets there until none is left,
// then frees `free` of them. The range comes back afterwards.
class PortSqueeze {
 public:
  static constexpr const char* kRange = "/proc/sys/net/ipv4/ip_local_port_range";
  explicit PortSqueeze(int free) {
    if (free < 0) return;
    testsupport::readFile(kRange, &savedRange_);
    if (!testsupport::writeFile(kRange, "41000 41999\n")) savedRange_.clear();
    for (;;) {
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) break;
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        break;
      }
      fds_.push_back(fd);
    }
    for (int i = 0; i < free && !fds_.empty(); ++i) {
      close(fds_.back());
      fds_.pop_back();
    }
  }
  ~PortSqueeze() { release(); }
  // Every port goes back, and the range.
  void release() {
    for (int fd : fds_) close(fd);
    fds_.clear();
    if (!savedRange_.empty()) testsupport::writeFile(kRange, savedRange_);
    savedRange_.clear();
  }
  size_t held() const { return fds_.size(); }

 private:
  std::vector<int> fds_;
  std::string savedRange_;
};

struct Result {
  bool ran = false;
  double wait[2] = {-1, -1};  // -1: did not arrive within the watch
  bool intact = true;
};

SharedFile makeFile(const std::string& name, uint32_t seed) {
  SharedFile f{name, testsupport::testBytes(kFileSize, seed), ""};
  f.hash = testsupport::hashBytes(f.data).fileHash;
  return f;
}

Result trial(int number, const SharedFile& fromA, const SharedFile& fromB, int watchSeconds,
             const std::string& stallDir, int freePorts, int holdMs) {
  Result r;
  FakeIndexServer server;
  server.setClientId(testsupport::kLoopbackId);
  server.holdSourceAnswers(2);
  Side a, b;
  if (!a.start(server, fromA) || !b.start(server, fromB)) return r;
  bool published = testsupport::waitFor(
      [&] {
        int found = 0;
        for (const auto& p : server.published())
          found += p.hash == fromA.hash || p.hash == fromB.hash;
        return found >= 2;
      },
      std::chrono::seconds(120));
  if (!published) return r;
  server.setSources(fromA.hash, {{testsupport::kLoopbackId, a.driver->doorPort()}});
  server.setSources(fromB.hash, {{testsupport::kLoopbackId, b.driver->doorPort()}});
  PortSqueeze squeeze(freePorts);
  a.download(fromB);
  b.download(fromA);
  // The answers go out as the second client's request is read.
  bool asked = testsupport::waitFor(
      [&] {
        std::set<int> askers;
        for (const auto& p : server.received(FakeIndexServer::Transport::Tcp, 0x19))
          askers.insert(p.connection);
        return askers.size() >= 2;
      },
      std::chrono::seconds(60));
  if (!asked) return r;
  r.ran = true;
  const auto answered = Clock::now();
  const auto deadline = answered + std::chrono::seconds(watchSeconds);
  const auto giveBack =
      answered + std::chrono::milliseconds(holdMs < 0 ? 0 : std::rand() % (holdMs + 1));
  bool done[2] = {false, false};
  Side* sides[2] = {&a, &b};
  const SharedFile* wanted[2] = {&fromB, &fromA};
  while (Clock::now() < deadline && !(done[0] && done[1])) {
    if (holdMs >= 0 && Clock::now() >= giveBack) squeeze.release();
    for (int i = 0; i < 2; ++i) {
      if (done[i] || !sides[i]->arrived(*wanted[i])) continue;
      done[i] = true;
      r.wait[i] = std::chrono::duration<double>(Clock::now() - answered).count();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  for (int i = 0; i < 2; ++i) r.intact = r.intact && (!done[i] || sides[i]->intact(*wanted[i]));
  if ((!done[0] || !done[1]) && !stallDir.empty()) {
    std::string path = stallDir + "/stall-" + std::to_string(number) + ".txt";
    if (FILE* f = std::fopen(path.c_str(), "w")) {
      std::fprintf(f, "=== a ===\n%s\n=== b ===\n%s\n", a.view().c_str(), b.view().c_str());
      std::fclose(f);
    }
  }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const int trials = argc > 1 ? std::atoi(argv[1]) : 100;
  const int atOnce = argc > 2 ? std::atoi(argv[2]) : 4;
  const int watch = argc > 3 ? std::atoi(argv[3]) : 60;
  const std::string stallDir = argc > 4 ? argv[4] : "";
  const int freePorts = argc > 5 ? std::atoi(argv[5]) : -1;
  const int holdMs = argc > 6 ? std::atoi(argv[6]) : -1;
  std::srand(static_cast<unsigned>(Clock::now().time_since_epoch().count()));
  const SharedFile fromA = makeFile("from-a.bin", 51);
  const SharedFile fromB = makeFile("from-b.bin", 52);

  std::mutex out;
  std::atomic<int> next{0};
  std::vector<Result> results(static_cast<size_t>(trials));
  std::vector<std::thread> workers;
  for (int w = 0; w < atOnce; ++w) {
    workers.emplace_back([&] {
      for (int n; (n = next.fetch_add(1)) < trials;) {
        Result r;
        try {
          r = trial(n, fromA, fromB, watch, stallDir, freePorts, holdMs);
        } catch (const std::exception& e) {
          std::lock_guard<std::mutex> hold(out);
          std::printf("trial %d: %s\n", n, e.what());
        }
        results[static_cast<size_t>(n)] = r;
        std::lock_guard<std::mutex> hold(out);
        if (!r.ran) {
          std::printf("trial %d did not start\n", n);
        } else {
          std::printf("trial %d a %s b %s%s\n", n,
                      r.wait[0] < 0 ? "stall" : std::to_string(r.wait[0]).c_str(),
                      r.wait[1] < 0 ? "stall" : std::to_string(r.wait[1]).c_str(),
                      r.intact ? "" : " CORRUPT");
        }
        std::fflush(stdout);
      }
    });
  }
  for (auto& t : workers) t.join();

  int ran = 0, over30 = 0, stalled = 0, corrupt = 0;
  std::vector<double> waits;
  double maxWait[2] = {0, 0};
  for (const Result& r : results) {
    if (!r.ran) continue;
    ++ran;
    corrupt += !r.intact;
    for (int i = 0; i < 2; ++i) {
      double w = r.wait[i] < 0 ? watch : r.wait[i];
      stalled += r.wait[i] < 0;
      over30 += w > 30;
      maxWait[i] = std::max(maxWait[i], w);
      waits.push_back(w);
    }
  }
  std::sort(waits.begin(), waits.end());
  double median = waits.empty() ? 0 : waits[waits.size() / 2];
  std::printf(
      "trials %d (of %d), side waits: min %.2f median %.2f max a %.2f max b %.2f s; over 30 s "
      "%d; not arrived within %d s %d; corrupt %d\n",
      ran, trials, waits.empty() ? 0 : waits.front(), median, maxWait[0], maxWait[1], over30, watch,
      stalled, corrupt);
  return over30 == 0 && corrupt == 0 && ran == trials ? 0 : 1;
}
