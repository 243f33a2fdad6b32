#pragma once
// A test index server on 127.0.0.1: TCP on a port P (an ephemeral one unless given) and UDP on P +
// 4 (replies are sent from P + 4). It speaks raw bytes built from the formats
// (support/fake_wire.h), answers the client's requests with canned data, injects any packet on
// demand (hostile ones included), and records everything it receives so a test can check the exact
// bytes the client sent.
//
// One thread of its own does all reading and the automatic replies; every public operation may be
// called from any thread. The destructor closes every socket and joins that thread.
//
// Automatic replies:
//   TCP 0x01 login      -> 0x38 for each login message, 0x40 client ID, then 0x41 when an
//                          identification is set and 0x34 when status figures are set
//                          (see LoginReply for the other behaviours)
//   TCP 0x14            -> 0x32 with the server list
//   TCP 0x15            -> nothing; the files are recorded (published())
//   TCP 0x16            -> 0x33 with the search results and their "more" flag
//   TCP 0x21            -> 0x33 with the further results, more 0
//   TCP 0x1A            -> 0x43 with the user results
//   TCP 0x19            -> 0x42 with the sources set for that hash (nothing for an unknown one);
//                          held while fewer clients asked than holdSourceAnswers names
//   TCP 0x1C            -> 0x36 with the client ID asked for, when call-backs fail
//   UDP 150 ping        -> 151 echoing the challenge with the status figures, after the ping
//                          delay; nothing while pings are not answered
//   UDP 152, 157 search -> one 153 per search result (152 only)
//   UDP 154             -> 155 with the sources set for that hash
//   UDP 156             -> 158 with the client ID asked for, when call-backs fail
#include <netinet/in.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/fake_wire.h"

namespace testsupport {

struct FakePacket {
  enum class Transport { Tcp, Udp };
  Transport transport = Transport::Tcp;
  uint8_t protocol = 0xE3;
  uint8_t opcode = 0;
  std::string body;  // the bytes after the opcode
  // TCP: the connection's number, counted from 1 in the order of acceptance; UDP: 0.
  int connection = 0;
  // UDP: the sender's port (the client's annex); TCP: 0.
  uint16_t fromPort = 0;
};

class FakeIndexServer {
 public:
  using Transport = FakePacket::Transport;
  using Millis = std::chrono::milliseconds;

  enum class LoginReply {
    Answer,  // the replies listed above
    Silent,  // record the login and send nothing (the test injects what it wants)
    Close,   // close the connection at once (a login that fails before 0x40)
  };

  // 127.0.0.1 in the wire's memory order, the address a loopback client sees.
  static constexpr uint32_t kLoopbackIp = 0x0100007F;

  // Port 0 takes any P whose P + 4 is free too; another port is taken as it is, or the
  // constructor throws std::runtime_error when P or P + 4 is in use.
  explicit FakeIndexServer(uint16_t port = 0);
  ~FakeIndexServer();
  FakeIndexServer(const FakeIndexServer&) = delete;
  FakeIndexServer& operator=(const FakeIndexServer&) = delete;

  uint16_t tcpPort() const { return tcpPort_; }
  uint16_t udpPort() const { return static_cast<uint16_t>(tcpPort_ + 4); }

  // ---- Behaviour; each takes effect for the next request handled.
  void setClientId(uint32_t id);
  void setLoginReply(LoginReply reply);
  void setLoginMessages(std::vector<std::string> texts);
  // Tags of the 0x41 identification sent after 0x40 (IP 127.0.0.1, port P); nullopt sends none.
  void setIdentification(std::optional<WireTags> tags);
  // Users and files: in 151, and in a 0x34 after login once set.
  void setStatus(uint32_t users, uint32_t files);
  void setServerList(std::vector<WireServerAddress> servers);
  void setSearchResults(std::vector<WireFile> files, bool more = false);
  void setMoreResults(std::vector<WireFile> files);
  void setUserResults(std::vector<WireUser> users);
  void setSources(const std::string& hash, std::vector<WireSource> sources);
  // The TCP 0x19 answers are held until that many connections asked, then all go out at once:
  // clients that asked one after the other get their sources at the same moment. Once.
  void holdSourceAnswers(int askers);
  void setCallbackFails(bool fails);
  // Time between a 150 arriving and its 151 going out.
  void setPingDelay(Millis delay);
  void setAnswerPings(bool answer);

  // Serves what the clients publish, so clients on one machine find and download each other's
  // files through it: from now on a search (TCP 0x16) answers with every file published, each
  // hash once, and a source request (TCP 0x19) with every client that published the hash: the
  // client ID the server gives (setClientId; kLoopbackIp for clients on this machine) and the port
  // the client logged in with. The log gets one line for each login, list of files, search,
  // source request and closed connection, on the fake's thread with its lock held: it must not
  // call the fake.
  void servePublished(std::function<void(const std::string&)> log);

