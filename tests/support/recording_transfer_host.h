/*
 * Minimal PartialFileOwner and PartialFileServices doubles for partial-file tests. Getters return
 * public fields that tests set directly. Shared-file calls are kept in vectors so tests can
 * inspect the records added and the hashes removed.
 */
#pragma once
// Recording stand-ins for what a partial file calls: the owning download and the transfer side's
// options and shared-file list.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/FileMeta.h"
#include "foundation/Hash.h"
#include "transfers/partial/PartialFileHost.h"

namespace testsupport {

class RecordingOwner : public PartialFileOwner {
 public:
  int getPriority() override { return priority; }
  void setPriority(int value) override { priority = value; }
  bool isPaused() override { return paused; }
  GapCounterList* getProgress() override { return progress; }

  int priority = 1;
  bool paused = false;
  GapCounterList* progress = nullptr;
};

class RecordingPartialServices : public PartialFileServices {
 public:
  RecordingPartialServices(std::string temp, std::string incoming)
      : tempDir(std::move(temp)), incomingDir(std::move(incoming)) {}

  std::string getTempDir() override { return tempDir; }
  std::string getIncomingDir() override { return incomingDir; }
  bool getSaveCorrupted() override { return saveCorrupted; }
  // Records handed in are owned by `shared`, where updateSharedFile finds them.
  void addSharedFile(std::unique_ptr<FileMeta> record) override {
    shared.push_back(std::move(record));
  }
  void removeSharedFile(const uint8_t* fileHash) override {
    // Stored as hex text so tests compare removed hashes as strings.
    removed.push_back(hashToHex(fileHash).c_str());
  }
  // Updates only the first record whose hash matches and returns false when none does.
  bool updateSharedFile(const uint8_t* fileHash, const char* path, uint32_t date) override {
    for (auto& record : shared) {
      if (!hashEqual(record->hash, fileHash)) continue;
      record->setPath(path);
      record->date = date;
      return true;
    }
    return false;
  }

  std::string tempDir;
  std::string incomingDir;
  bool saveCorrupted = true;
  std::vector<std::unique_ptr<FileMeta>> shared;
  std::vector<std::string> removed;
};

}  // namespace testsupport
