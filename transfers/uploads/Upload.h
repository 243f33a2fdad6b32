#pragma once
// One upload: the byte ranges one other client asked for, from one file, sent over its connection
// as data blocks (0x46). Up to three requested ranges; at most two blocks queued on the
// connection, the next one queued when one has gone out; the block size follows the measured
// rate. PartUpload serves a file that is still downloading from its partial file.
//
// Everything runs on the task thread except getUser and getUserName, which take the upload's lock
// and read the upload's own copy of the user, never the connection.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/UserMeta.h"
#include "foundation/Packet.h"
#include "foundation/RefCounter.h"
#include "transfers/peers/PeerHandle.h"
#include "transfers/peers/PeerProtocol.h"
#include "v4oru/threads/threads.h"

class PartialFile;
class Peer;
class i4_file;

class Upload;

// The slot that owns an upload.
class UploadOwner {
 public:
  virtual ~UploadOwner() = default;
  // The send position crossed into another part.
  virtual void partCompleted(Upload* upload) = 0;
  // Nothing more to send (every range sent, or a read failed).
  virtual void endUpload(Upload* upload) = 0;
  // One of the upload's blocks went out: the owner takes its lock and calls sendNext.
  virtual void blockSent(Upload* upload) = 0;
  // Whether a block of that many bytes may be read from disk now; when not, the block is held back
  // and the owner sends it later with sendHeldBack.
  virtual bool mayRead(int64_t bytes) {
    (void)bytes;
    return true;
  }
};

class Upload : public RefCounter {
 public:
  static constexpr int64_t kPartSize = 9728000;
  static constexpr int kInitialBlockSize = 512;
  static constexpr int kRateSamples = 8;
  static constexpr int kSampleMs = 2000;
  static constexpr int kBlockHeader = PeerProtocol::kBlockHeader;
  // No block larger than a receiver takes.
  static constexpr int kMaxBlockSize = static_cast<int>(PeerProtocol::kMaxBlock);

  // Takes over the open file and one use of the connection.
  Upload(std::unique_ptr<i4_file> file, Peer* connection, std::string name, UploadOwner* owner);
  ~Upload() override;

  void setFileHash(const uint8_t* hash);
  const uint8_t* fileHash() const { return hash_; }

  // A new part request (0x47).
  void setRanges(const uint32_t starts[3], const uint32_t ends[3]);
  // Queues the next block, or ends the upload through its owner. A block that would take the
  // connection's send queue over its cap is held back (while anything else is queued there) and
  // owed: the owner sends it later with sendHeldBack. So is a block the owner does not let read.
  void sendNext();
  // The blocks held back, and the count cleared.
  int takeHeldBack() { return std::exchange(heldBack_, 0); }
  // Rate sampling, every slot tick.
  void sample(int ms);
  // The progress watch, every slot tick; nothing while paused.
  void watch(int ms);
  // Watched for a whole minute (the last kWatchSteps closed steps) and its downloader took less
  // than one block in it.
  bool movedLessThanABlock() const;
  // Bytes the downloader took in each of the last kWatchSteps steps of kWatchStepMs (a minute),
  // the time paused not counted: the slot gives up an upload that moved less than one block in
  // that time while others wait, so a downloader that takes next to nothing cannot hold a slot for
  // good. Taken means acknowledged by the far end, not handed to our socket: the buffers on the
  // way hold far more than a block, so what we hand over says nothing of what it reads.
  static constexpr int kWatchStepMs = 10000;
  static constexpr int kWatchSteps = 6;
  struct Watch {
    int stepMs = 0;
    // Complete steps watched, at most kWatchSteps.
    int steps = 0;
    int index = 0;
    uint64_t stepBytes[kWatchSteps] = {};
    // Sent in the step under way.
    uint64_t bytes = 0;
    void advance(int ms, uint64_t sent);
    uint64_t total() const;
  };
  // What the sampling has measured so far. A downloader's next request often comes just after
  // the last range went out, and is served by a new upload on the same connection: that one goes
  // on from the old figures, so uploads that each last less than a sample are still measured and
  // sized instead of starting over at 512-byte blocks and no rate.
  // The last kRateSamples samples of a rate (bytes per ms), in a ring. The rate is the mean of the
  // samples taken, not of the whole ring: an upload measured for four seconds shows what it sent
  // in them, not a quarter of it.
  struct RateSamples {
    float samples[kRateSamples] = {};
    int index = 0;
    // Taken so far, at most kRateSamples.
    int taken = 0;
    // Takes the sample in place of the oldest; the new rate.
    float add(float sample);
  };
  // What a block measures at that rate: a larger rate sends larger blocks, up to kMaxBlockSize.
  static int blockSizeFor(float rate);
  struct Measure {
    int sampleTime = 0;
    RateSamples samples;
    uint64_t unsampledBytes = 0;
    int blockSize = kInitialBlockSize;
    float rate = 0;
    Watch watch;
  };
  Measure measure() const;
  void continueMeasure(const Measure& m);
  // Sampling of a slot whose upload finished, until the next request on its connection: the
  // rate is the connection's, so uploads shorter than a sample are measured too.
  static void sampleFinished(Measure& m, int ms);
  // Where a finished upload stood: the ranges it completed last (most recent first) and its
  // position. A request that comes after the upload ended often repeats ranges already sent;
  // the upload that serves it goes on from here so those are not sent again.
  static constexpr int kDoneRanges = 3;
  struct Progress {
    uint32_t starts[kDoneRanges] = {};
    uint32_t ends[kDoneRanges] = {};
    int64_t position = 0;
  };
  Progress progress() const;
  void continueProgress(const Progress& p);
  // Length bytes at the send position into destination; false when they cannot all be read.
  // Within range 0 the bytes after them are read ahead too, for the blocks that follow.
  bool readBlock(uint8_t* destination, int length);
  // Bytes read from the file at once for the blocks of a range; a larger block is read alone.
  static constexpr int kReadAhead = 64 * 1024;
  // The connection is going: forgotten (its use is not given back, a connection under destruction
  // is never released). True when it was this upload's.
  bool connectionLost(Peer* peer);
  // The user ended the transfer (0x49, 0x56): the connection's use is given back and forgotten.
  bool connectionClosed(Peer* peer);
  // The user's other connection replaces this one (the use moves over); true when it was this
  // upload's.
  bool connectionReplaced(Peer* from, Peer* to);
  // The owner gave the upload up; blocks still queued do nothing when they go out.
  void detach() { owner_ = nullptr; }
  void setPaused(bool paused) { paused_ = paused; }
  bool isPaused() const { return paused_; }
  // Every requested range went out.
  bool rangesDone() const { return rangesDone_; }

