// The HTTP download against small loopback web servers that answer with fixed bytes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "support/loopback.h"
#include "support/proxies.h"
#include "support/temp_dir.h"
#include "v4oru/network/http.h"
#include "v4oru/network/protocol.h"
#include "v4oru/network/proxy.h"

namespace {

using namespace std::chrono_literals;
using testsupport::LoopbackServer;
using testsupport::recvHeaderFd;
using testsupport::sendAllFd;
using testsupport::TempDir;

// Answers every request with the reply after a pause, then closes (with a reset when asked);
// records the request header.
class FakeWebServer {
 public:
  // The state lives in a shared_ptr copied into the handler, and request() reads it under the same
  // mutex the handler writes under.
  explicit FakeWebServer(std::string reply, int pause_ms = 0, bool reset = false)
      : state_(std::make_shared<State>()),
        server_([state = state_, reply, pause_ms, reset](int fd) {
          std::string request;
          // The whole request header is read before the pause and the reply, so the recorded
          // request is complete.
          recvHeaderFd(fd, &request);
          {
            std::lock_guard<std::mutex> lock(state->mutex);
            state->request = request;
          }
          // A pause longer than the client's time limit makes an otherwise whole reply arrive too
          // late.
          if (pause_ms) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
          sendAllFd(fd, reply);
          if (reset) {
            // Closing with a zero linger resets the connection; /dev/null takes over the number,
            // which the server still shuts down and closes later.
            linger abort{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
            int null_fd = open("/dev/null", O_RDONLY);
            dup2(null_fd, fd);
            close(null_fd);
          }
        }) {}
  uint16_t port() const { return server_.port(); }
  std::string request() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->request;
  }
  // The default path is the one the success test expects in the request line.
  std::string url(const std::string& path = "/list/server.met") const {
    return "http://127.0.0.1:" + std::to_string(port()) + path;
  }

 private:
  struct State {
    std::mutex mutex;
    std::string request;
  };
  std::shared_ptr<State> state_;
  LoopbackServer server_;
};

// Returns true only if the directory holds exactly one entry with that name, so no temporary file
// was left beside it.
bool onlyFile(const TempDir& dir, const std::string& name) {
  int n = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) {
    ++n;
    if (e.path().filename() != name) return false;
  }
  return n == 1;
}

bool empty(const TempDir& dir) {
  return std::filesystem::directory_iterator(dir.path()) == std::filesystem::directory_iterator();
}

TEST(HttpGetTest, SavesTheBodyOfA200Reply) {
  const std::string body(100000, 'q');
  FakeWebServer server(
      "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n"
      "Content-Length: 100000\r\n\r\n" +
      body);
  TempDir dir;
  i4_HttpConnection http;
  ASSERT_EQ(http.get_file(server.url().c_str(), dir.file("server.met").c_str()), 0);
  std::string saved;
  ASSERT_TRUE(testsupport::readFile(dir.file("server.met"), &saved));
  EXPECT_EQ(saved, body);
  EXPECT_TRUE(onlyFile(dir, "server.met"));
  // rfind from position 0 matches only at the start, so the request must begin with this line.
  EXPECT_EQ(server.request().rfind("GET /list/server.met HTTP/1.0\r\n", 0), 0u) << server.request();
  EXPECT_NE(server.request().find("Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n"),
            std::string::npos);
}

// A symlink named server.met.download points at a file in another directory. The download must
// leave that file's bytes as they are and still write its body to server.met.
TEST(HttpGetTest, ALinkPlantedAtTheOldTemporaryNameIsNeverWrittenThrough) {
  FakeWebServer server("HTTP/1.0 200 OK\r\nContent-Length: 4\r\n\r\nlist");
  TempDir dir;
  TempDir elsewhere;
  ASSERT_TRUE(testsupport::writeFile(elsewhere.file("victim"), "precious"));
  ASSERT_EQ(::symlink(elsewhere.file("victim").c_str(), dir.file("server.met.download").c_str()),
            0);
  ASSERT_EQ(i4_HttpConnection().get_file(server.url().c_str(), dir.file("server.met").c_str()), 0);
  std::string bytes;
  ASSERT_TRUE(testsupport::readFile(elsewhere.file("victim"), &bytes));
  EXPECT_EQ(bytes, "precious");
  ASSERT_TRUE(testsupport::readFile(dir.file("server.met"), &bytes));
  EXPECT_EQ(bytes, "list");
}

