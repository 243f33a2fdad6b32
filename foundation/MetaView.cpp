/*
 * Prints MetaLists and single records as tab-separated text through the UI gateway. printMetaList
 * takes the columns from the first record's tags and prints them with printMetaHeader.
 * printMetaRow then looks up each record's value by each column's own tag name. Cells are cut to
 * kMaxColumnText characters and whole lines to one less than kHeaderLineSize or kRowLineSize.
 * printMetaInfo lists one record's tags as name and value pairs.
 */
#include "foundation/MetaView.h"

#include <cstdio>
#include <cstring>

#include "foundation/LL.h"
#include "foundation/Meta.h"
#include "foundation/MetaList.h"
#include "foundation/MetaTag.h"
#include "foundation/SafeText.h"
#include "foundation/TypedList.h"
#include "foundation/UIGateway.h"

namespace {

// Appends at most maxText characters of the text, never letting line reach cap characters.
void appendCut(std::string& line, const std::string& text, size_t maxText, size_t cap) {
  if (line.size() >= cap) return;
  size_t n = text.size();
  if (n > maxText) n = maxText;
  // For example, with cap 10, a line of 8 characters and text "hello" with maxText 3, n drops from
  // 5 to 3 and then to 2, so "he" is appended.
  if (n > cap - line.size()) n = cap - line.size();
  line.append(text, 0, n);
}

}  // namespace

void* itemAt(const LL* list, int index) {
  // The walk restarts from the head on every call, and an index past the end gives null.
  if (list == nullptr || index < 0) return nullptr;
  LLNode* cursor = nullptr;
  void* item = LL::next(list, cursor);
  for (int i = 0; item != nullptr && i < index; ++i) item = LL::next(list, cursor);
  return item;
}

std::vector<std::string> printMetaHeader(Meta* record) {
  std::vector<std::string> columns;
  std::string line;
  const size_t cap = kHeaderLineSize - 1;
  LL* tags = record->getTagList();
  for (MetaTag* tag : ListView<MetaTag>(tags)) {
    const char* name = tag->getName();
    // Nameless tags and tags beyond kMaxColumns get no column. A column is still recorded after
    // the line has reached its cap.
    if (name == nullptr || static_cast<int>(columns.size()) >= kMaxColumns) continue;
    appendCut(line, safeText(name), kMaxColumnText, cap);
    appendCut(line, "\t", 1, cap);
    const char* own = tag->getOwnName();
    // Columns are keyed by the name the tag carries (a special tag's one-byte name), while the
    // header shows the display name.
    columns.emplace_back(own != nullptr ? own : "");
  }
  getUIGateway()->message("%s", line.c_str());
  return columns;
}

void printMetaRow(Meta* record, const std::vector<std::string>& columns, int index) {
  const size_t cap = kRowLineSize - 1;
  char number[24];
  // Rows are numbered from 1.
  std::snprintf(number, sizeof number, "(%d) ", index + 1);
  std::string line(number);
  char value[kMaxColumnText + 1];
  for (const auto& column : columns) {
    // Cleared first, so the cell stays empty if getTagString writes nothing into it.
    value[0] = '\0';
    record->getTagString(column.c_str(), value, sizeof value);
    appendCut(line, safeText(value), kMaxColumnText, cap);
    appendCut(line, "\t", 1, cap);
  }
  getUIGateway()->message("%s", line.c_str());
}

void printMetaList(MetaList* list) {
  if (list == nullptr) return;
  // One hold of the lock for the whole view, so no record goes away while it is printed.
  list->lock();
  LL* records = list->getList();
  auto* first = static_cast<Meta*>(itemAt(records, 0));
  if (first == nullptr) {
    // The lock is released before "None." is printed.
    list->unlock();
    getUIGateway()->message("None.");
    return;
  }
  std::vector<std::string> columns = printMetaHeader(first);
  LLNode* cursor = nullptr;
  int index = 0;
  while (auto* record = static_cast<Meta*>(LL::next(records, cursor))) {
    printMetaRow(record, columns, index++);
  }
  list->unlock();
}

void printMetaInfo(Meta* record) {
  UIGateway* ui = getUIGateway();
  if (record == nullptr) {
    ui->message("None.");
    return;
  }
  ui->message("Meta Information:");
  char value[kMaxColumnText + 1];
  // Unlike printMetaList, this takes no lock; the caller keeps the record alive and unchanged.
  for (MetaTag* tag : ListView<MetaTag>(record->getTagList())) {
    const char* name = tag->getName();
    ui->message("%s:\t\t%s", safeText(name).c_str(),
                safeText(tag->toString(value, sizeof value)).c_str());
  }
}