  bool getUser(UserMeta& out);
  bool isUser(const UserMeta* user);
  bool isConnection(const Peer* peer);
  // Task thread: the connection while it exists, else null.
  Peer* connection() const { return connection_.get(); }
  // Task thread: the address the user's connection came from, also once it is gone (a low ID
  // names no address).
  uint32_t userAddress() const { return userAddress_; }
  // Copies the user's name (its address when it has none); false without a connection.
  bool getUserName(std::string& out);
  const std::string& getFileName() const { return name_; }
  float getRate() const { return rate_.load(); }
  float getEstimatedRate() const;
  int getBlockSize() const { return blockSize_; }
  int64_t getSendPosition() const { return position_; }
  uint64_t getBytesSent() const { return bytesSent_.load(); }
  // Of the bytes sent, those the downloader took: the connection's bytes not taken yet are its
  // last ones written, so they come off this upload's. Task thread.
  uint64_t getBytesTaken() const;
  void addBytesSent(int n) {
    bytesSent_.fetch_add(static_cast<uint64_t>(n));
    if (sentTotal_) sentTotal_->fetch_add(static_cast<uint64_t>(n));
  }
  // Every byte written for this upload is added to that count too, also those of blocks that go
  // out after the upload ended: a pool measures all its uploads together from one count.
  void countSentIn(std::shared_ptr<std::atomic<uint64_t>> total) { sentTotal_ = std::move(total); }
  // From a block's packet once it went out.
  void blockSent();
  // From a block's packet freed unsent with the connection it was queued on (peer id). When the
  // upload has moved to another connection of its user meanwhile (crossing greetings), the block
  // is owed: it goes again over that one, before anything else, from the owner's next tick.
  void blockDropped(uint64_t queuedOn, uint32_t start, uint32_t end);

 protected:
  // For PartUpload: no file yet.
  Upload(Peer* connection, std::string name, UploadOwner* owner);
  // The range 0 -> 1 -> 2 shift, once range 0 went out.
  void rangeDone();
  // Up to length bytes of the file at offset into buffer: the count read, short at the end of the
  // file (or where a partial file's missing bytes begin), 0 or less when nothing could be read.
  virtual int64_t readFile(uint8_t* buffer, int64_t offset, int64_t length);
  // Changes whenever bytes read earlier may no longer be served (a partial file's bytes missing
  // again, or the file gone).
  virtual uint64_t freshness() const { return 0; }
  // Length bytes at from into destination, through the read-ahead buffer; limit is the end of the
  // range being sent, beyond which nothing is read ahead.
  bool readAt(uint8_t* destination, int64_t from, int length, int64_t limit);
  Peer* connectionForSending();
  // What the downloader took that the watch has not counted yet.
  uint64_t takenSinceWatch() const;
  // The copy the views read, of the connection's user (null: none), under the lock.
  void showUser(Peer* connection);

