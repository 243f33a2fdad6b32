#pragma once
// The import step of newly hashed files: the record gets its "Name" and "Size" tags, then the
// importers are asked in registration order to recognise the file; the first that does ends the
// chain. A file none recognises is shared with its name and size only.
//
// Threads: the chain is registered before any file is imported (each hash thread's owner does so
// when it is made); importFile runs on the hash thread. The importers hold no state.
#include <memory>
#include <vector>

#include "transfers/importers/Importer.h"

class ImportMaster {
 public:
  ImportMaster() = default;
  ImportMaster(const ImportMaster&) = delete;
  ImportMaster& operator=(const ImportMaster&) = delete;

  // One of each importer, in the order of the chain (a second call starts the chain afresh).
  void registerImporters();
  void add(std::unique_ptr<Importer> importer) { importers_.push_back(std::move(importer)); }

  // The import step; false when the file cannot be opened. An error inside an importer ends the
  // chain ("Exception in import\n"); the tags added so far stay.
  bool importFile(FileMeta* record, const char* path, const char* name);

 private:
  std::vector<std::unique_ptr<Importer>> importers_;
};
