#pragma once
// Who gets this client's upload bandwidth: a small, self-tuning set of upload slots, each
// contacting the next user taken from the upload queue or serving one upload. The pool runs as a
// time slice on the task thread, listens to the peer events, answers part requests (0x47), sends
// queue ranks (0x5C) and measures the total upload rate for its slot tester.
//
// Lock order: the pool's lock, then a slot's, then an upload's; none is taken twice. Everything
// that walks or sorts the slot list holds the pool's lock, including the end of an upload whose
// last block went out.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/RefCounter.h"
#include "foundation/RefHandle.h"
#include "foundation/TimeSliceTask.h"
#include "transfers/peers/PeerEventHandler.h"
#include "transfers/peers/PeerHandle.h"
#include "transfers/peers/PeerServices.h"
#include "transfers/uploads/SlotTester.h"
#include "transfers/uploads/Upload.h"
#include "transfers/uploads/UploadQueue.h"

class CoreOptions;
class FileMeta;
class PartialFile;
class PeerList;
class UploadPool;

// What the pool needs of the shared files and the socket pool.
class UploadFiles {
 public:
  virtual ~UploadFiles() = default;
  struct SharedFile {
    // Empty for a download shared while incomplete.
    std::string path;
    std::string name;
    int priority = 0;
  };
  // The shared file of that hash; false when none.
  virtual bool findShared(const uint8_t* hash, SharedFile* out) = 0;
  // The partial file of the download of that hash with one use for the caller, or null.
  virtual PartialFile* findPartial(const uint8_t* hash) = 0;
  // The socket pool's total upload rate (bytes per ms).
  virtual float socketUploadRate() = 0;
};

// A slot as the user interfaces see it; safe from any thread.
class UploadSlotInterface : public RefCounter {
 public:
  virtual float getRate() = 0;
  virtual bool getUser(UserMeta& out) = 0;
  virtual std::string getFileName() = 0;
};

class UploadSlot : public UploadSlotInterface, public UploadOwner {
 public:
  static constexpr int kContactLimitMs = 90000;
  // A contact refused for the connection limit is tried again after 60000 ms.
  static constexpr int kRetryStartMs = 30000;
  // A user told to start (0x55) asks for its parts at once; one that asks for nothing this long
  // gives its turn up, so a user that answers our call and then says nothing holds the slot for
  // moments, not for the contact limit. Room for a few round trips over a slow, busy link.
  static constexpr int kStartLimitMs = 10000;

  explicit UploadSlot(UploadPool& pool);
  // Its users go back to the head of their lines; the upload is paused and released.
  ~UploadSlot() override;

  // The rest run with the pool's lock held.
  void tick(int ms);
  void contactPending();
  // A request that no slot's takeRanges took: a file switch, or the start of an upload.
  bool handleRequest(Peer* connection, const PartRequest& request);
  // New ranges for this slot's upload when it sends that file over that connection.
  bool takeRanges(Peer* connection, const PartRequest& request);
  bool offerPeer(Peer* peer);
  bool peerRemoved(Peer* peer);
  void peerReplaced(Peer* from, Peer* to);
  // With a file hash, only an upload of that file ends.
  bool connectionClosed(Peer* peer, const uint8_t* hash = nullptr);
  bool connectFailed(uint32_t ip, int port);
  bool callbackFailed(uint32_t serverIp, uint32_t clientId);
  // A request no slot took: 0x57 when this slot's last upload was on that connection.
  bool answerLate(Peer* peer);
  void resetPending();
  // Resets the pending user when it is that peer's user; true when it was.
  bool dropPendingOf(Peer* peer);
  void pause();
  void resume();
  // The blocks its upload held back for the connection's send-queue cap, while they fit now.
  void sendHeldBack();
  float idleBonus() const { return upload_ ? 0.0f : SlotTester::kIdleBonus; }
  int priority() const { return priority_; }
  bool hasUpload() const { return upload_ != nullptr; }
  bool hasPending() const { return pending_ != nullptr; }
  Upload* upload() const { return upload_; }

  // UploadOwner, with the pool's lock held (blockSent takes it).
  void partCompleted(Upload* upload) override;
  void endUpload(Upload* upload) override;
  void blockSent(Upload* upload) override;
  bool mayRead(int64_t bytes) override;

  // Any thread.
  float getRate() override;
  bool getUser(UserMeta& out) override;
  std::string getFileName() override;
  // The upload's user, else the pending user's name; false when the slot has neither.
  bool getUserName(std::string& out);

