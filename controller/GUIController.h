#pragma once
// One remote-controller connection: it logs in with its first packet (op 100, name and password),
// then sends the requests of a console user (command lines, searches, downloads, server choices,
// status lists) and receives the client's events as packets. Its traffic is never throttled nor
// counted in the rates. QuorvexController adds the server requests.
#include <atomic>
#include <cstdint>
#include <string>

#include "controller/ControllerLink.h"
#include "controller/UIStatusThread.h"
#include "foundation/RefHandle.h"
#include "foundation/TCPConnection.h"

class Download;
class QuorvexTCPUI;
struct CommandRequest;
struct CountRequest;
struct DownloadPriorityRequest;
struct DownloadRecordRequest;
struct HashRequest;
struct ServerAddressRequest;
struct ServerPriorityRequest;
class Search;
class TransferAccess;
class Upload;

class GUIController : public TCPConnection {
 public:
  static constexpr int kStatusIntervalMs = 3000;
  // Before its login a connection may send one small frame only, and must send it soon.
  static constexpr uint32_t kMaxLoginFrame = 4096;
  static constexpr int kLoginTimeoutMs = 10000;
  // Answers and events queued for the controller: above this its requests are not read, and a
  // controller that stays above it (TCPConnection::kSendQueueStallMs) is dropped.
  static constexpr int64_t kMaxQueuedBytes = 1024 * 1024;

  // An accepted socket, reporting to the user interface. Counts as a pending login until it has
  // logged in or ends.
  GUIController(i4_socket* socket, QuorvexTCPUI* ui);
  // Detaches from the user interface first, so no event reaches a controller being destroyed,
  // then stops the status thread.
  ~GUIController() override;

  // Counts the time a connection waits without a login.
  void tick(int elapsedMs) override;
  // Unlimited budgets for its own work, the shared ones and the rates untouched.
  bool doTask() override;
  // A login held back by its delay is not read, so its bytes must not end the idle wait either.
  int wantedEvents() const override;
  // Every request of every kind of controller, the login too, holds the fixed fields its opcode
  // starts with before a handler reads it.
  bool packetFits(uint8_t opcode, i4_file* body) override;
  bool onFirstPacket(uint8_t opcode, i4_file* body) override;
  bool onPacket(uint8_t opcode, i4_file* body) override;

  // Senders (any thread): each queues one packet.
  void sendText(const char* text);
  void sendSharedDirs();
  void sendSharedFiles();
  void sendAvailability(Download* download);
  void sendStats();
  void sendServerConnected(const char* name);
  void sendDownloadAdded(Download* download);
  void sendUploadAdded(Upload* upload);
  // Op 198 while the upload list is asked for, op 197 while the download list is.
  void sendStatusLists();
  void sendInfo();
  // Op 188 for every listed download, then op 190 for every listed upload with a connection and
  // a name.
  void sendInitialLists();

  bool isLoggedIn() const { return loggedIn_.load(); }
  bool isDownloadStatusOn() const { return downloadStatus_.load() != 0; }
  bool isUploadStatusOn() const { return uploadStatus_.load() != 0; }
  UIStatusThread& statusThread() { return statusThread_; }
  QuorvexTCPUI* getUI() const { return ui_; }

 protected:
  // The stop request (op 101, or a command line "q"): the status thread ends and the client
  // shuts down.
  void stopClient();
  // Marks the connection as no longer waiting for its login.
  void leavePending();

  // Request handlers, each given its decoded request.
  void onCommand(CommandRequest& request);
  void onSearch(uint8_t opcode, i4_file* body);
  void onDownloadResult(HashRequest& request);
  // Pause, resume or cancel, by the request's opcode.
  void onDownloadAction(HashRequest& request);
  void onDownloadPriority(DownloadPriorityRequest& request);
  void onNothing216(CountRequest& request);
  // The status switches (217 to 220).
  void switchStatus(uint8_t opcode);
  void onDownloadRecord(DownloadRecordRequest& request);
  void onAvailability(HashRequest& request);

  QuorvexTCPUI* ui_;
  // The interface's view of the transfers.
  TransferAccess& access_;
  // How the interface knows this connection.
  ControllerLink link_{*this};
  UIStatusThread statusThread_;
  std::atomic<uint8_t> uploadStatus_{0};
  std::atomic<uint8_t> downloadStatus_{0};
  // One search for the connection's life; every search request reads into it.
  Ref<Search> search_;
  std::atomic<bool> loggedIn_{false};
  bool pending_ = true;
  int waitedMs_ = 0;
};

// The connection the door makes: GUIController with the server requests (200, 201, 213, 221 to
// 223).
class QuorvexController : public GUIController {
 public:
  using GUIController::GUIController;
  bool onPacket(uint8_t opcode, i4_file* body) override;

 private:
  void onConnectServer(ServerAddressRequest& request);
  void sendServerList();
  // Remove or add, by the request's opcode.
  void onServerEntry(ServerAddressRequest& request);
  void onServerPriority(ServerPriorityRequest& request);
};
