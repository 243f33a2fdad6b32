#pragma once
// Real proxy servers for network tests, each started as a child process of the test on a free
// loopback port held for it, with its configuration in a temporary directory, and killed (by its
// own process id) when the object goes out of scope. A proxy that cannot be started leaves ok()
// false and says why in error(), so the test can fail with that message instead of passing
// silently.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/loopback.h"
#include "support/temp_dir.h"

class i4_protocol;

namespace testsupport {

// A protocol object whose proxy of the type listens on 127.0.0.1:port, with the credentials
// (null for none).
std::unique_ptr<i4_protocol> proxyProtocol(int type, uint16_t port, const char* user = nullptr,
                                           const char* password = nullptr);

class ProxyProcess {
 public:
  ~ProxyProcess();
  ProxyProcess(const ProxyProcess&) = delete;
  ProxyProcess& operator=(const ProxyProcess&) = delete;

  bool ok() const { return pid_ > 0 && error_.empty(); }
  const std::string& error() const { return error_; }
  uint16_t port() const { return held_.port(); }

  // SOCKS5 without authentication, or with user name and password when both are given.
  static std::unique_ptr<ProxyProcess> microsocks(const std::string& user = "",
                                                  const std::string& password = "");
  // A SOCKS server that speaks SOCKS4 (and SOCKS5) without authentication.
  static std::unique_ptr<ProxyProcess> danted();
  // An HTTP proxy that allows CONNECT to any port, with basic authorisation when a user is given.
  static std::unique_ptr<ProxyProcess> tinyproxy(const std::string& user = "",
                                                 const std::string& password = "");

 private:
  ProxyProcess() = default;
  // Starts the program with the arguments, its output going to a log in the temp dir, and waits
  // for the port.
  void start(const std::string& program, const std::vector<std::string>& args);
  std::string logTail() const;

  TempDir dir_;
  // The proxy binds beside the holder (all three set SO_REUSEADDR); no other socket takes the
  // port while the proxy starts.
  HeldPort held_;
  int pid_ = -1;
  std::string error_;
};

}  // namespace testsupport
