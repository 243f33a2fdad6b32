#include "servers/ServerUI.h"

#include <atomic>

#include "core/FileList.h"
#include "core/FileMeta.h"
#include "core/UserList.h"
#include "foundation/UIGateway.h"

void ServerUI::serverMessage(const char* text) {
  getUIGateway()->message("%s", text != nullptr ? text : "");
}

void ServerUI::searchResult(FileMeta* record) {
  delete record;
}

void ServerUI::searchResults(FileList* list, bool more) {
  (void)more;
  if (!list) return;
  list->clear();
  delete list;
}

void ServerUI::userResults(UserList* list) {
  if (!list) return;
  list->clear();
  delete list;
}

namespace {
std::atomic<ServerUI*> g_serverUI{nullptr};
}

void setServerUI(ServerUI* ui) {
  g_serverUI.store(ui);
}
ServerUI* getServerUI() {
  return g_serverUI.load();
}
