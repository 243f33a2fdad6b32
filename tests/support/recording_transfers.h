/*
 * Stands in for the transfer layer. A test adds records with addDownload or addUpload and turns
 * them into handles with handle(). The code under test passes those handles back to the overrides,
 * which reach the record through of(). Every counted findDownload needs a matching releaseDownload
 * for usesHeld() to return to zero. Shared files, share directories, disk figures and settings are
 * public fields, returned as they stand.
 */
#pragma once
// A TransferAccess for controller tests: downloads and uploads are plain records the test fills,
// handed out as opaque Download* / Upload* handles; every operation is recorded and every use a
// look-up takes is counted until it is given back.
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "controller/TransferAccess.h"
#include "core/FileList.h"
#include "core/FileMeta.h"
#include "core/UserMeta.h"

namespace testsupport {

// Everything downloadRecord, downloadStatus and progressRanges report comes from these fields, so
// a test sets them before it hands out the handle.
struct FakeDownload {
  uint8_t hash[16] = {};
  std::string name;
  int size = 0;
  std::string path;
  uint8_t priority = 1;
  DownloadStatusRow status;
  std::vector<ProgressRange> ranges;
  std::vector<std::string> calls;  // "pause", "resume", "cancel", "priority N"
};

// uploadEntry reports no entry when connected is false or fileName is empty; uploadRate returns
// rate unchanged.
struct FakeUpload {
  bool connected = true;
  std::string fileName;
  std::string userName;
  float rate = 0;
};

class RecordingTransfers : public TransferAccess {
 public:
  // Stable addresses: the handles stay valid while more are added.
  FakeDownload& addDownload() {
    std::lock_guard<std::mutex> hold(mutex_);
    return downloads_.emplace_back();
  }
  FakeUpload& addUpload() {
    std::lock_guard<std::mutex> hold(mutex_);
    return uploads_.emplace_back();
  }
  // Handles are the records' own addresses reinterpreted, so of() may only be given a handle that
  // handle() produced from a record held by this object.
  static Download* handle(FakeDownload& d) { return reinterpret_cast<Download*>(&d); }
  static Upload* handle(FakeUpload& u) { return reinterpret_cast<Upload*>(&u); }
  static FakeDownload& of(Download* d) { return *reinterpret_cast<FakeDownload*>(d); }
  static FakeUpload& of(Upload* u) { return *reinterpret_cast<FakeUpload*>(u); }

  // Uses taken by look-ups and not given back.
  int usesHeld() const { return uses_.load(); }

  // Compares all 16 bytes of each record in insertion order and returns the first match, counting
  // one use for it; a miss counts nothing.
  Download* findDownload(const uint8_t* hash) override {
    std::lock_guard<std::mutex> hold(mutex_);
    for (FakeDownload& d : downloads_) {
      if (std::memcmp(d.hash, hash, 16) == 0) {
        uses_.fetch_add(1);
        return handle(d);
      }
    }
    return nullptr;
  }
  void releaseDownload(Download* download) override {
    // A null handle gives nothing back, matching findDownload's uncounted miss.
    if (download != nullptr) uses_.fetch_sub(1);
  }
  void pauseDownload(Download* d) override { of(d).calls.push_back("pause"); }
  void resumeDownload(Download* d) override { of(d).calls.push_back("resume"); }
  void cancelDownload(Download* d) override { of(d).calls.push_back("cancel"); }
  void setDownloadPriority(Download* d, int priority) override {
    of(d).priority = static_cast<uint8_t>(priority);
    of(d).calls.push_back("priority " + std::to_string(priority));
  }
  std::vector<ProgressRange> progressRanges(Download* d) override { return of(d).ranges; }
  void downloadHash(Download* d, uint8_t out[16]) override { std::memcpy(out, of(d).hash, 16); }
  // Builds a fresh record the caller owns from the fake's hash, name and path; priority must point
  // somewhere, since the fake's priority is written through it.
  std::unique_ptr<FileMeta> downloadRecord(Download* d, uint8_t* priority) override {
    FakeDownload& fake = of(d);
    auto record = std::make_unique<FileMeta>();
    std::memcpy(record->hash, fake.hash, 16);
    record->setFileName(fake.name.c_str());
    record->setPath(fake.path.c_str());
    *priority = fake.priority;
    return record;
  }
  DownloadStatusRow downloadStatus(Download* d) override { return of(d).status; }
  bool uploadEntry(Upload* u, std::string* fileName, UserMeta* user) override {
    FakeUpload& fake = of(u);
    if (!fake.connected || fake.fileName.empty()) return false;
    *fileName = fake.fileName;
    user->setName(fake.userName.c_str());
    return true;
  }
  float uploadRate(Upload* u) override { return of(u).rate; }
  std::vector<std::string> shareDirectories() override { return shareDirs; }
  void copySharedFiles(FileList* out) override {
    // Each pair's byte fills all 16 hash bytes, so seed 0x07 gives a hash of sixteen 0x07 bytes;
    // one new record per pair is added to out.
    for (const auto& [hashSeed, name] : sharedFiles) {
      auto* record = new FileMeta();
      std::memset(record->hash, hashSeed, 16);
      record->setFileName(name.c_str());
      out->add(record);
    }
  }
  DiskFigures diskFigures() override { return disk; }
  TransferSettings settings() override { return transferSettings; }

  std::vector<std::string> shareDirs;
  std::vector<std::pair<uint8_t, std::string>> sharedFiles;
  DiskFigures disk;
  TransferSettings transferSettings;

 private:
  // Held only while adding and searching records; the operations reached through of() and the
  // public fields take no lock.
  std::mutex mutex_;
  std::deque<FakeDownload> downloads_;
  std::deque<FakeUpload> uploads_;
  std::atomic<int> uses_{0};
};

}  // namespace testsupport
