/*
 * Implements the console's UI callbacks and its handler for load and save messages. Server events
 * are printed through safeText. Search results move into the app's result list. Downloads are kept
 * in the app's locked download list with one added use each, which is given back on removal. Once
 * ClcHandler is registered with the queue, each load or save runs on the task thread in a fixed
 * order: filters, transfers, server state, then controller options.
 */
#include "console/CLUI.h"

#include "console/ConClientApp.h"
#include "controller/ControllerOptions.h"
#include "core/Core.h"
#include "core/FileList.h"
#include "core/StringTable.h"
#include "foundation/SafeText.h"
#include "foundation/TaskThread.h"
#include "servers/ServerGateway.h"
#include "transfers/TransferGateway.h"
#include "transfers/downloads/Download.h"
#include "v4oru/main/main.h"

void CLUI::serverMessage(const char* text) {
  message("%s", safeText(text).c_str());
}

void CLUI::serverConnected(const char* name) {
  i4_printf("Connected to: %s\n", safeText(name).c_str());
}

void CLUI::serverDisconnected() {
  i4_printf("Disconnected\n");
}

void CLUI::searchingServer(const char* name) {
  message("%s %s", safeText(uiText(TextId::ExtendingTo).c_str()).c_str(), safeText(name).c_str());
}

void CLUI::searchResult(FileMeta* record) {
  if (record != nullptr) app_.getResults()->add(record);
}

void CLUI::searchResults(FileList* list, bool more) {
  (void)more;
  i4_printf("Results returned\n");
  FileList* results = app_.getResults();
  // The old results are cleared before the null check, so a null list leaves the results empty
  // rather than stale.
  results->clear();
  if (list == nullptr) return;
  results->addAll(list);
  // The records now belong to the results; only the list goes.
  list->clearList();
  delete list;
}

void CLUI::downloadAdded(Download* download) {
  if (download == nullptr) return;
  // Raised again when a cancel is refused: the download is listed once, with one use.
  LLsafe* list = app_.getDownloads();
  list->lock();
  bool listed = list->LL::contains(download);
  if (!listed) {
    download->addRef();
    list->LL::append(download);
  }
  list->unlock();
}

void CLUI::downloadRemoved(Download* download) {
  // The use taken in downloadAdded is released only when remove reports that the download was
  // listed, so a second removal of the same download releases nothing.
  if (download != nullptr && app_.getDownloads()->remove(download)) download->release();
}

LLsafe* CLUI::getDownloads() {
  return app_.getDownloads();
}

LLsafe* CLUI::getUploads() {
  return app_.getUploads();
}

void ClcHandler::registerWith(MessageQ* queue) {
  queue->registerHandler(this, MessageCode::LoadAll);
  // Nothing posts a save-all yet; it stays as the on-demand save beside the one at exit.
  queue->registerHandler(this, MessageCode::SaveAll);
}

void ClcHandler::handleMessage(Message* msg) {
  assertTaskThread();
  if (msg == nullptr) return;
  switch (msg->code) {
    case MessageCode::LoadAll:
      reloadFilters(core_);
      transfers_.load();
      server_.loadState();
      controllerOptions_.load();
      break;
    case MessageCode::SaveAll:
      saveFilters(core_);
      transfers_.save();
      server_.saveState();
      controllerOptions_.save();
      break;
    default:
      break;
  }
}
