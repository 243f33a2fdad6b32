#include "transfers/uploads/Upload.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "core/UserMeta.h"
#include "foundation/Hash.h"
#include "foundation/LittleEndian.h"
#include "foundation/UIGateway.h"
#include "transfers/partial/PartialFile.h"
#include "transfers/peers/Peer.h"
#include "v4oru/file/file_system.h"

namespace {

int64_t partOf(int64_t offset) {
  return offset / Upload::kPartSize;
}

}  // namespace

Upload::Upload(std::unique_ptr<i4_file> file, Peer* connection, std::string name,
               UploadOwner* owner)
    : Upload(connection, std::move(name), owner) {
  file_ = std::move(file);
}

Upload::Upload(Peer* connection, std::string name, UploadOwner* owner)
    : owner_(owner), name_(std::move(name)), connection_(PeerHandle::acquired(connection)) {
  showUser(connection);
}

// The connection's use goes with the handle, and only while the connection exists: an upload
// whose last block is freed by its connection's destructor gives nothing back to it.
Upload::~Upload() = default;

void Upload::showUser(Peer* connection) {
  if (connection) userAddress_ = connection->remoteIp();
  ScopedLock lock(&mutex_);
  hasUser_ = connection != nullptr;
  userName_.clear();
  if (!connection) return;
  user_.assignIdentity(&connection->user());
  userName_ = connection->getName();
}

void Upload::setFileHash(const uint8_t* hash) {
  hashCopy(hash_, hash);
}

void Upload::setRanges(const uint32_t starts[3], const uint32_t ends[3]) {
  if (getBytesSent() > 0 && partOf(starts_[0]) != partOf(starts[0]) && owner_) {
    owner_->partCompleted(this);
  }
  for (int i = 0; i < 3; ++i) {
    bool valid = starts[i] < ends[i];
    starts_[i] = valid ? starts[i] : 0;
    ends_[i] = valid ? ends[i] : 0;
  }
  // A range that crossed with its own request, or that a request made after the upload finished
  // repeats, must not go out twice.
  int kept = 0;
  for (int i = 0; i < 3; ++i) {
    bool done = false;
    for (int d = 0; d < kDoneRanges; ++d) {
      done = done || (ends_[i] != 0 && starts_[i] == doneStarts_[d] && ends_[i] == doneEnds_[d]);
    }
    if (done) continue;
    starts_[kept] = starts_[i];
    ends_[kept] = ends_[i];
    ++kept;
  }
  for (int i = kept; i < 3; ++i) starts_[i] = ends_[i] = 0;
  if (!(starts_[0] < position_ && position_ < ends_[0])) position_ = starts_[0];
  // A request that repeats only what was sent has been served in full: its user stays the one
  // whose next request is still taken.
  rangesDone_ = ends_[0] == 0 && ends_[1] == 0 && ends_[2] == 0;
}

void Upload::rangeDone() {
  for (int d = kDoneRanges - 1; d > 0; --d) {
    doneStarts_[d] = doneStarts_[d - 1];
    doneEnds_[d] = doneEnds_[d - 1];
  }
  doneStarts_[0] = starts_[0];
  doneEnds_[0] = ends_[0];
  for (int i = 0; i < 2; ++i) {
    starts_[i] = starts_[i + 1];
    ends_[i] = ends_[i + 1];
  }
  starts_[2] = ends_[2] = 0;
  position_ = starts_[0];
  if (ends_[0] == 0) rangesDone_ = true;
}

Peer* Upload::connectionForSending() {
  return closed_ ? nullptr : connection_.getRemembered();
}

