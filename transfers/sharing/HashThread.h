#pragma once
// The one worker thread that turns the files of the shared directories into shared-file records:
// an unchanged known file (same name, size and time) is taken from the known files without being
// read; any other file is hashed part by part and imported for its metadata. Every record goes to
// the owner (which posts it to the task thread). Checks of resumed downloads queued meanwhile run
// before the next shared file. When no work is left the owner saves its state, the done flag is
// set and the owner publishes.
//
// Each step handles at most one file, and one that read a file (hashed it, or checked a resumed
// download) is followed by a pause of kStepPauseMs; taking an unchanged known record reads nothing
// and goes on at once. The thread's lock guards only the
// queues and the listing: a file is hashed without it, so the task thread never waits for a hash.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "core/FileList.h"
#include "foundation/Thread.h"
#include "transfers/importers/ImportMaster.h"
#include "v4oru/file/file_system.h"
#include "v4oru/threads/threads.h"

// What the hash thread needs from the transfers. Called on the hash thread.
class HashOwner {
 public:
  HashOwner() { importers_.registerImporters(); }
  virtual ~HashOwner() = default;
  // The known files; locked by the hash thread for each look-up or change.
  virtual FileList* knownFiles() = 0;
  // The metadata step (the importers' chain by default): the "Name" and "Size" tags, the type
  // tags and the path. False when the file cannot be opened.
  virtual bool importFile(FileMeta* record, const char* path, const char* name);
  // A finished record; the owner takes it (to the task thread, message 17).
  virtual void fileReady(std::unique_ptr<FileMeta> record) = 0;
  // A file of the client's own, never shared wherever the user's directories lie: an unfinished
  // download's (the temp directory's data files and progress records) or a state file.
  virtual bool isOwnFile(const std::string& directory, const std::string& name) {
    (void)directory;
    (void)name;
    return false;
  }
  // A shared directory that cannot be listed any more.
  virtual void directoryFailed(const std::string& directory) = 0;
  // The pass found nothing left: save the known files and the shared directories.
  virtual void saveState() = 0;
  // After the done flag was set: offer the shared files to the server.
  virtual void hashingFinished() = 0;
  // The file being hashed, or "None." when the pass ends.
  virtual void hashingStatus(const char* text) { (void)text; }
  // The pause between steps that keeps hashing from monopolising the disk.
  virtual void pause(int ms) { i4_milli_sleep(ms); }
  // Milliseconds of a monotonic clock, for the saves during a long pass.
  virtual int64_t nowMs();

 private:
  // The full chain, in place before the hash thread can ask for it.
  ImportMaster importers_;
};

class HashThread : public Thread {
 public:
  static constexpr int kStepPauseMs = 40;
  // During a long pass the owner saves its state once this long after the pass began or last
  // saved, when a file was read since: a kill then loses at most this much hashing.
  static constexpr int64_t kSaveIntervalMs = 60000;

  explicit HashThread(HashOwner* owner, int partThreads = 0);
  // Stops the thread; queued checks are dropped without being run.
  ~HashThread() override;

  // Replaces the directories still to hash (listing starts again at the first file) and starts
  // the thread.
  void hashDirectories(std::deque<std::string> directories);
  // A check of a resumed download, run on this thread before the next shared file.
  void verifyPartialFile(std::function<void()> check);
  // Makes a file being hashed give up after its current part (the user is quitting), then stops;
  // queued checks are dropped.
  void cancelAndStop();

  // While held the thread does not start: work queued meanwhile waits, and so does the
  // announcement of a pass, which release() prints on its caller's thread before the thread
  // starts. For the start-up, when nothing may print before the console's welcome lines.
  void hold();
  void release();

  // One pass has finished all its work; cleared by hashDirectories.
  bool isDone() const { return done_.load(); }

  void run() override;

  // Part hashes of the file; 0 when it cannot be read or hashing was cancelled.
  int hashFileParts(const char* path, std::vector<std::array<uint8_t, 16>>& parts);

 private:
  // The record for one file of directory, or null (reported).
  std::unique_ptr<FileMeta> hashNextFile(const std::string& directory, const std::string& name);
  // A copy of the known record with that size, time and name, or null.
  std::unique_ptr<FileMeta> knownUnchanged(uint32_t size, uint32_t date, const char* name,
                                           const char* path);
  // Takes the known record with that hash to the new name and place; a copy of it, or null.
  std::unique_ptr<FileMeta> knownByHash(const uint8_t* hash, uint32_t date, const char* name,
                                        const char* path);
  // The known-file index, built for the pass from the known list (loaded before any pass) and
  // kept up with the changes this thread makes to it; with the list's lock held.
  static std::string knownKey(const char* name, uint32_t size, uint32_t date);
  void indexKnown(FileList* knownFiles);
  void finishPass();
  // Saves the owner's state when the pass has hashed files for kSaveIntervalMs unsaved.
  void saveDuringPass();
  // Starts the thread for queued work.
  void wake();

  HashOwner* owner_;
  int partThreads_;
  i4_mutex mutex_;
  std::deque<std::function<void()>> verifyQueue_;
  std::deque<std::string> directories_;
  std::unique_ptr<i4_dir_list> listing_;
  size_t fileIndex_ = 0;
  // Bumped by hashDirectories, so a file hashed for a replaced list is not reported.
  uint64_t generation_ = 0;
  // The last step read a file: the next one pauses first. Hash thread only.
  bool paceNext_ = false;
  // When the pass began or last saved (-1: no pass under way), and whether a file was hashed into
  // the known list since. Hash thread only.
  int64_t lastSaveMs_ = -1;
  bool unsaved_ = false;
  // The known records by name, size and time (the first in list order for each), so a pass over
  // many files does not walk the whole list for each. Hash thread only; rebuilt for each pass.
  std::unordered_map<std::string, FileMeta*> knownIndex_;
  uint64_t indexedGeneration_ = 0;
  bool indexed_ = false;
  bool held_ = false;
  // A pass was queued while held: it and its announcement wait for release().
  bool announce_ = false;
  std::atomic<bool> done_{false};
  std::atomic<bool> cancel_{false};
};
