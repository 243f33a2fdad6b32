#pragma once
// The download pool: it holds every download, ticks them on the task thread (high priority
// first), paces the start of source connections, checks that the disks hold what the downloads
// still need, saves their progress records, and routes the peer events and packets about
// downloads to the download concerned.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/RefHandle.h"
#include "foundation/TimeSliceTask.h"
#include "transfers/downloads/Download.h"
#include "transfers/partial/DiskWorker.h"
#include "transfers/peers/PeerEventHandler.h"
#include "transfers/peers/PeerHandle.h"
#include "transfers/peers/PeerServices.h"
#include "transfers/peers/SourceList.h"
#include "v4oru/threads/threads.h"

class CoreOptions;
class FileMeta;
class MessageQ;
class NetworkGateway;
class PartialFileServices;
class PeerList;

// What the pool works with beyond what it is made with. A null source list falls back to the
// pool's own; without a network gateway no server is asked for sources.
struct DLPoolSetup {
  PartialFileServices* services = nullptr;
  SourceList* sources = nullptr;
  NetworkGateway* gateway = nullptr;
  // Free bytes on the file system of a directory (default: the platform's figure).
  std::function<uint64_t(const char*)> freeSpace;
  // The connections a new source is measured by against the connection limit (default: the peer
  // registry's outgoing load, where incoming connections cannot take the last slots).
  std::function<int()> connectionCount;
  // Runs the check of a resumed download's file on another thread (the hash thread), so a big
  // file does not stop the task thread; default: at once, on the caller's thread.
  std::function<void(std::function<void()> check)> verifyPartial;
  // Whether the shared files hold a complete file of that hash.
  std::function<bool(const uint8_t*)> isShared;
};

class DLPool : public TimeSliceTask, public PeerEventHandler, public PeerDownloads {
 public:
  static constexpr int kSaveIntervalMs = 300000;
  static constexpr int kDiskCheckIntervalMs = 60000;
  // At most one source starts per this many milliseconds in the whole pool.
  static constexpr int kStartPaceMs = 500;
  // What index servers and peers can make the downloads keep: a download takes a new source while
  // it has fewer than kMaxSourcesPerDownload (plenty for a popular file) and all downloads together
  // fewer than kMaxSources; below kSourcesAlwaysTaken it takes one whatever the others hold, so a
  // download started last is not left without any. At the bound a new one is dropped: the sources
  // kept are as good as the new (the same servers named them), the ones that fail leave within
  // minutes and make room, and one that is waiting or transferring is never pushed out.
  static constexpr int kMaxSourcesPerDownload = 1000;
  static constexpr int kMaxSources = 5000;
  static constexpr int kSourcesAlwaysTaken = 100;

  // The registry whose peers the downloads' sources dial and are offered, the queue the task
  // thread serves, where the pool and its downloads post, and the option store whose limits and
  // rates it reads and keeps; all outlive the pool.
  DLPool(PeerList& peers, MessageQ& queue, CoreOptions& options);
  ~DLPool() override;
  DLPool(const DLPool&) = delete;
  DLPool& operator=(const DLPool&) = delete;

  // Transfer start, before any download exists.
  void configure(const DLPoolSetup& setup);

  // The time slice; never keeps the task thread awake.
  bool run(int32_t ms) override;
  void consumeStart();
  void updateStartPermission();
  bool startAllowed() const { return startFlag_; }
  // Whether a download that holds `held` sources may take another.
  bool maySourceBeTaken(int held) const;
  // The downloads' sources: taken (a positive count) or let go (a negative one).
  void countSources(int change) { sourceCount_ += change; }
  int sourceCount() const { return sourceCount_.load(); }
  // The free-space check; the bytes the downloads that fit still need. The finished files waiting
  // for their move that found no room add their sizes to `unplaced`, when given.
  uint64_t checkDiskSpace(uint64_t* unplaced = nullptr);
  // What "space" shows as needed: a free-space check, and with what it claims the whole size of
  // every finished file that waits for its move and found no room (it needs that all the same).
  uint64_t spaceNeeded();
  uint64_t getFreeSpace() const { return freeSpace_.load(); }