void Upload::sendNext() {
  if (paused_) return;
  Peer* connection = connectionForSending();
  // Blocks lost with a connection the upload left go first.
  const bool resend = connection && !lost_.empty();
  if (connection && (resend || position_ < ends_[0])) {
    const int64_t from = resend ? lost_.front().first : position_;
    const int64_t to = resend ? lost_.front().second : ends_[0];
    int64_t length = std::min<int64_t>(blockSize_, to - from);
    // The upload's blocks count against the connection's cap like any answer: two of them fit
    // in it, and one waits while it would go over.
    if (int64_t cap = connection->sendQueueCap(); cap != TCPConnection::kNoSendQueueCap) {
      length = std::max<int64_t>(1, std::min<int64_t>(length, cap / 2 - kBlockHeader - 5));
      int64_t queued = connection->queuedBytes();
      if (queued > 0 && queued + length + kBlockHeader + 5 > cap) {
        ++heldBack_;
        return;
      }
    }
    if (owner_ && !owner_->mayRead(length)) {
      ++heldBack_;
      return;
    }
    int64_t blockEnd = from + length;
    auto packet =
        std::make_unique<UploadPacket>(this, static_cast<uint32_t>(from), static_cast<int>(length));
    if (readAt(packet->blockBytes(), from, static_cast<int>(length), to)) {
      packet->queuedOn(connection->id(), static_cast<uint32_t>(from),
                       static_cast<uint32_t>(blockEnd));
      connection->markActive();
      connection->sendPacket(std::move(packet));
      if (resend) {
        if (blockEnd < to) {
          lost_.front().first = static_cast<uint32_t>(blockEnd);
        } else {
          lost_.erase(lost_.begin());
        }
        return;
      }
      position_ = blockEnd;
      if (position_ < ends_[0]) return;
      if (ends_[1] != 0 && partOf(starts_[0]) != partOf(starts_[1]) && owner_) {
        owner_->partCompleted(this);
      }
      rangeDone();
      return;
    }
  }
  // Every range sent, the connection gone, a position outside the ranges, or a read failure.
  if (owner_) owner_->endUpload(this);
}

void Upload::sample(int ms) {
  sampleTime_ += ms;
  if (sampleTime_ <= kSampleMs) return;
  uint64_t sent = getBytesSent();
  const float rate = samples_.add(static_cast<float>(sent - bytesAtSample_) / sampleTime_);
  rate_ = rate;
  sampleTime_ = 0;
  bytesAtSample_ = sent;
  blockSize_ = blockSizeFor(rate);
}

void Upload::sampleFinished(Measure& m, int ms) {
  m.watch.advance(ms, 0);
  m.sampleTime += ms;
  if (m.sampleTime <= kSampleMs) return;
  m.rate = m.samples.add(static_cast<float>(m.unsampledBytes) / m.sampleTime);
  m.sampleTime = 0;
  m.unsampledBytes = 0;
  m.blockSize = blockSizeFor(m.rate);
}

float Upload::RateSamples::add(float sample) {
  samples[index] = sample;
  index = (index + 1) % kRateSamples;
  taken = std::min(taken + 1, kRateSamples);
  float sum = 0;
  for (float s : samples) sum += s;
  return sum / static_cast<float>(taken);
}

int Upload::blockSizeFor(float rate) {
  double size = (rate / 20.0 + 1.0) * kInitialBlockSize;
  return size >= kMaxBlockSize ? kMaxBlockSize : static_cast<int>(size);
}

void Upload::Watch::advance(int ms, uint64_t sent) {
  bytes += sent;
  stepMs += ms;
  while (stepMs >= kWatchStepMs) {
    stepMs -= kWatchStepMs;
    stepBytes[index] = bytes;
    bytes = 0;
    index = (index + 1) % kWatchSteps;
    if (steps < kWatchSteps) ++steps;
  }
}

uint64_t Upload::Watch::total() const {
  uint64_t sum = bytes;
  for (uint64_t b : stepBytes) sum += b;
  return sum;
}

uint64_t Upload::getBytesTaken() const {
  const uint64_t sent = getBytesSent();
  Peer* peer = closed_ ? nullptr : connection_.get();
  const int64_t notTaken = peer ? peer->bytesNotTaken() : 0;
  if (notTaken <= 0) return sent;
  return sent > static_cast<uint64_t>(notTaken) ? sent - static_cast<uint64_t>(notTaken) : 0;
}

uint64_t Upload::takenSinceWatch() const {
  const uint64_t taken = getBytesTaken();
  return taken > takenAtWatch_ ? taken - takenAtWatch_ : 0;
}

void Upload::watch(int ms) {
  if (paused_) return;
  // The system is asked what the downloader took once a step, as the step closes.
  if (watch_.stepMs + ms < kWatchStepMs) {
    watch_.advance(ms, 0);
    return;
  }
  const uint64_t taken = takenSinceWatch();
  watch_.advance(ms, taken);
  takenAtWatch_ += taken;
}

bool Upload::movedLessThanABlock() const {
  return watch_.steps >= kWatchSteps && watch_.total() < static_cast<uint64_t>(blockSize_);
}

