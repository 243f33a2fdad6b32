#pragma once
// The user interface of a remotely controlled client: the output interface and the event sinks of
// the core, the transfers and the server side, which send each event to the attached controller as
// a packet and, by event, also or instead pass it to the console's interface (the fallback). It
// opens the controller door and remembers the search results it sent, so that the controller can
// download one by its hash.
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>

#include "controller/ControllerLink.h"
#include "controller/LoginGuard.h"
#include "core/CoreUI.h"
#include "core/FileList.h"
#include "foundation/TaskThread.h"
#include "foundation/UIGateway.h"
#include "servers/ServerUI.h"
#include "transfers/TransferUI.h"
#include "v4oru/threads/threads.h"

class ControllerOptions;
class MessageQ;
class ServerPool;
class TCPPacket;
class TransferAccess;

class TcpipUI : public UIGateway, public CoreUI, public TransferUI {
 public:
  // Formatting buffers, terminator included; longer texts are cut.
  static constexpr int kTextBuffer = 1024;
  static constexpr int kFlushBuffer = 256;

  // Copies the console interface's log path and verbose flag; no controller is attached. The
  // transfers' access and the settings outlive the interface.
  TcpipUI(UIGateway* console, CoreUI* core, TransferUI* transfers, TransferAccess& access,
          ControllerOptions& options);
  // Deletes the remembered results.
  ~TcpipUI() override;

  void setVerbose(bool flag) override;
  void vmessage(const char* format, va_list args) override;
  void vprint(const char* format, va_list args) override;
  void vdebug(const char* format, va_list args) override;
  void vprintFlush(const char* format, va_list args) override;

  void downloadAdded(Download* download) override;
  void downloadRemoved(Download* download) override;
  void uploadRemoved(UploadSlot* slot) override;
  void hashingStatus(const char* text) override;
  void friendsChanged() override;
  void chatMessage(MessageSession* session, const char* text) override;
  void chatSessionChanged(MessageSession* session) override;
  LLsafe* getUploads() override;
  LLsafe* getDownloads() override;

  // False when another controller is attached.
  bool attach(ControllerLink* controller);
  // Only the attached controller is detached; nothing happens for another.
  void detach(ControllerLink* controller);
  bool hasController();
  // The attached controller, or null. Task thread: only there is it detached and destroyed.
  ControllerLink* attachedController();
  // Queues the packet to the attached controller; false (the packet dropped) when none is.
  // Attaching, detaching and every send hold one lock, so a controller that is being destroyed on
  // the task thread never receives a packet from another thread.
  bool sendToController(std::unique_ptr<TCPPacket> packet);

  // Unauthenticated connections waiting for their login, kept in arrival order. A new one makes
  // room when its address already holds its share (the address's oldest goes) or when the cap is
  // full (one from the /24 network that holds the most goes, the newcomer counted: silent ones and
  // those of addresses that have failed first, then the oldest), so idle connections cannot keep
  // the controller out and a host with many addresses cannot push out a login that waits for its
  // check. A login from the address of the last successful one is never pushed out by another
  // address's. The one that makes room is disconnected at once. The cap is above the few logins a
  // guesser keeps in flight, since the door checks only a few a second.
  static constexpr int kMaxPendingLogins = 16;
  // Of which from one address.
  static constexpr int kMaxPendingLoginsPerAddress = 2;
  void addPendingLogin(ControllerLink* controller);
  // Nothing for a controller that no longer waits.
  void removePendingLogin(ControllerLink* controller);
  int pendingLogins() const;
  // While the door is short of checks, the waiting logins are read one at a time, oldest first:
  // the door's tick chooses the next one that has sent something and whose address may try, and
  // a login that had its turn goes to the back, so none can hold the others up (task thread).
  void chooseNextLogin();
  bool mayReadLogin(const ControllerLink* controller);
  void loginTurnTaken(ControllerLink* controller);
  // A login with the right name and password came from the address: its failures are forgotten,
  // and it is remembered as the owner's, in pref.met at once when it is a new one (task thread).
  void loginSucceeded(uint32_t ip);
  // Failed logins per address (task thread).
  LoginGuard& loginGuard() { return loginGuard_; }
  // What the controller reads from and does to the transfers.
  TransferAccess& transferAccess() { return access_; }
  // The login a controller must present and the door's port.
  ControllerOptions& controllerOptions() { return options_; }

 protected:
  UIGateway* console_;
  CoreUI* core_;
  TransferUI* transfers_;
  TransferAccess& access_;
  ControllerOptions& options_;
  // The results sent to the controller (the last list plus the single ones after it); owned.
  FileList sentResults_;

 private:
  i4_mutex controllerLock_;
  ControllerLink* controller_ = nullptr;
  LoginGuard loginGuard_;
  mutable i4_mutex pendingLock_;
  std::deque<ControllerLink*> pending_;
  // The waiting login whose turn it is; null while the door has checks to spare or none is ready.
  ControllerLink* nextLogin_ = nullptr;
};

class QuorvexTCPUI : public TcpipUI, public ServerUI {
 public:
  // Its door is opened apart (QuorvexControllerDoor::open), since the door makes connections
  // that see this interface. The controllers' commands, searches and downloads are posted on the
  // queue, which the task thread serves.
  QuorvexTCPUI(UIGateway* console, CoreUI* core, TransferUI* transfers, ServerUI* servers,
               TransferAccess& access, MessageQ& queue, ControllerOptions& options);

  void serverMessage(const char* text) override;
  void serverConnected(const char* name) override;
  void serverDisconnected() override;
  void serverStatus(int files, int users) override;
  void searchingServer(const char* name) override;
  void searchResult(FileMeta* record) override;
  void searchResults(FileList* list, bool more) override;

  // A copy of the first remembered result with that file hash, or null.
  std::unique_ptr<FileMeta> copySearchResult(const uint8_t* hash);

  // The server pool that the server requests use: the running server side's, set by whoever
  // makes this interface; null until then.
  ServerPool* serverPool() { return serverPool_; }
  void setServerPool(ServerPool* pool) { serverPool_ = pool; }
  // The connections the running task thread serves (0 until its thread is set), for the
  // controller's statistics.
  int connectionCount() const {
    return taskThread_ != nullptr ? taskThread_->connectionCount() : 0;
  }
  void setTaskThread(const TaskThread* thread) { taskThread_ = thread; }
  MessageQ& queue() { return queue_; }

  // What a controller's stop request does to the client (whoever makes this interface sets it:
  // the application main stops the console as a stop signal does). Nothing until set.
  using StopHandler = void (*)();
  void setStopHandler(StopHandler handler) { stopHandler_.store(handler); }
  void stopClient() {
    if (StopHandler handler = stopHandler_.load()) handler();
  }

 private:
  ServerUI* servers_;
  MessageQ& queue_;
  ServerPool* serverPool_ = nullptr;
  const TaskThread* taskThread_ = nullptr;
  std::atomic<StopHandler> stopHandler_{nullptr};
};
