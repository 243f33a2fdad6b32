#pragma once
// The part checks of a partial file: which parts passed their check (the part map), whether the
// part hashes are known, which parts are handed out for a check and await its verdict, and the
// entry the incomplete file is shared under once a part passed.
//
// Threads: the task thread takes checks and applies verdicts; a check itself runs elsewhere
// (check); the resume check (hash thread) and the completion thread read and set the map. One
// lock guards all of the above; it is innermost and held alone.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/FileMeta.h"
#include "foundation/BitField.h"
#include "v4oru/threads/threads.h"

class PartChecks {
 public:
  // A finished part handed out for its check: where it lies and the hash it must have.
  struct Check {
    int part = 0;
    int64_t start = 0;
    int64_t end = 0;
    uint8_t expected[16] = {};
  };
  enum class Verdict { Passed, Corrupt, Unreadable };

  // A file of partCount parts, none passed, none under check.
  void reset(int partCount, bool hashSetKnown);

  // Task thread: the parts first..last that have neither passed nor are under check and that
  // `ready` fills a check for (called without the lock; false skips the part). Each is under
  // check from now on.
  std::vector<Check> take(int first, int last, const std::function<bool(int, Check&)>& ready);
  // Off the task thread: the part's bytes in the data file against its hash.
  static Verdict check(const std::string& dataPath, const Check& check);
  // Task thread: the part is no longer under check; a part that passed is set in the map (true),
  // any other verdict is reported for the file `fileName` (false).
  bool applyVerdict(const Check& check, Verdict verdict, const char* fileName);
  // Task thread: a check whose verdict is not wanted; the part waits for another check.
  void drop(int part);
  bool isUnderCheck(int part) const;
  bool anyUnderCheck() const;
  // The message for a part that failed its check, Corrupt or Unreadable.
  static void reportFailure(Verdict verdict, const char* fileName, int part);

  void setPassed(int part);
  bool passed(int part) const;
  bool anyPassed() const;
  // The hash set is known and every part passed.
  bool allPassed() const;
  BitField map() const;
  bool hashSetKnown() const;
  void setHashSetKnown();
  // Equal part counts, and the other map has a part this one lacks (needsPartFrom) or lacks one
  // this one has passed (hasPartFor).
  bool needsPartFrom(const BitField& other) const;
  bool hasPartFor(const BitField& other) const;

  // The entry to offer when the file is shared for the first time (made from `meta`, without a
  // path), or null when it was shared before.
  std::unique_ptr<FileMeta> shareOnce(const FileMeta& meta);
  // A copy of the shared entry, or null when the file was never shared.
  std::unique_ptr<FileMeta> sharedCopy() const;
  bool isShared() const;

 private:
  mutable i4_mutex lock_;
  BitField partMap_;
  bool hashSetKnown_ = false;
  // The parts handed out by take and not yet given a verdict.
  std::vector<bool> underCheck_;
  // Made once; the task thread reads it while a completion may make it.
  std::unique_ptr<FileMeta> sharedEntry_;
};
