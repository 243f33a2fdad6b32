#pragma once
// What a partial file needs from the download that owns it and from the transfer side. Both are
// interfaces so the partial file can be built and tested before, and apart from, the download and
// the transfer gateway.
#include <cstdint>
#include <memory>
#include <string>

class FileMeta;
class GapCounterList;

// The download that owns the partial file. Its operations are called while the caller holds the
// download's lock (or, at shutdown, on the thread that stops the transfers with it held), so they
// must not take that lock again.
class PartialFileOwner {
 public:
  virtual ~PartialFileOwner() = default;
  // 0 low, 1 normal, 2 high.
  virtual int getPriority() = 0;
  virtual void setPriority(int priority) = 0;
  virtual bool isPaused() = 0;
  // The download's part-selection counters, told when a part fails its check; may be null.
  virtual GapCounterList* getProgress() = 0;
};

// The transfer side's options and shared-file list.
class PartialFileServices {
 public:
  virtual ~PartialFileServices() = default;
  virtual std::string getTempDir() = 0;
  virtual std::string getIncomingDir() = 0;
  // Whether a download that fails its whole-file check keeps its data in the temp directory.
  virtual bool getSaveCorrupted() = 0;
  // Shares a record (the service takes it); an empty path marks an incomplete file.
  virtual void addSharedFile(std::unique_ptr<FileMeta> record) = 0;
  virtual void removeSharedFile(const uint8_t* fileHash) = 0;
  // Points the shared record of that hash at the finished file; false when there is none.
  virtual bool updateSharedFile(const uint8_t* fileHash, const char* path, uint32_t date) = 0;
};
