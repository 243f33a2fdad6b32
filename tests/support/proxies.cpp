/*
 * Starts real SOCKS and HTTP proxy servers as child processes for network tests. Each factory
 * writes the program's configuration into the object's temp directory and passes the held port.
 * start() forks, execs the program found in a fixed set of system directories, and waits up to ten
 * seconds for it to listen. Any failure is stored as an error string instead of throwing. The
 * destructor stops the child, first politely and then by force.
 */
#include "support/proxies.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/loopback.h"
#include "v4oru/network/protocol.h"
#include "v4oru/network/proxy.h"

namespace testsupport {

namespace {

bool findProgram(const std::string& name, std::string* path) {
  // Only these directories are searched, in this order, and the first executable match wins; PATH
  // is not consulted.
  for (const char* dir :
       {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/", "/usr/local/sbin/", "/usr/local/bin/"}) {
    std::string p = std::string(dir) + name;
    if (access(p.c_str(), X_OK) == 0) {
      *path = p;
      return true;
    }
  }
  return false;
}

}  // namespace

std::unique_ptr<i4_protocol> proxyProtocol(int type, uint16_t port, const char* user,
                                           const char* password) {
  std::unique_ptr<i4_proxy_settings> s(i4_new_proxy_settings());
  s->type = type;
  s->set_host("127.0.0.1");
  s->port = port;
  s->set_user_name(user);
  s->set_password(password);
  return std::unique_ptr<i4_protocol>(i4_create_tcpip_protocol(s.get()));
}

ProxyProcess::~ProxyProcess() {
  // pid_ is -1 when nothing was started or the child already exited at start, so there is nothing
  // to stop.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  // Gives the proxy up to 100 × 20 ms = 2 s to exit on SIGTERM before forcing SIGKILL.
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid_, SIGKILL);
  // A blocking wait reaps the killed child so no zombie remains.
  waitpid(pid_, nullptr, 0);
}

std::string ProxyProcess::logTail() const {
  std::string log;
  readFile(dir_.file("proxy.log"), &log);
  // Keeps only the last 600 characters, enough to end an error message without flooding it.
  if (log.size() > 600) log = log.substr(log.size() - 600);
  return log;
}

void ProxyProcess::start(const std::string& program, const std::vector<std::string>& args) {
  std::string path;
  if (!findProgram(program, &path)) {
    error_ = program + " is not installed (apt-get install microsocks dante-server tinyproxy)";
    return;
  }
  // argv points into argv_store's strings, so the store must stay alive until execv; execv needs
  // non-const pointers, hence data().
  std::vector<std::string> argv_store{path};
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string log = dir_.file("proxy.log");

  // The parent's pid is taken before fork so the child can tell whether its parent has already
  // gone.
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    // Goes with the test process even when that is killed, so no proxy stays on its port.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the test process died before prctl took effect, the child was reparented and would never
    // get the signal, so it quits.
    if (getppid() != parent) _exit(127);
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      // Both stdout and stderr go to proxy.log, which logTail() reads for error messages.
      dup2(fd, 1);
      dup2(fd, 2);
    }
    int null_fd = open("/dev/null", O_RDONLY);
    if (null_fd >= 0) dup2(null_fd, 0);
    // Its own process group, so that a terminal's signals meant for the test do not reach it.
    setpgid(0, 0);
    execv(argv[0], argv.data());
    // _exit skips the test process's exit handlers and destructors, which the forked copy must not
    // run.
    _exit(127);
  }
  if (pid < 0) {
    error_ = "fork failed for " + program;
    return;
  }
  pid_ = pid;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // A child that exits during start-up is reaped here and reported with its log, instead of
    // being waited on until the deadline.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      error_ = program + " exited at start: " + logTail();
      return;
    }
    // Each pass waits up to 100 ms for the port, so the early-exit check above runs about ten
    // times a second.
    if (waitForPort(port(), std::chrono::milliseconds(100))) return;
  }
  error_ = program + " did not listen on port " + std::to_string(port()) + ": " + logTail();
}

std::unique_ptr<ProxyProcess> ProxyProcess::microsocks(const std::string& user,
                                                       const std::string& password) {
  std::unique_ptr<ProxyProcess> p(new ProxyProcess);
  std::vector<std::string> args{"-i", "127.0.0.1", "-p", std::to_string(p->port())};
  // Credentials are passed only when a user name is given; the password alone is ignored.
  if (!user.empty()) args.insert(args.end(), {"-u", user, "-P", password});
  p->start("microsocks", args);
  return p;
}

std::unique_ptr<ProxyProcess> ProxyProcess::danted() {
  std::unique_ptr<ProxyProcess> p(new ProxyProcess);
  // Runs in the foreground (no -D); as root it must be told to keep root for both roles, or it
  // tries to switch to a user that may not exist here.
  std::string conf =
      "logoutput: stderr\n"
      "internal: 127.0.0.1 port = " +
      std::to_string(p->port()) +
      "\n"
      "external: 127.0.0.1\n"
      "socksmethod: none\n"
      "clientmethod: none\n" +
      std::string(geteuid() == 0 ? "user.privileged: root\nuser.unprivileged: root\n" : "") +
      "client pass { from: 127.0.0.1/32 to: 0.0.0.0/0 }\n"
      "socks pass { from: 127.0.0.1/32 to: 0.0.0.0/0 }\n";
  // The configuration must exist before start() forks, since danted reads it at launch.
  if (!writeFile(p->dir_.file("danted.conf"), conf)) {
    p->error_ = "cannot write danted.conf";
    return p;
  }
  p->start("danted", {"-f", p->dir_.file("danted.conf"), "-p", p->dir_.file("danted.pid")});
  return p;
}

std::unique_ptr<ProxyProcess> ProxyProcess::tinyproxy(const std::string& user,
                                                      const std::string& password) {
  std::unique_ptr<ProxyProcess> p(new ProxyProcess);
  // Without any ConnectPort line every port may be tunnelled; -d keeps it in the foreground.
  std::string conf = "Port " + std::to_string(p->port()) +
                     "\n"
                     "Listen 127.0.0.1\n"
                     "Timeout 30\n"
                     "MaxClients 20\n"
                     "Allow 127.0.0.1\n"
                     "LogLevel Info\n";
  // Basic authorisation is added only for a non-empty user name.
  if (!user.empty()) conf += "BasicAuth " + user + " " + password + "\n";
  if (!writeFile(p->dir_.file("tinyproxy.conf"), conf)) {
    p->error_ = "cannot write tinyproxy.conf";
    return p;
  }
  p->start("tinyproxy", {"-d", "-c", p->dir_.file("tinyproxy.conf")});
  return p;
}

}  // namespace testsupport