  // Closes the TCP listener, so connects to P are refused from now on; UDP still answers.
  void refuseConnections();

  // ---- Injection into the newest open TCP connection; false when none is open.
  bool inject(uint8_t opcode, const std::string& body, uint8_t protocol = 0xE3);
  bool injectRaw(const std::string& bytes);
  // Closes the newest open connection (the client sees the server hang up).
  bool closeConnection();
  // A datagram from P + 4 to the client's annex (the sender of the last datagram received);
  // false when no datagram came yet.
  bool injectDatagram(uint8_t opcode, const std::string& body, uint8_t protocol = 0xE3);
  bool injectDatagramRaw(const std::string& bytes);

  // ---- What arrived.
  std::vector<FakePacket> received() const;
  std::vector<FakePacket> received(Transport transport, uint8_t opcode) const;
  // Opcodes of every TCP packet in order of arrival.
  std::vector<uint8_t> tcpOpcodes() const;
  // Waits until `count` packets of that transport and opcode arrived; the first of them.
  std::optional<FakePacket> waitForPacket(Transport transport, uint8_t opcode, size_t count = 1,
                                          Millis timeout = Millis(5000)) const;
  // Files of every 0x15 in order of arrival (a body that is not a file list adds none).
  std::vector<WireFile> published() const;
  void clearReceived();

  // Connections accepted so far, and whether one is open now.
  int connections() const;
  bool connected() const;
  bool waitForConnections(int count, Millis timeout = Millis(5000)) const;
  bool waitForDisconnect(Millis timeout = Millis(5000)) const;

 private:
  struct Connection {
    int fd = -1;
    int number = 0;
    std::string input;
    uint16_t loginPort = 0;  // the port its login named, 0 before
  };
  struct Delayed {
    std::chrono::steady_clock::time_point due;
    std::string datagram;
    sockaddr_in to{};
  };

  void run();
  void acceptOne();
  // Reads what is there; false when the connection ended.
  bool readFrom(Connection& c);
  // Takes whole frames off the input; false when the connection must end.
  bool takeFrames(Connection& c);
  // False when the connection must end.
  bool onTcpPacket(Connection& c, const FakePacket& p);
  // What servePublished adds to the handling of a packet, before the answer goes out.
  void servePacketLocked(Connection& c, const FakePacket& p);
  void logLocked(const Connection& c, const std::string& text);
  void readDatagrams();
  void onDatagram(const FakePacket& p, const sockaddr_in& from);
  void sendFrameLocked(int fd, uint8_t opcode, const std::string& body);
  void answerSourcesLocked(int fd, const std::string& hash);
  void sendDatagramLocked(const std::string& bytes, const sockaddr_in& to);
  void flushDelayedLocked();
  Connection* newestLocked();
  void recordLocked(FakePacket p);
  void wake();
  template <typename T, typename V>
  void set(T& field, V&& value) {
    std::lock_guard<std::mutex> lock(mutex_);
    field = std::forward<V>(value);
  }

  uint16_t tcpPort_ = 0;
  int listenFd_ = -1;
  int holdFd_ = -1;  // the port, bound without a listener, once connections are refused
  int udpFd_ = -1;
  int wakePipe_[2] = {-1, -1};

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  bool refusing_ = false;
  std::vector<std::unique_ptr<Connection>> open_;
  int accepted_ = 0;
  std::vector<FakePacket> received_;
  std::vector<WireFile> published_;
  std::optional<sockaddr_in> client_;
  std::vector<Delayed> delayed_;

  uint32_t clientId_ = 0x0A000001;
  LoginReply loginReply_ = LoginReply::Answer;
  std::vector<std::string> loginMessages_;
  std::optional<WireTags> identification_;
  std::optional<std::pair<uint32_t, uint32_t>> status_;
  std::vector<WireServerAddress> serverList_;
  std::vector<WireFile> results_;
  bool more_ = false;
  std::vector<WireFile> moreResults_;
  std::vector<WireUser> userResults_;
  std::map<std::string, std::vector<WireSource>> sources_;
  int holdAskers_ = 0;
  // Held 0x19 requests: the asking connection's number and the hash.
  std::vector<std::pair<int, std::string>> heldAsks_;
  bool callbackFails_ = false;
  Millis pingDelay_{0};
  bool answerPings_ = true;
  bool serving_ = false;
  std::function<void(const std::string&)> log_;

  std::thread thread_;
};

}  // namespace testsupport
