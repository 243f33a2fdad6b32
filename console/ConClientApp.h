#pragma once
// The console client's servant: the command table of the console, the search results that `vr`
// lists and `d` picks from, and the download list that `vd` lists and `m` addresses. Made by the
// application main, which hands it to what pages through it or stops it.
#include <string>
#include <vector>

#include "console/Servant.h"
#include "core/FileList.h"
#include "foundation/LL.h"

class ControllerOptions;
class CoreOptions;
class ServerGateway;
class TransferGateway;

class ConClientApp : public Servant {
 public:
  // Registers the command words in the table's order; the commands act on the server side, the
  // transfers and the controller's settings given, and post to the task thread's queue.
  ConClientApp(MessageQ& queue, ServerGateway& server, TransferGateway& transfers,
               ControllerOptions& controllerOptions);
  ~ConClientApp() override;

  // Downloads, each holding one use, in the order the transfers announced them.
  LLsafe* getDownloads() { return &downloads_; }
  // At shutdown, after the transfers stopped: the list gives its uses back.
  void releaseDownloads();
  // The console hands it out as its uploads list, which the controller's upload lists read;
  // nothing fills it, since the transfers announce no upload to the user interface.
  LLsafe* getUploads() { return &uploads_; }
  // The current search results, in the order the server sent them.
  FileList* getResults() { return &results_; }
  // The option store of the client's core.
  CoreOptions& options() { return options_; }

 private:
  CoreOptions& options_;
  LLsafe downloads_;
  LLsafe uploads_;
  FileList results_;
};

// Splits a link at '|'; consecutive bars count as one, so no field is empty.
std::vector<std::string> splitLink(const std::string& link);

// The console's own commands.
void cmdHelp(ConClientApp& app, char* line);
void cmdQuit(ConClientApp& app, char* line);
void cmdViewResults(ConClientApp& app, char* line);
void cmdViewDownloads(ConClientApp& app, char* line);
void cmdDownload(ConClientApp& app, char* line);
void cmdChangeDownload(ConClientApp& app, char* line);
void cmdViewOptions(ServerGateway& server, TransferGateway& transfers,
                    const ControllerOptions& controller, char* line);
void cmdDownloadLink(ServerGateway& server, MessageQ& queue, char* line);
void cmdTest(char* line);