// This reply has LF-only line ends, a 1.1 status line and no Content-Length. Everything after the
// blank line until the server closes is the body.
TEST(HttpGetTest, WithoutALengthTheBodyEndsWhenTheServerCloses) {
  FakeWebServer server("HTTP/1.1 200 OK\nServer: x\n\nline one\nline two\n");
  TempDir dir;
  // A path written for another platform lands in its native form.
  std::string backslashed = dir.path() + "\\list.met";
  ASSERT_EQ(i4_HttpConnection().get_file(server.url().c_str(), backslashed.c_str()), 0);
  std::string saved;
  ASSERT_TRUE(testsupport::readFile(dir.file("list.met"), &saved));
  EXPECT_EQ(saved, "line one\nline two\n");
}

TEST(HttpGetTest, FailuresLeaveNoFile) {
  struct Case {
    const char* name;
    std::string reply;
    int pause_ms;
    bool reset = false;
  };
  // With set_limits(500, 65536) below, each reply must fail. The 1500 ms pause runs past the 500
  // limit, 70000 bytes exceed 65536, and a 100-byte length gets only 16 bytes. 4294967496 is 2^32
  // + 200, so a status parsed into 32 bits with wrap-around would read as 200. The reset case
  // sends no length, so only the reset tells an aborted body from one ended by a normal close.
  const Case cases[] = {
      {"not found", "HTTP/1.0 404 Not Found\r\nContent-Length: 3\r\n\r\nno!", 0},
      {"short body", "HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\nonly fifty bytes", 0},
      {"announced too large", "HTTP/1.0 200 OK\r\nContent-Length: 99999999\r\n\r\nxx", 0},
      {"too large without a length", "HTTP/1.0 200 OK\r\n\r\n" + std::string(70000, 'z'), 0},
      {"no header end", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n", 0},
      {"not http", "SSH-2.0-OpenSSH\r\n\r\n", 0},
      {"status only on a later line", "HTTP/1.0\r\nX: 200 yes\r\nContent-Length: 2\r\n\r\nok", 0},
      {"status that wraps to 200", "HTTP/1.0 4294967496 OK\r\nContent-Length: 2\r\n\r\nok", 0},
      {"reset before the end", "HTTP/1.0 200 OK\r\n\r\n" + std::string(1000, 'r'), 0, true},
      // A whole reply, but past the time limit: a client that waited for it would save it.
      {"too slow", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", 1500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWebServer server(c.reply, c.pause_ms, c.reset);
    TempDir dir;
    i4_HttpConnection http;
    http.set_limits(500, 65536);
    // get_file returns 1 on failure, and the empty directory shows that no partial or temporary
    // file survives.
    EXPECT_EQ(http.get_file(server.url().c_str(), dir.file("out.met").c_str()), 1);
    EXPECT_TRUE(empty(dir));
  }
}

TEST(HttpGetTest, BadUrlsAndMissingServersFail) {
  TempDir dir;
  // HeldPort supplies the port for the last URL, at which nothing is expected to accept a
  // connection.
  testsupport::HeldPort closed;
  const std::string nobody = "http://127.0.0.1:" + std::to_string(closed.port()) + "/x";
  // Rejected in turn are: another scheme, no host, an empty host, port 0, a port above 65535, junk
  // after the port, a space in the host or the path, text before the scheme, and a port with
  // nothing listening.
  for (const char* url : {"ftp://127.0.0.1/x", "http://", "http://:80/x", "http://host:0/",
                          "http://host:99999/", "http://host:80x/", "http://ho st/",
                          "http://host/a b", "glist http://host/x", nobody.c_str()}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(i4_HttpConnection().get_file(url, dir.file("out.met").c_str()), 1);
  }
  EXPECT_TRUE(empty(dir));
}

TEST(HttpGetTest, GoesThroughTheConfiguredProxy) {
  // A real proxy process that demands a user name and password. get_file must go through it when
  // the connection is given the proxy protocol.
  auto proxy = testsupport::ProxyProcess::tinyproxy("alice", "s3cret");
  ASSERT_TRUE(proxy->ok()) << proxy->error();
  FakeWebServer server("HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello");
  auto protocol = testsupport::proxyProtocol(I4_PROXY_HTTP, proxy->port(), "alice", "s3cret");
  TempDir dir;
  i4_HttpConnection http(protocol.get());
  ASSERT_EQ(http.get_file(server.url().c_str(), dir.file("s.met").c_str()), 0);
  std::string saved;
  ASSERT_TRUE(testsupport::readFile(dir.file("s.met"), &saved));
  EXPECT_EQ(saved, "hello");
}

}  // namespace
