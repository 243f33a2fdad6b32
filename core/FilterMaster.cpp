/*
 * Keeps the filter lines as owned strings together with an OR search built from them, one node per
 * line. The locked entry points take the same mutex. load rebuilds the lines and the search from a
 * file, isFiltered and filterList test records against the search only while lines exist, and
 * saveText and getText move the text to disk and back.
 */
#include "core/FilterMaster.h"

#include <cstdio>
#include <cstring>

#include "core/FileList.h"
#include "core/FileMeta.h"
#include "foundation/ListLock.h"
#include "foundation/SafeSave.h"
#include "v4oru/file/file.h"
#include "v4oru/file/file_system.h"

FilterMaster::~FilterMaster() {
  clear();
}

bool FilterMaster::load(const char* path) {
  ScopedLock hold(&mutex_);
  clear();
  // From here on only the copy: path may be getPath() of this very filter, which the assignment
  // frees.
  path_ = path;
  if (path_.c_str() == nullptr) return false;
  std::FILE* file = i4_open_regular_text(path_.c_str());
  if (file == nullptr) return false;
  char piece[kFilterReadPiece + 1];
  // fgets returns pieces of at most 255 bytes, so a 300-byte line becomes two filter texts of 255
  // and 45 bytes.
  while (std::fgets(piece, sizeof piece, file) != nullptr) {
    if (char* lf = std::strchr(piece, '\n')) *lf = 0;
    // The trailing newline of a piece left empty after the cut is ignored by addLine.
    if (char* cr = std::strchr(piece, '\r')) *cr = 0;
    addLine(piece);
  }
  std::fclose(file);
  return true;
}

void FilterMaster::addLine(const char* text) {
  if (isEmptyString(text)) return;
  lines_.append(new i4_string(text));
  search_.addNode(new SN_FindStr(text), SearchOp::Or);
}

void FilterMaster::clear() {
  LLNode* cursor = nullptr;
  while (void* item = LL::next(&lines_, cursor)) delete static_cast<i4_string*>(item);
  lines_.clear();
  search_.reset();
}

bool FilterMaster::isFiltered(FileMeta* record) {
  ScopedLock hold(&mutex_);
  // With no lines the search has no root, so no record is tested.
  if (lines_.count() == 0) return false;
  return search_.matches(record);
}

void FilterMaster::filterList(FileList* list) {
  if (list == nullptr) return;
  ScopedLock hold(&mutex_);
  // The filter mutex is taken before the list's lock.
  if (lines_.count() == 0) return;
  // One walk that unlinks each match from the cell before it: removing the matches by value
  // afterwards would walk the list again for each of them.
  ListLock locked(list->getList());
  LLIterator walk(list->getList());
  while (walk.hasMore()) {
    auto* record = static_cast<FileMeta*>(walk.next());
    if (!search_.matches(record)) continue;
    // The record just returned is unlinked before it is deleted, so the list never holds a freed
    // pointer.
    walk.removeLast();
    delete record;
  }
}

bool FilterMaster::saveText(const char* text, const char* path) {
  ScopedLock hold(&mutex_);
  const char* target = path != nullptr ? path : path_.c_str();
  int length = i4_strlen(text);
  return saveWholeFile(
      target, [&](i4_file* file) { return length == 0 || file->write(text, length) == length; });
}

void FilterMaster::getText(i4_string& text) {
  ScopedLock hold(&mutex_);
  text = "";
  LLNode* cursor = nullptr;
  while (void* item = LL::next(&lines_, cursor)) {
    text.append(static_cast<i4_string*>(item)->c_str());
    text.append("\r\n");
  }
}