Upload::Measure Upload::measure() const {
  Measure m;
  m.sampleTime = sampleTime_;
  m.samples = samples_;
  m.unsampledBytes = getBytesSent() - bytesAtSample_;
  m.blockSize = blockSize_;
  m.rate = rate_;
  m.watch = watch_;
  m.watch.bytes += takenSinceWatch();
  return m;
}

void Upload::continueMeasure(const Measure& m) {
  sampleTime_ = m.sampleTime;
  samples_ = m.samples;
  // Counted modulo 2^64: the next sample sees the old upload's unsampled bytes plus this one's.
  bytesAtSample_ = getBytesSent() - m.unsampledBytes;
  blockSize_ = m.blockSize;
  rate_ = m.rate;
  // Another file or range asked on the same connection does not start the watch afresh.
  watch_ = m.watch;
  takenAtWatch_ = getBytesTaken();
}

Upload::Progress Upload::progress() const {
  Progress p;
  std::copy(std::begin(doneStarts_), std::end(doneStarts_), p.starts);
  std::copy(std::begin(doneEnds_), std::end(doneEnds_), p.ends);
  p.position = position_;
  return p;
}

void Upload::continueProgress(const Progress& p) {
  std::copy(std::begin(p.starts), std::end(p.starts), doneStarts_);
  std::copy(std::begin(p.ends), std::end(p.ends), doneEnds_);
  position_ = p.position;
}

float Upload::getEstimatedRate() const {
  if (samples_.samples[kRateSamples - 1] == 0 && rate_ < 5.0f) return 5.0f;
  return rate_;
}

bool Upload::readBlock(uint8_t* destination, int length) {
  const int64_t limit = position_ < ends_[0] ? ends_[0] : position_ + length;
  return readAt(destination, position_, length, limit);
}

bool Upload::readAt(uint8_t* destination, int64_t from, int length, int64_t limit) {
  if (length <= 0) return false;
  // A block reaching past the end of the file reads short and is refused: it is never filled with
  // anything but the file (and the read needs no size asked first).
  if (length > kReadAhead / 2) return readFile(destination, from, length) == length;
  const bool held = aheadLength_ > 0 && from >= aheadStart_ &&
                    from + length <= aheadStart_ + aheadLength_ && freshness() == aheadFreshness_;
  if (!held) {
    if (!ahead_) ahead_ = std::make_unique_for_overwrite<uint8_t[]>(kReadAhead);
    // Taken before the read: a change while it runs makes the next block read again.
    aheadFreshness_ = freshness();
    aheadLength_ = 0;
    const int64_t want = std::clamp<int64_t>(limit - from, length, kReadAhead);
    const int64_t got = readFile(ahead_.get(), from, want);
    if (got < length) return false;
    aheadStart_ = from;
    aheadLength_ = got;
  }
  std::memcpy(destination, ahead_.get() + (from - aheadStart_), static_cast<size_t>(length));
  return true;
}

int64_t Upload::readFile(uint8_t* buffer, int64_t offset, int64_t length) {
  if (!file_ || file_->seek(offset) != offset) return -1;
  int64_t got = 0;
  while (got < length) {
    const int n = file_->read(buffer + got, static_cast<int>(length - got));
    if (n <= 0) break;
    got += n;
  }
  return got;
}

bool Upload::connectionLost(Peer* peer) {
  if (!connection_.refersTo(peer)) return false;
  closed_ = true;
  // The going connection left the directory first, so the handle gives nothing back.
  connection_.reset();
  showUser(nullptr);
  return true;
}

bool Upload::connectionClosed(Peer* peer) {
  if (!connection_.refersTo(peer)) return false;
  closed_ = true;
  connection_.reset();
  showUser(nullptr);
  return true;
}

bool Upload::connectionReplaced(Peer* from, Peer* to) {
  if (!to || !connection_.refersTo(from) || closed_) return false;
  // The use on the new connection is taken before the old one's is given back.
  connection_ = PeerHandle::acquired(to);
  showUser(to);
  return true;
}

bool Upload::getUser(UserMeta& out) {
  ScopedLock lock(&mutex_);
  if (!hasUser_) return false;
  out.assign(&user_);
  return true;
}

bool Upload::isUser(const UserMeta* user) {
  ScopedLock lock(&mutex_);
  return hasUser_ && user_.isSameUser(user);
}

bool Upload::isConnection(const Peer* peer) {
  return connection_.refersTo(peer);
}

bool Upload::getUserName(std::string& out) {
  ScopedLock lock(&mutex_);
  if (!hasUser_) return false;
  out = userName_;
  return true;
}

