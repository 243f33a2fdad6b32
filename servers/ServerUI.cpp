/*
 * Default server-interface events: messages go to the output interface as text, and the results
 * handed over are cleared and freed, since nothing else keeps them.
 */
#include "servers/ServerUI.h"

#include "core/FileList.h"
#include "core/FileMeta.h"
#include "core/UserList.h"
#include "foundation/UIGateway.h"

void ServerUI::serverMessage(const char* text) {
  // A null text shows as an empty line instead of reaching the format.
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
