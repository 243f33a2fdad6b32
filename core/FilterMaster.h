#pragma once
// The result filter: every line of filters.txt is a piece of text, and a search result that holds
// one of them in any of its string tags (letters A to Z compared without case) is dropped before
// the user sees it.
#include "core/Search.h"
#include "foundation/LL.h"
#include "v4oru/string/string.h"
#include "v4oru/threads/threads.h"

class FileList;
class FileMeta;

// Lines are read in pieces of at most this many bytes; each piece of a longer line is a filter
// text of its own.
constexpr int kFilterReadPiece = 255;

class FilterMaster {
 public:
  FilterMaster() = default;
  virtual ~FilterMaster();
  FilterMaster(const FilterMaster&) = delete;
  FilterMaster& operator=(const FilterMaster&) = delete;

  // Replaces the filter by the lines of the file at path. False (and no filter in force) when the
  // file cannot be opened.
  bool load(const char* path);
  // Adds one filter text; empty or null is ignored. Not locked: for load and for callers that
  // own the object alone.
  void addLine(const char* text);
  // Drops every filter text. Not locked, like addLine.
  void clear();

  // True when some string tag of the record contains one of the texts.
  bool isFiltered(FileMeta* record);
  // Removes from the list, and deletes, every record the filter matches.
  void filterList(FileList* list);
  // Writes the text unchanged to path, or to the path last loaded when path is null; the old file
  // is replaced only once the new one is complete. False when it cannot be written.
  bool saveText(const char* text, const char* path = nullptr);
  // The kept lines, each followed by "\r\n".
  void getText(i4_string& text);

  const char* getPath() const { return path_.c_str(); }

 private:
  i4_mutex mutex_;
  i4_string path_;
  // The OR of one SN_FindStr per line, in file order; no root while there are no lines.
  Search search_;
  // Owned i4_string copies of the lines.
  LL lines_;
};