void Upload::blockSent() {
  if (owner_) owner_->blockSent(this);
}

void Upload::blockDropped(uint64_t queuedOn, uint32_t start, uint32_t end) {
  if (!owner_ || closed_) return;
  // Lost with the upload's own connection: the upload ends with it.
  Peer* connection = connection_.get();
  if (!connection || connection->id() == queuedOn) return;
  lost_.emplace_back(start, end);
  ++heldBack_;
}

PartUpload::PartUpload(PartialFile* partial, Peer* connection, UploadOwner* owner)
    : Upload(connection, fileNameOf(partial) ? fileNameOf(partial) : "", owner),
      partial_(partial) {}

PartUpload::~PartUpload() {
  partial_->release();
}

int64_t PartUpload::readFile(uint8_t* buffer, int64_t offset, int64_t length) {
  if (switched_) return Upload::readFile(buffer, offset, length);
  int64_t count = 0;
  switch (partial_->readPresent(buffer, offset, offset + length, count)) {
    case PartialFile::kRead:
      return count;
    case PartialFile::kReadDone: {
      // Completion moved the file; its record follows it, so the name it was given there is the
      // one to open (it may differ from the download's name).
      std::string path = partial_->getMeta().path.c_str();
      std::unique_ptr<i4_file> file(i4_open_file(path.c_str(), I4_FILE_READ | I4_FILE_REGULAR));
      if (!file) return -1;
      file_ = std::move(file);
      switched_ = true;
      return Upload::readFile(buffer, offset, length);
    }
    default:
      return -1;
  }
}

uint64_t PartUpload::freshness() const {
  // Bytes of the completed file stay good; a partial file's stay good while none went missing
  // again, and none is served once the file is gone.
  if (switched_) return ~uint64_t{0};
  if (partial_->getDataState() == PartialFile::kGone) return ~uint64_t{0} - 1;
  return partial_->reopenCount();
}

namespace {

// Freed packets kept by each thread, up to kMax.
struct SparePackets {
  static constexpr int kMax = 8;
  void* items[kMax] = {};
  int count = 0;
  ~SparePackets();
};

// Set once the thread's spares are gone (at its exit), so packets freed after that go straight
// back to the allocator.
thread_local bool sparesGone = false;

SparePackets::~SparePackets() {
  while (count > 0) ::operator delete(items[--count]);
  sparesGone = true;
}

SparePackets* spares() {
  if (sparesGone) return nullptr;
  thread_local SparePackets kept;
  return &kept;
}

}  // namespace

void* UploadPacket::operator new(size_t size) {
  // The class is final: every request is for one packet's size.
  if (SparePackets* kept = spares(); kept && kept->count > 0) return kept->items[--kept->count];
  return ::operator new(size);
}

void UploadPacket::operator delete(void* memory) {
  if (!memory) return;
  if (SparePackets* kept = spares(); kept && kept->count < SparePackets::kMax) {
    kept->items[kept->count++] = memory;
    return;
  }
  ::operator delete(memory);
}

UploadPacket::UploadPacket(Upload* upload, uint32_t start, int length)
    : TCPPacket(frameFor(this, length), length + Upload::kBlockHeader, kPacketProtocol),
      upload_(upload) {
  upload_->addRef();
  // Opcode, file hash, start, end: written in place, as the block's bytes will be.
  uint8_t* fields = static_cast<uint8_t*>(file()->memory_at(kFrameHeaderSize));
  fields[0] = PeerOp::DataBlock;
  std::memcpy(fields + 1, upload->fileHash(), 16);
  storeLE32(fields + 17, start);
  storeLE32(fields + 21, start + static_cast<uint32_t>(length));
  file()->seek(getTotalSize());
}

UploadPacket::~UploadPacket() {
  if (queuedOn_ != 0 && !sent_) upload_->blockDropped(queuedOn_, start_, end_);
  upload_->release();
}

void UploadPacket::queuedOn(uint64_t peerId, uint32_t start, uint32_t end) {
  queuedOn_ = peerId;
  start_ = start;
  end_ = end;
}

int UploadPacket::writeOut(i4_file* out, int& bytes) {
  int result = TCPPacket::writeOut(out, bytes);
  if (bytes > 0) upload_->addBytesSent(bytes);
  return result;
}

void UploadPacket::onSent() {
  sent_ = true;
  upload_->blockSent();
}
