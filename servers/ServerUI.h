#pragma once
// The events through which the server side reports to the user interface. The console and the
// remote controller implement them; an implementation that keeps a default gets its behaviour.
// Every event is raised on the task thread. The one in use is in foundation/UserInterfaces.h.
#include "foundation/UserInterfaces.h"

class FileMeta;
class FileList;
class UserList;

class ServerUI {
 public:
  virtual ~ServerUI() = default;

  // A user line that may carry a server's own text (default: the output interface's message, as
  // text).
  virtual void serverMessage(const char* text);
  // The link has its client ID and the server named itself (its name tag, else its dotted IP).
  virtual void serverConnected(const char* name) { (void)name; }
  virtual void serverDisconnected() {}
  // A fetched server-list file was merged into the known servers.
  virtual void serverListChanged() {}
  virtual void serverStatus(int files, int users) {
    (void)files;
    (void)users;
  }
  // A search was spread to that server by UDP.
  virtual void searchingServer(const char* name) { (void)name; }
  // One UDP result that passed the filter; the record passes to the interface (default: deleted).
  virtual void searchResult(FileMeta* record);
  // A filtered result list; list and records pass to the interface (default: both deleted).
  // more: the server has further results.
  virtual void searchResults(FileList* list, bool more);
  // A user list; list and records pass to the interface (default: both deleted).
  virtual void userResults(UserList* list);
};
