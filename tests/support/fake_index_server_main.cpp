// The test index server as a program of its own, so clients on one machine can be tried without a
// real index server: it gives every client the ID of 127.0.0.1, answers searches with the files the
// clients published and source requests with the clients that published them, and prints one line
// for each of these. Ctrl-C (SIGINT) or SIGTERM ends it.
//
//   fake_index_server [port]     TCP on the port (4661 unless given, 0 for any), UDP on port + 4
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <string>

#include "support/fake_index_server.h"

namespace {

constexpr unsigned long kDefaultPort = 4661;
// The UDP port, 4 above, must exist too.
constexpr unsigned long kHighestPort = 65531;
// What arrived is recorded for tests; the program lets that record go this often.
constexpr time_t kForgetSeconds = 60;

bool readPort(const char* text, uint16_t* port) {
  char* end = nullptr;
  errno = 0;
  unsigned long value = std::strtoul(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || text[0] == '-' || value > kHighestPort)
    return false;
  *port = static_cast<uint16_t>(value);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  uint16_t port = kDefaultPort;
  if (argc > 2 || (argc == 2 && !readPort(argv[1], &port))) {
    std::fprintf(stderr, "usage: %s [port]   (0 to %lu; %lu unless given)\n", argv[0], kHighestPort,
                 kDefaultPort);
    return 2;
  }
  // Blocked before the server's thread starts, so that thread inherits the mask and the signals
  // are taken here by sigtimedwait alone.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  try {
    testsupport::FakeIndexServer server(port);
    server.setClientId(testsupport::FakeIndexServer::kLoopbackIp);
    server.servePublished([](const std::string& line) {
      std::printf("%s\n", line.c_str());
      std::fflush(stdout);
    });
    std::printf(
        "Index server on 127.0.0.1, TCP port %u and UDP port %u; a client adds it with: "
        "n 127.0.0.1 %u\n",
        server.tcpPort(), server.udpPort(), server.tcpPort());
    std::fflush(stdout);
    const timespec wait{kForgetSeconds, 0};
    while (sigtimedwait(&stop, nullptr, &wait) < 0) server.clearReceived();
    std::printf("Stopped.\n");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
