#pragma once
// The client's one TCP link to its current index server: logs in with the own user record, learns
// the client ID, publishes the shared files, carries searches and source requests, and handles
// everything the server sends. Frames: 0xE3, u32 length, opcode, body; integers little-endian.
#include <atomic>
#include <cstdint>
#include <deque>
#include <string>

#include "foundation/TCPConnection.h"
#include "servers/ServerMessages.h"
#include "servers/ServerMeta.h"

class CoreOptions;
class FileList;
class Search;
class ServerLinkHost;
class ServerPoolHost;

// The Version tag the login carries on the wire; the stored own record keeps its own.
constexpr int kLoginVersion = 61;
constexpr int kStoredVersion = 1045;

class MainServer : public TCPConnection {
 public:
  // A server that takes the connection and gives no client ID within this long after the login
  // fails the attempt, as one that refused the login would, so the connect chain goes on.
  static constexpr int kLoginTimeLimitMs = 60000;
  // A frame begun that gains fewer than kFrameFloorBytes within this long ends the link, as a
  // missing client ID does: a server that stops part way through a frame, or trickles it, would
  // otherwise hold the link for good, while a slow one is kept (each kFrameFloorBytes gained start
  // the time again). Time in which the client's own download limit held the reading back does
  // not count.
  static constexpr int kFrameTimeLimitMs = 60000;
  static constexpr int kFrameFloorBytes = 512;
  // Call-back requests (0x35) make the client dial where the server says. They are taken only
  // once the link has its client ID, and acted on one per this long (the pace at which the
  // downloads start their sources): the first at once, the next when its turn comes.
  static constexpr int kCallbackPaceMs = 500;
  // Requests waiting for their turn at most; more, and one for an address and port already
  // waiting, are dropped.
  static constexpr size_t kMaxWaitingCallbacks = 4;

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
  // Rates, the time the login has waited for its client ID and a frame for its end, and the
  // call-backs whose turn has come.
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
  // Decodes the message, then acts on it; false (the link ends) when the decoder refuses it.
  template <class Message>
  bool handle(i4_file* body);
  void on(ServerListMessage& message);
  void on(SearchResultsMessage& message);
  void on(StatusMessage& message);
  void on(CallbackRequestedMessage& message);
  void on(CallbackFailedMessage& message);
  void on(ServerTextMessage& message);
  void on(Reserved3EMessage& message);
  void on(Reserved3FMessage& message);
  void on(IdChangeMessage& message);
  void on(ServerIdentMessage& message);
  void on(UserResultsMessage& message);
  // False when the list is cut short (no source is handed on).
  bool onFoundSources(i4_file* body);
  // The server's name as the interface shows it.
  std::string displayName() const;
  // Acts on waiting call-back requests while their turn has come.
  void callWaiting();

  ServerLinkHost& host_;
  // The pool's owner, where the current server's client ID, figures and results go.
  ServerPoolHost& owner_;
  CoreOptions& options_;
  ServerMeta server_;
  std::atomic<bool> loggedIn_{false};
  // Task thread: the login went out, and how long it has waited for the client ID since.
  bool loginSent_ = false;
  int loginWaitMs_ = 0;
  // Task thread: the client ID this link was given (valid once logged in), and the server name
  // last shown for it.
  uint32_t clientId_ = 0;
  std::string shownName_;
  // Task thread: frames taken so far, their count at the last tick, how long the frame under way
  // has gone since its time last started, and its bytes then.
  uint32_t framesTaken_ = 0;
  uint32_t framesAtTick_ = 0;
  int frameWaitMs_ = 0;
  int64_t frameBytesAtStart_ = 0;
  // Task thread: call-back requests waiting for their turn, and the time since the last one was
  // acted on (at most kCallbackPaceMs: a long quiet spell gives one turn, not a burst).
  struct Caller {
    uint32_t ip;
    uint16_t port;
  };
  std::deque<Caller> waitingCallers_;
  int sinceCallbackMs_ = kCallbackPaceMs;
};
