#include "transfers/partial/DataFileHash.h"

#include <algorithm>
#include <vector>

#include "foundation/FileHash.h"

namespace {

// Most threads that check a completed file's parts at once (the completion thread among them).
constexpr int kMaxCompletionHashThreads = 4;

}  // namespace

bool hashDataFile(const std::string& path, uint8_t fileHash[kHashLength]) {
  PartHashing how;
  how.threads = std::min(defaultPartHashThreads(), kMaxCompletionHashThreads);
  how.refuseLinks = true;
  std::vector<PartHash> parts;
  return hashFileParts(path.c_str(), parts, how) > 0 && fileHashFromParts(parts, fileHash);
}
