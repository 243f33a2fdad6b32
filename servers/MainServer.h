#pragma once
// The client's one TCP link to its current index server: logs in with the own user record, learns
// the client ID, publishes the shared files, carries searches and source requests, and handles
// everything the server sends. Frames: 0xE3, u32 length, opcode, body; integers little-endian.
#include <atomic>
#include <cstdint>

#include "foundation/TCPConnection.h"
#include "servers/ServerMeta.h"

class CoreOptions;
class FileList;
class Search;
class ServerLinkHost;

// Opcodes of the link.
namespace ServerOp {
constexpr uint8_t Login = 0x01;
constexpr uint8_t OutOfDate = 0x05;
constexpr uint8_t GetServerList = 0x14;
constexpr uint8_t OfferFiles = 0x15;
constexpr uint8_t Search = 0x16;
constexpr uint8_t GetSources = 0x19;
constexpr uint8_t SearchUsers = 0x1A;
constexpr uint8_t CallbackRequest = 0x1C;
constexpr uint8_t MoreResults = 0x21;
constexpr uint8_t ServerList = 0x32;
constexpr uint8_t SearchResults = 0x33;
constexpr uint8_t Status = 0x34;
constexpr uint8_t CallbackRequested = 0x35;
constexpr uint8_t CallbackFailed = 0x36;
constexpr uint8_t Message = 0x38;
// Two packets of unknown use that servers send: read and discarded, so they end no link.
constexpr uint8_t Reserved3E = 0x3E;
constexpr uint8_t Reserved3F = 0x3F;
constexpr uint8_t IdChange = 0x40;
constexpr uint8_t ServerIdent = 0x41;
constexpr uint8_t FoundSources = 0x42;
constexpr uint8_t UserResults = 0x43;
}  // namespace ServerOp

// The Version tag the login carries on the wire; the stored own record keeps its own.
constexpr int kLoginVersion = 61;
constexpr int kStoredVersion = 1045;
// Server texts (0x38, 0x3E) keep at most this many characters.
constexpr int kMaxServerText = 200;

class MainServer : public TCPConnection {
 public:
  // A server that takes the connection and gives no client ID within this long after the login
  // fails the attempt, as one that refused the login would, so the connect chain goes on.
  static constexpr int kLoginTimeLimitMs = 60000;

  // The link of its host (the server pool) to the record's address; server is a copy of the
  // record. The identity it logs in with and the client ID it is given are its host's option
  // store's.
  MainServer(ServerLinkHost& host, const ServerMeta* record);
  // Reports the end to its host (lost link; before a client ID also a failed attempt).
  ~MainServer() override;

  const char* describe(i4_string& text) override;
  bool onPacket(uint8_t opcode, i4_file* body) override;
  // The login; none on a link whose attempt was given up while it connected.
  void onConnected() override;
  // Rates, and the time the login has waited for its client ID.
  void tick(int elapsedMs) override;

  void sendOfferFiles(FileList* list);
  void sendSearch(Search* search);
  void sendSearchAlt(Search* search);
  void sendGetSources(const uint8_t* hash);
  void sendCallbackRequest(uint32_t clientId);
  void sendMoreResults();

  bool isLoggedIn() const { return loggedIn_.load(); }
  ServerMeta& server() { return server_; }
  uint32_t serverIp() const { return server_.ip; }
  int serverPort() const { return server_.port; }

 private:
  void sendOpcode(uint8_t opcode);
  void sendSearchAs(uint8_t opcode, Search* search);
  void onIdChange(i4_file* body);
  bool onServerIdent(i4_file* body);
  void onCallbackRequested(i4_file* body);
  // False when the list is cut short (no source is handed on).
  bool onFoundSources(i4_file* body);

  ServerLinkHost& host_;
  CoreOptions& options_;
  ServerMeta server_;
  std::atomic<bool> loggedIn_{false};
  // Task thread: the login went out, and how long it has waited for the client ID since.
  bool loginSent_ = false;
  int loginWaitMs_ = 0;
};

// Reads a u16-length text keeping at most max characters (the rest is skipped).
i4_string readServerText(i4_file* body, int max);