 private:
  Upload* makeUpload(const uint8_t* hash, Peer* connection);
  // Sends 0x55 to the pending user on that connection, holding a use of it until the upload is
  // made or the user given up. The start limit goes on from the first offer.
  void acceptOn(Peer* peer);
  void startUpload(Peer* connection, const PartRequest& request);
  // The user whose upload holds the slot asks for another file on the same connection: an upload
  // of that file takes the old one's place, so the request is neither dropped nor answered from
  // the wrong file.
  void switchFile(Peer* connection, const PartRequest& request);
  // The upload (with the slot's use) becomes the slot's and starts on the request's ranges.
  void install(Upload* upload, const PartRequest& request);
  // The pending user goes back to the head of the line it was taken from.
  void requeuePending();
  // Someone other than the upload's user waits in the queue.
  bool othersWait();
  // The upload moved less than one block in a minute while others wait: its user is told (0x57)
  // and the slot goes to the next user.
  void endSlowUpload();

  UploadPool& uploadPool_;
  i4_mutex mutex_;
  bool retry_ = false;
  int contactTime_ = 0;
  // What the pending user had of offers (0x55), counted from the first one: a new connection of
  // its user is offered the slot again, but the time to ask goes on, also for a user given back
  // and taken again (the time between two slices counts nothing, so it is given back once only).
  OfferSpent offer_;
  int priority_ = UploadQueue::kNoPriority;
  Upload* upload_ = nullptr;
  std::unique_ptr<UserMeta> pending_;
  // The address the pending user asked from, counted again when it goes back to the queue.
  uint32_t pendingAddress_ = 0;
  // The connection 0x55 went to, holding one use, until the user's request arrives.
  PeerHandle pendingPeer_;
  // 0x55 went over a connection the user already had when the slot took it, not over one the slot
  // made to reach it: when that connection goes before the user asks, the user may never have had
  // the offer (its close can be seen after the slot found it connected), so it keeps its place and
  // is called back where it listens. Once: a user given back for that before is not again.
  bool offeredOnItsOwn_ = false;
  // The connection of the upload that last sent all it was asked for (no use held): a request
  // from it that comes a moment late is still served while the slot has nothing else to do.
  PeerHandle finishedPeer_;
  // The rate figures of that upload, for the one serving its late request.
  Upload::Measure finishedMeasure_;
  // Where that upload stood in its file, for a request of the same file.
  Upload::Progress finishedProgress_;
  uint8_t finishedHash_[16] = {};
  // What the views show of that upload while its rate over the last samples is not nothing,
  // guarded by the lock. A downloader that reads slower than its blocks are handed to the socket
  // asks again only after each upload has ended: it is downloading all along, and the views show
  // it so.
  struct FinishedView {
    bool shown = false;
    std::string fileName;
    bool hasUser = false;
    UserMeta user;
    std::string userName;
    float rate = 0;
  };
  FinishedView finishedView_;
  // The finished upload's connection forgotten, and with it what the views show of it.
  void forgetFinished();
  // The views follow the finished upload's measure; it leaves them once that is empty.
  void updateFinishedView();
  // With the lock held: the finished upload is what the slot shows.
  bool showsFinished() const { return !upload_ && !pending_ && finishedView_.shown; }
};

// What the console's views show of the slots and the queue, copied under the pool's lock so the
// caller prints without holding it.
struct UploadSlotView {
  std::string fileName;
  // False for a slot with neither an upload nor a user being contacted.
  bool hasUser = false;
  std::string user;
  float rate = 0;
};
struct UploadQueueView {
  struct Entry {
    // False when no shared file has the entry's hash (any more).
    bool shared = false;
    std::string fileName;
    int priority = 0;
    std::vector<std::string> users;
  };
  int waiting = 0;
  std::vector<Entry> entries;
};

// A total upload rate (bytes per ms): the bytes of the last Upload::kRateSamples samples of more
// than Upload::kSampleMs each (those since sending began, when fewer), over their time, so it
// never reads above what went out in them. Taken from what went out as a whole, not summed
// from the uploads' own rates, which lag over windows of their own: one upload's rate still
// holds what it sent before a second came to share the line, or before it handed the line over.
class SentRate {
 public:
  // Bytes that went out in the last ms.
  void add(int ms, uint64_t bytes);
  float rate() const { return rate_; }

 private:
  int64_t sampleMs_ = 0;
  uint64_t sampleBytes_ = 0;
  // Samples not taken yet are 0 ms and 0 bytes.
  int64_t ms_[Upload::kRateSamples] = {};
  uint64_t bytes_[Upload::kRateSamples] = {};
  int index_ = 0;
  float rate_ = 0;
};

