/*
 * Implements PartChecks: every member but the static check takes the one lock for a single read or
 * change. A part's check goes take (task thread, marks it under check), check (another thread,
 * hashes the part's bytes), then applyVerdict (task thread, clears the mark, sets a passed part);
 * drop ends a check without a verdict.
 */
#include "transfers/partial/PartChecks.h"

#include "core/StringTable.h"
#include "foundation/FileHash.h"
#include "foundation/Hash.h"
#include "foundation/SafeText.h"
#include "foundation/TaskThread.h"
#include "foundation/UIGateway.h"
#include "v4oru/file/file.h"
#include "v4oru/file/file_system.h"

void PartChecks::reset(int partCount, bool hashSetKnown) {
  ScopedLock lock(&lock_);
  partMap_.resize(partCount);
  // Every part starts out of check; take indexes underCheck_ without bounds checks, so first..last
  // must lie within partCount.
  underCheck_.assign(static_cast<size_t>(partCount), false);
  hashSetKnown_ = hashSetKnown;
}

std::vector<PartChecks::Check> PartChecks::take(int first, int last,
                                                const std::function<bool(int, Check&)>& ready) {
  assertTaskThread();
  std::vector<Check> out;
  for (int i = first; i <= last; ++i) {
    {
      ScopedLock lock(&lock_);
      if (partMap_.get(i) || underCheck_[static_cast<size_t>(i)]) continue;
    }
    Check check;
    if (!ready(i, check)) continue;
    // The part number is set here, whatever ready wrote.
    check.part = i;
    out.push_back(check);
    // Marked only after ready accepted the part; a skipped part stays free for a later take.
    ScopedLock lock(&lock_);
    underCheck_[static_cast<size_t>(i)] = true;
  }
  return out;
}

PartChecks::Verdict PartChecks::check(const std::string& dataPath, const Check& check) {
  // Reading and hashing a part takes long enough to stall every connection of the task thread.
  assertNotTaskThread();
  std::unique_ptr<i4_file> file(
      i4_open_file(dataPath.c_str(), I4_FILE_READ | I4_FILE_REGULAR | I4_FILE_NOFOLLOW));
  uint8_t actual[kHashLength];
  if (!file || !hashFileRange(actual, file.get(), check.start, check.end))
    return Verdict::Unreadable;
  return hashEqual(actual, check.expected) ? Verdict::Passed : Verdict::Corrupt;
}

bool PartChecks::applyVerdict(const Check& check, Verdict verdict, const char* fileName) {
  assertTaskThread();
  // Cleared first for every verdict, so a part that failed can be taken again and checked anew.
  drop(check.part);
  if (verdict == Verdict::Passed) {
    setPassed(check.part);
    return true;
  }
  reportFailure(verdict, fileName, check.part);
  return false;
}

void PartChecks::reportFailure(Verdict verdict, const char* fileName, int part) {
  // Passed prints nothing; the file name goes through safeText before reaching the console.
  if (verdict == Verdict::Corrupt)
    getUIGateway()->message("%s %s %s %d", uiText(TextId::CorruptionFound).c_str(),
                            safeText(fileName).c_str(), uiText(TextId::At).c_str(), part);
  else if (verdict == Verdict::Unreadable)
    getUIGateway()->message("ERROR file couldn't be hashed: %s ", safeText(fileName).c_str());
}

void PartChecks::drop(int part) {
  ScopedLock lock(&lock_);
  underCheck_[static_cast<size_t>(part)] = false;
}

bool PartChecks::anyUnderCheck() const {
  ScopedLock lock(&lock_);
  for (bool checking : underCheck_)
    if (checking) return true;
  return false;
}

bool PartChecks::isUnderCheck(int part) const {
  ScopedLock lock(&lock_);
  // A part outside the reset range reads as not under check rather than indexing past the vector.
  return part >= 0 && static_cast<size_t>(part) < underCheck_.size() &&
         underCheck_[static_cast<size_t>(part)];
}

void PartChecks::setPassed(int part) {
  ScopedLock lock(&lock_);
  partMap_.set(part, true);
}

bool PartChecks::passed(int part) const {
  ScopedLock lock(&lock_);
  return partMap_.get(part);
}

bool PartChecks::anyPassed() const {
  ScopedLock lock(&lock_);
  for (int i = 0; i < partMap_.getCount(); ++i)
    if (partMap_.get(i)) return true;
  return false;
}

bool PartChecks::allPassed() const {
  ScopedLock lock(&lock_);
  // Without the hash set this is false even with every bit set.
  if (!hashSetKnown_) return false;
  for (int i = 0; i < partMap_.getCount(); ++i)
    if (!partMap_.get(i)) return false;
  return true;
}

BitField PartChecks::map() const {
  ScopedLock lock(&lock_);
  return partMap_;
}

bool PartChecks::hashSetKnown() const {
  ScopedLock lock(&lock_);
  return hashSetKnown_;
}

void PartChecks::setHashSetKnown() {
  ScopedLock lock(&lock_);
  hashSetKnown_ = true;
}

bool PartChecks::needsPartFrom(const BitField& other) const {
  ScopedLock lock(&lock_);
  // Maps of different part counts are not compared: the answer is false.
  if (other.getCount() != partMap_.getCount()) return false;
  for (int i = 0; i < partMap_.getCount(); ++i)
    if (!partMap_.get(i) && other.get(i)) return true;
  return false;
}

bool PartChecks::hasPartFor(const BitField& other) const {
  ScopedLock lock(&lock_);
  if (other.getCount() != partMap_.getCount()) return false;
  for (int i = 0; i < partMap_.getCount(); ++i)
    if (partMap_.get(i) && !other.get(i)) return true;
  return false;
}

std::unique_ptr<FileMeta> PartChecks::shareOnce(const FileMeta& meta) {
  ScopedLock lock(&lock_);
  // Only the first call makes the entry; the test and the creation sit under one lock, so of two
  // concurrent callers one gets null.
  if (sharedEntry_) return nullptr;
  sharedEntry_ = std::make_unique<FileMeta>(&meta);
  sharedEntry_->setPath("");
  return std::make_unique<FileMeta>(sharedEntry_.get());
}

bool PartChecks::isShared() const {
  ScopedLock lock(&lock_);
  return sharedEntry_ != nullptr;
}

std::unique_ptr<FileMeta> PartChecks::sharedCopy() const {
  ScopedLock lock(&lock_);
  // A fresh entry made from the kept one, which stays owned here.
  return sharedEntry_ ? std::make_unique<FileMeta>(sharedEntry_.get()) : nullptr;
}
