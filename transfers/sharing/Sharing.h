#pragma once
// What the transfers share: the known files (known.met), the shared directories (share.dat) and
// the hash thread that turns the directories' files into shared-file records. The transfer
// gateway owns one and places the shared-file list's records in the share list through it.
//
// Threads: load, save and hashShared run on the task thread (save also on the main thread at
// stop); the HashOwner calls come from the hash thread and hand their results on as messages:
// a record as message 17, the end of a pass as message 16 (publish), so a server link that got
// its client ID while the files were still being hashed is offered them once the pass is done.
#include <functional>
#include <memory>
#include <string>

#include "core/FileList.h"
#include "core/StateFiles.h"
#include "transfers/sharing/HashThread.h"
#include "transfers/sharing/ShareList.h"

class MessageQ;

class Sharing : public HashOwner {
 public:
  // Replaces the metadata step of newly hashed files; the default is the importers' chain.
  using Importer = std::function<bool(FileMeta* record, const char* path, const char* name)>;

  // Hashed records and publish requests are posted on the queue, which outlives the sharing.
  explicit Sharing(MessageQ& queue, int partThreads = 0);
  // Stops the hash thread; the known records are deleted.
  ~Sharing() override;
  Sharing(const Sharing&) = delete;
  Sharing& operator=(const Sharing&) = delete;

  // known.met's directory is taken as the one the client keeps all its state files in: the state
  // files there are never shared (those of the same names elsewhere are the user's).
  void setPaths(std::string knownMet, std::string shareDat);
  void setImporter(Importer importer) { importer_ = std::move(importer); }

  // share.dat (the incoming directory is always shared), then known.met: a known.met that does
  // not load whole gives "Error loading: <path>" and leaves the known files empty.
  void load(const std::string& incomingDir);
  // The two halves of load, for a caller that loads other files between them.
  void loadShareList(const std::string& incomingDir);
  void loadKnown();
  // known.met and share.dat, each through a temporary file and a rename.
  void save();
  // The temp directory, whose unfinished downloads are never hashed as shared files even where a
  // shared directory (or the incoming one) is the same directory. Task thread.
  void setTempDirectory(const std::string& directory);
  // Hands a fresh copy of the shared directories to the hash thread.
  void hashShared();
  // Makes a file in hand give up and stops the hash thread (the user is quitting).
  void stop();

  // The share-list directory a shared record is filed under: its path's directory part, or
  // kIncompleteFiles for a record without a path.
  static std::string directoryOf(const FileMeta* record);

  ShareList& shareList() { return shareList_; }
  FileList& known() { return known_; }
  HashThread& hashThread() { return *hashThread_; }
  // True once the hash thread finished a pass with nothing left.
  bool ready() const { return hashThread_->isDone(); }

  // HashOwner, on the hash thread.
  FileList* knownFiles() override { return &known_; }
  bool isOwnFile(const std::string& directory, const std::string& name) override;
  bool importFile(FileMeta* record, const char* path, const char* name) override;
  void fileReady(std::unique_ptr<FileMeta> record) override;
  void directoryFailed(const std::string& directory) override;
  void saveState() override;
  void hashingFinished() override;
  void hashingStatus(const char* text) override;

 private:
  MessageQ& messageQ_;
  std::string knownMet_ = kKnownFilesFileName;
  std::string shareDat_ = kShareDirsFileName;
  Importer importer_;
  FileList known_;
  ShareList shareList_;
  void placeStateFiles();

  // The full paths of the temp directory and of the state files' directory; set on the task
  // thread, read on the hash thread.
  i4_mutex placesMutex_;
  std::string tempDir_;
  std::string stateDir_;
  // Last: stopped and destroyed first, while the lists it uses still exist.
  std::unique_ptr<HashThread> hashThread_;
};