class UploadPool : public TimeSliceTask,
                   public PeerEventHandler,
                   public PeerUploads,
                   private SlotTesterHost {
 public:
  static constexpr int kStartSlots = 2;
  // Upload blocks are read from disk on the task thread: all uploads together read at most this
  // much between two of the pool's slices, so no pass waits long on the disk.
  static constexpr int64_t kReadPerPass = 4 * 1024 * 1024;

  UploadPool(PeerList& peers, UploadFiles& files, CoreOptions& options);
  ~UploadPool() override;
  UploadPool(const UploadPool&) = delete;
  UploadPool& operator=(const UploadPool&) = delete;

  // One slice: slot ticks, rank notices, the rate figures, the slot tester. True when blocks wait
  // for the next pass's reading allowance, so that pass comes without an idle wait.
  bool run(int32_t elapsedMs) override;
  void peerAdded(Peer* peer) override;
  void peerRemoved(Peer* peer) override;
  void peerReplaced(Peer* from, Peer* to) override;
  void connectFailed(uint32_t ip, int port) override;
  void requestParts(Peer* peer, const PartRequest& request) override;
  void connectionClosed(Peer* peer) override;
  void transferFinished(Peer* peer, const uint8_t* hash) override;
  void queueUser(Peer* peer, const uint8_t* hash) override;
  // The index server could not have the low-ID user call us back.
  void callbackFailed(uint32_t serverIp, uint32_t clientId);
  // Stop, on the task thread: every slot removed and released.
  void releaseSlots();
  // For the console's views.
  void lock() { mutex_.lock(); }
  void unlock() { mutex_.unlock(); }
  // The slots in list order and the queue's entries in order, each taken under the lock.
  std::vector<UploadSlotView> slotViews();
  UploadQueueView queueView();

  // With the lock held.
  // A rank of 0 (the user was not queued) is not sent.
  void addRank(Peer* peer, int rank);
  // The user on that connection, whose upload of that file had sent all it asked for, lost its
  // slot to another: a request of its that no slot takes is told (0x57) and the user queued again.
  void slotLost(Peer* peer, const uint8_t* hash);
  // Its upload starts: nothing is lost any more.
  void forgetSlotLost(Peer* peer);
  void dropRank(Peer* peer);
  void sortSlots();
  // Takes bytes from this pass's reading allowance; false (nothing taken) when they do not fit.
  bool takeRead(int64_t bytes);
  UploadQueue& queue() { return queue_; }
  SlotTester& tester() { return tester_; }
  const std::vector<Ref<UploadSlot>>& slots() const { return slots_; }
  PeerList& peers() { return peerList_; }
  UploadFiles& files() { return files_; }
  // The count every upload of the pool adds its bytes to.
  const std::shared_ptr<std::atomic<uint64_t>>& sentCount() const { return sent_; }
  i4_mutex& mutex() { return mutex_; }
  // Ascending priority, null last.
  static bool sortsBefore(const UploadSlot* a, const UploadSlot* b);

 private:
  struct RankNotice {
    // Resolves to nothing once the connection is gone; no use held.
    PeerHandle connection;
    int rank;
  };
  // A user whose request came after its slot went to another, queued again by the next slice
  // when its connection is still there: one that asked and left at once is not called back.
  struct LateUser {
    // No use held.
    PeerHandle connection;
    uint8_t hash[16];
  };
  Figures slotFigures() override;
  float currentRate() override;
  float uploadLimit() override;
  UploadSlot* addTestSlot() override;
  UploadSlot* pauseTestSlot() override;
  void removeSlot(UploadSlot* slot) override;
  void resumeSlot(UploadSlot* slot) override;
  void dropRanks(Peer* peer);
  // Each late user still connected joins the line of the file it asked for, at its end, with a
  // rank notice.
  void queueLateUsers();
  // The entry of that connection, or the end.
  static std::vector<LateUser>::iterator findLate(std::vector<LateUser>& users, Peer* peer);
  // Forgets a late user of that connection (of that file only, with a hash).
  void dropLateUser(Peer* peer, const uint8_t* hash);
  // The user ended the transfer on that connection: of that file only, with a hash.
  void endTransfer(Peer* peer, const uint8_t* hash);

  PeerList& peerList_;
  UploadFiles& files_;
  CoreOptions& options_;
  i4_mutex mutex_;
  std::vector<RankNotice> ranks_;
  // Every byte the pool's uploads wrote, and the count at the last slice.
  std::shared_ptr<std::atomic<uint64_t>> sent_ = std::make_shared<std::atomic<uint64_t>>(0);
  uint64_t sentAtSlice_ = 0;
  SentRate rate_;
  // At most one per connection, until the next slice.
  std::vector<LateUser> lateUsers_;
  // Connections whose slot went to another (slotLost), at most one entry each, until they ask,
  // start an upload, end the transfer or go: bounded by the connections the socket pool keeps.
  std::vector<LateUser> slotsLost_;
  // Read since the pass's slice began, and whether a block was refused meanwhile.
  int64_t readThisPass_ = 0;
  bool readRefused_ = false;
  SlotTester tester_{*this};
  std::vector<Ref<UploadSlot>> slots_;
  UploadQueue queue_;
};

// UploadFiles::findShared's answer for a shared record; false for none (null).
bool describeSharedFile(const FileMeta* file, UploadFiles::SharedFile* out);