  UploadOwner* owner_;
  i4_mutex mutex_;
  std::string name_;
  std::unique_ptr<i4_file> file_;
  // Bytes read ahead, [aheadStart_, aheadStart_ + aheadLength_), and the freshness they were
  // read at; allocated on first use.
  std::unique_ptr<uint8_t[]> ahead_;
  int64_t aheadStart_ = 0;
  int64_t aheadLength_ = 0;
  uint64_t aheadFreshness_ = 0;
  uint32_t starts_[3] = {};
  uint32_t ends_[3] = {};
  // The ranges sent in full, most recent first.
  uint32_t doneStarts_[kDoneRanges] = {};
  uint32_t doneEnds_[kDoneRanges] = {};
  int64_t position_ = 0;
  int sampleTime_ = 0;
  RateSamples samples_;
  uint64_t bytesAtSample_ = 0;
  int blockSize_ = kInitialBlockSize;
  Watch watch_;
  // The most taken (getBytesTaken) the watch has counted: the figure may dip when another
  // packet joins the socket's buffer, and only what lies above it counts again.
  uint64_t takenAtWatch_ = 0;
  bool paused_ = false;
  bool closed_ = false;
  bool rangesDone_ = false;
  // sendNext calls held back for the connection's send-queue cap or the owner's reading, or owed
  // for lost blocks.
  int heldBack_ = 0;
  // Blocks lost with a connection the upload left, [start, end), oldest first.
  std::vector<std::pair<uint32_t, uint32_t>> lost_;
  std::atomic<uint64_t> bytesSent_{0};
  // Shared with the pool, which may go before the upload's last blocks do.
  std::shared_ptr<std::atomic<uint64_t>> sentTotal_;
  // Holds one use of the connection; task thread only.
  PeerHandle connection_;
  uint32_t userAddress_ = 0;
  // What the views show of the connection's user, guarded by the lock: other threads never read
  // the connection itself, whose record the task thread changes and which it may free at any time.
  bool hasUser_ = false;
  UserMeta user_;
  std::string userName_;
  // Written by the pool's slices, read by the status views on other threads.
  std::atomic<float> rate_{0};
  uint8_t hash_[16] = {};
};

// The upload of a download shared while incomplete.
class PartUpload : public Upload {
 public:
  // Takes one use of the partial file (given with the call) and one of the connection.
  PartUpload(PartialFile* partial, Peer* connection, UploadOwner* owner);
  ~PartUpload() override;

 protected:
  int64_t readFile(uint8_t* buffer, int64_t offset, int64_t length) override;
  uint64_t freshness() const override;

 private:
  bool switched_ = false;
  PartialFile* partial_;
};

// A data block that reports its sending to its upload, which clocks the upload.
class UploadPacket final : public TCPPacket {
 public:
  // A packet is made and freed for every block, on the task thread: a few freed ones are kept
  // for the next blocks instead of going back to the allocator each time.
  static void* operator new(size_t size);
  static void operator delete(void* memory);

  // The frame of the block [start, start + length) of the upload's file, every field written;
  // the block's bytes go to blockBytes().
  UploadPacket(Upload* upload, uint32_t start, int length);
  ~UploadPacket() override;
  uint8_t* blockBytes() { return static_cast<uint8_t*>(file()->memory_at(kBlockAt)); }
  int writeOut(i4_file* out, int& bytes) override;
  void onSent() override;
  // The block's range, and the connection (peer id) it is queued on.
  void queuedOn(uint64_t peerId, uint32_t start, uint32_t end);

 private:
  static constexpr int kBlockAt = kFrameHeaderSize + Upload::kBlockHeader;
  // Frames of blocks up to the first block size (every block until the rate is first measured)
  // are kept in the packet itself, so that such a block costs one allocation, not two.
  static constexpr int kInlineFrame = kBlockAt + Upload::kInitialBlockSize;
  static uint8_t* frameFor(UploadPacket* packet, int length) {
    return length + kBlockAt <= kInlineFrame ? packet->inline_ : nullptr;
  }

  uint8_t inline_[kInlineFrame];
  Upload* upload_;
  uint64_t queuedOn_ = 0;
  uint32_t start_ = 0;
  uint32_t end_ = 0;
  bool sent_ = false;
};
