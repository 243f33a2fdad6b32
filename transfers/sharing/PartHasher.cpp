/*
 * Splits a file into kPartSize parts, hashes them on the caller plus helper threads, and folds the
 * part hashes into one file hash. hashFileParts sizes the vector first. Every worker then claims
 * part indexes from one shared atomic counter and writes each hash only into its own slot. A
 * shared failure flag and the optional cancel flag stop all workers between parts, and either one
 * empties the result. fileHashFromParts takes that ordered list.
 */
#include "transfers/sharing/PartHasher.h"

#include <algorithm>
#include <memory>
#include <thread>

#include "foundation/FileHash.h"
#include "foundation/Md4.h"
#include "v4oru/file/file_system.h"

namespace {

// Hashes parts taken from next until none is left, a read fails or cancel is set.
void hashSomeParts(const char* path, int64_t length, std::vector<PartHash>& parts,
                   std::atomic<size_t>& next, std::atomic<bool>& failed,
                   const std::atomic<bool>* cancel) {
  // Each worker opens its own handle, so no file position is shared between threads; a failed open
  // stops the others at their next check.
  std::unique_ptr<i4_file> file(i4_open_file(path, I4_FILE_READ | I4_FILE_REGULAR));
  if (!file) {
    failed.store(true);
    return;
  }
  for (;;) {
    if (failed.load() || (cancel != nullptr && cancel->load())) return;
    // fetch_add hands each index out once: with 3 parts, the claims 0, 1 and 2 are hashed, and any
    // later claim (3, 4, ...) ends its worker.
    size_t index = next.fetch_add(1);
    if (index >= parts.size()) return;
    int64_t start = static_cast<int64_t>(index) * kPartSize;
    // The last part ends at length; for a length of 2*kPartSize, index 2 gives start == end, the
    // empty part.
    int64_t end = start + kPartSize < length ? start + kPartSize : length;
    if (!hashFileRange(parts[index].data(), file.get(), start, end)) {
      failed.store(true);
      return;
    }
  }
}

}  // namespace

int defaultPartHashThreads() {
  unsigned cores = std::thread::hardware_concurrency();
  return cores >= 2 ? static_cast<int>(cores / 2) : 1;
}

int hashFileParts(const char* path, std::vector<PartHash>& parts, int threads,
                  const std::atomic<bool>* cancel) {
  parts.clear();
  if (path == nullptr) return 0;
  int64_t length = 0;
  {
    std::unique_ptr<i4_file> probe(i4_open_file(path, I4_FILE_READ | I4_FILE_REGULAR));
    if (!probe) return 0;
    length = probe->size();
  }
  if (length < 0) return 0;
  // s / P + 1 parts: an exact multiple ends with an empty part.
  parts.resize(static_cast<size_t>(length / kPartSize + 1));
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  size_t helpers = threads > 1 ? static_cast<size_t>(threads - 1) : 0;
  // The caller hashes too, and a helper beyond the parts left would find nothing to claim: a
  // one-part file gets no helper.
  if (helpers > parts.size() - 1) helpers = parts.size() - 1;
  std::vector<std::thread> pool;
  pool.reserve(helpers);
  for (size_t i = 0; i < helpers; ++i) {
    pool.emplace_back(hashSomeParts, path, length, std::ref(parts), std::ref(next),
                      std::ref(failed), cancel);
  }
  hashSomeParts(path, length, parts, next, failed, cancel);
  for (std::thread& t : pool) t.join();
  if (failed.load() || (cancel != nullptr && cancel->load())) {
    parts.clear();
    return 0;
  }
  return static_cast<int>(parts.size());
}

bool fileHashFromParts(const std::vector<PartHash>& parts, uint8_t fileHash[16]) {
  if (parts.empty()) return false;
  if (parts.size() == 1) {
    std::copy(parts[0].begin(), parts[0].end(), fileHash);
    return true;
  }
  Md4Context context;
  md4Init(&context);
  for (const PartHash& part : parts) md4Update(&context, part.data(), part.size());
  md4Final(fileHash, &context);
  return true;
}