  // Message 10: the record stays the caller's.
  void startDownload(const FileMeta& record);
  // Message 11.
  void endDownload(Download* download);
  // Message 28: the progress records of the directory are resumed.
  void resumeDownloads(const std::string& directory);
  void startOldDownload(std::unique_ptr<FileMeta> record);
  Ref<Download> findDownload(const uint8_t* hash);
  void sharePartialFiles();
  // At transfer stop, on the task thread (where peers go, so none can go unheard while a download
  // stops): every download shut down (record saved) and released.
  void stopAll();
  void callbackFailed(uint32_t serverIp, uint32_t clientId);
  void requeueSources();
  // The downloads in list order, each held.
  std::vector<Ref<Download>> snapshot();
  int size();

  // Sources in FSS_Transfering, raised and lowered by that state.
  void transferringChanged(int delta) { transferring_.fetch_add(delta); }
  int transferringCount() const { return transferring_.load(); }

  // PeerEventHandler
  void peerRemoved(Peer* peer) override;
  void connectFailed(uint32_t ip, int port) override;
  void peerAdded(Peer* peer) override;
  void peerReplaced(Peer* from, Peer* to) override;

  // PeerDownloads
  void blockReceived(const uint8_t* hash, uint32_t start, uint32_t end, i4_file* data,
                     Peer* peer) override;
  void fileNotFound(const uint8_t* hash, Peer* peer) override;
  int64_t fileSize(const uint8_t* hash) override;
  void partMapReceived(const uint8_t* hash, Peer* peer, BitField* map) override;
  void hashSetReceived(const uint8_t* hash, i4_file* partHashes, Peer* peer) override;
  void fileNameReceived(const uint8_t* hash, const char* name, Peer* peer) override;
  void addSource(const uint8_t* hash, UserMeta* user) override;
  // A granted slot (0x55) or a connection a source gave up (message 23), each holding one use of
  // the peer; an offer of a connection that is gone resolves to nothing and touches nothing.
  void offerConnection(PeerHandle offer) override;
  void outOfParts(Peer* peer) override;
  void queueRank(Peer* peer, uint32_t rank) override;
  bool sharedPartMap(const uint8_t* hash, BitField* out) override;

  // What the downloads and their sources work with.
  PartialFileServices* services() const { return setup_.services; }
  // Where the downloads' part checks are done.
  DiskWorker& diskWorker() { return diskWorker_; }
  // Where their progress records are written: each waits for the data it describes to reach the
  // disk, which must not hold up the checks.
  DiskWorker& recordWorker() { return recordWorker_; }
  PeerList& peers() { return peers_; }
  MessageQ& queue() { return queue_; }
  SourceList& sources();
  NetworkGateway* gateway();
  CoreOptions& options() { return options_; }
  int connectionCount();

 private:
  // True when a source of ours works over that connection under a slot it was granted.
  bool carriesGrantedSlot(Peer* peer);
  // Calls f on every download, priority 2 first, under the list lock; stops when f returns true.
  bool byPriority(const std::function<bool(Download&)>& f);
  void forEach(const std::function<void(Download&)>& f);
  void saveAll();

  // The sources waiting for an upload slot when the setup names no list; goes last, after the
  // downloads that may still refer to it.
  SourceList ownSources_;
  PeerList& peers_;
  MessageQ& queue_;
  CoreOptions& options_;
  DLPoolSetup setup_;
  DiskWorker diskWorker_;
  DiskWorker recordWorker_;
  i4_mutex listLock_;
  std::vector<Ref<Download>> downloads_;
  int saveCountdown_ = kSaveIntervalMs;
  int diskCheckCountdown_ = 0;
  int sinceStart_ = kStartPaceMs;
  bool startFlag_ = true;
  std::atomic<int> transferring_{0};
  std::atomic<int> sourceCount_{0};
  std::atomic<uint64_t> freeSpace_{0};
};
