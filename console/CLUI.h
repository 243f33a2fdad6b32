#pragma once
// The console's user interface: the output interface that prints to the terminal, and the event
// sinks of the core, the server side and the transfers. It keeps the search results and the
// download list in the console servant, where `vr`, `d`, `vd` and `m` find them.
#include "core/CoreUI.h"
#include "core/MessageQ.h"
#include "foundation/UIGateway.h"
#include "servers/ServerUI.h"
#include "transfers/TransferUI.h"

class ConClientApp;
class Core;
class ControllerOptions;
class ServerGateway;
class TransferGateway;

class CLUI : public UIGateway, public ServerUI, public CoreUI, public TransferUI {
 public:
  explicit CLUI(ConClientApp& app) : app_(app) {}
  ~CLUI() override = default;

  // Lines that may carry a server's text, under the control-byte rule.
  void serverMessage(const char* text) override;
  void serverConnected(const char* name) override;
  void serverDisconnected() override;
  void searchingServer(const char* name) override;
  // Appends the record (the results take it over).
  void searchResult(FileMeta* record) override;
  // Replaces the results by the list's records; the list itself is deleted.
  void searchResults(FileList* list, bool more) override;
  void downloadAdded(Download* download) override;
  void downloadRemoved(Download* download) override;
  LLsafe* getDownloads() override;
  LLsafe* getUploads() override;

 private:
  ConClientApp& app_;
};

// The console's handler of the load and save messages (codes 0 and 1).
class ClcHandler : public MessageHandler {
 public:
  ClcHandler(Core& core, ServerGateway& server, TransferGateway& transfers,
             ControllerOptions& controllerOptions)
      : core_(core),
        server_(server),
        transfers_(transfers),
        controllerOptions_(controllerOptions) {}
  void registerWith(MessageQ* queue);
  void handleMessage(Message* msg) override;

 private:
  Core& core_;
  ServerGateway& server_;
  TransferGateway& transfers_;
  ControllerOptions& controllerOptions_;
};
