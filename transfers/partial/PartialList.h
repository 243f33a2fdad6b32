#pragma once
// The progress records found in a temporary directory, read for resuming.
#include <functional>
#include <memory>

#include "core/FileList.h"

class PartialList : public FileList {
 public:
  // Reads every entry named "<n>.met" (longer than 4 characters) whose first byte is 0xE0. Each
  // record's "tempFileName" becomes the entry's name without ".met": the record's own file name
  // decides which data file belongs to it. A record that does not read whole (one whose marker is
  // there, or named "<n>.part.met") is kept aside and named with its download; what a killed
  // save of a "<n>.part.met" left is removed. False, with "Couldn't load partials: <dir>", when
  // the directory cannot be listed.
  bool loadDirectory(const char* directory);
  // Hands every record to `resume`, which takes it, and empties the list.
  void resumeAll(const std::function<void(std::unique_ptr<FileMeta>)>& resume);
};
