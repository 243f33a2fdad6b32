/*
 * Computes MD4 hashes of byte ranges, whole files, texts and part lists. hashFileParts sizes the
 * result vector first; then the caller and any helper threads take part indexes from one shared
 * atomic counter, each reading through its own file handle into that part's own slot, so part
 * order holds whatever thread hashed which. A shared failure flag, or the caller's cancel flag,
 * stops every thread before its next part, and either one empties the result.
 */
#include "foundation/FileHash.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>

#include "foundation/Hash.h"
#include "foundation/LL.h"
#include "foundation/Md4.h"
#include "v4oru/file/file.h"
#include "v4oru/file/file_system.h"

namespace {

// Reads are buffered in pieces this large: one system call per piece, not per kilobyte.
constexpr size_t kReadPiece = 64 * 1024;

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

FilePtr openForHashing(const char* path) {
  if (path == nullptr) return nullptr;
  FilePtr f(std::fopen(path, "rb"));
  // Our pieces bypass stdio's own buffer, so it needs none.
  if (f) std::setvbuf(f.get(), nullptr, _IONBF, 0);
  return f;
}

}  // namespace

bool hashFromPartHashes(uint8_t fileHash[16], int parts, LL* partHashes) {
  if (parts < 2) {
    auto* first = static_cast<uint8_t*>(partHashes->removeAt(0));
    if (first == nullptr) return false;
    hashCopy(fileHash, first);
    delete[] first;
    return true;
  }
  Md4Context context;
  md4Init(&context);
  LLNode* cursor = nullptr;
  while (void* item = LL::next(partHashes, cursor)) md4Update(&context, item, kHashLength);
  md4Final(fileHash, &context);
  return true;
}

bool hashFileRange(uint8_t hash[16], i4_file* stream, int64_t start, int64_t end) {
  if (end < start) return false;
  if (stream->seek(start) != start || stream->tell() != start) return false;
  auto piece = std::make_unique<uint8_t[]>(kReadPiece);
  Md4Context context;
  md4Init(&context);
  int64_t missing = end - start;
  while (missing > 0) {
    // A 150,000-byte range is read as 65,536, then 65,536, then 18,928 bytes.
    int want = missing < static_cast<int64_t>(kReadPiece) ? static_cast<int>(missing)
                                                          : static_cast<int>(kReadPiece);
    int got = 0;
    while (got < want) {
      int n = stream->read(piece.get() + got, want - got);
      // A zero or negative read before the piece is complete fails the whole hash, which stays
      // untouched because md4Final has not run; short positive reads are simply continued.
      if (n <= 0) return false;
      got += n;
    }
    md4Update(&context, piece.get(), static_cast<size_t>(got));
    missing -= got;
  }
  md4Final(hash, &context);
  return true;
}

namespace {

i4_file* openForParts(const char* path, bool refuseLinks) {
  return i4_open_file(path, I4_FILE_READ | I4_FILE_REGULAR | (refuseLinks ? I4_FILE_NOFOLLOW : 0));
}

// Hashes parts taken from next through its own handle until none is left, a read fails or the
// hashing is cancelled.
void hashSomeParts(i4_file* file, int64_t length, std::vector<PartHash>& parts,
                   std::atomic<size_t>& next, std::atomic<bool>& failed, const PartHashing& how) {
  for (;;) {
    if (failed.load() || (how.cancel != nullptr && how.cancel->load())) return;
    // Each index goes to exactly one thread; once the counter passes the last part, every thread
    // stops taking more.
    size_t index = next.fetch_add(1);
    if (index >= parts.size()) return;
    int64_t start = static_cast<int64_t>(index) * how.partSize;
    // With 9,728,000-byte parts a 19,456,000-byte file has 3 parts, and part 2 runs from
    // 19,456,000 to 19,456,000: the hash of no bytes.
    int64_t end = std::min(start + how.partSize, length);
    if (how.beforePart) how.beforePart(index);
    if (!hashFileRange(parts[index].data(), file, start, end)) {
      failed.store(true);
      return;
    }
  }
}

}  // namespace

int defaultPartHashThreads() {
  unsigned cores = std::thread::hardware_concurrency();
  // 8 cores give 4 threads; 1 core, or 0 when the count is unknown, gives 1.
  return cores >= 2 ? static_cast<int>(cores / 2) : 1;
}

int hashFileParts(const char* path, std::vector<PartHash>& parts, const PartHashing& how) {
  parts.clear();
  if (path == nullptr || how.partSize <= 0) return 0;
  std::unique_ptr<i4_file> file(openForParts(path, how.refuseLinks));
  if (!file) return 0;
  const int64_t length = file->size();
  if (length < 0) return 0;
  parts.resize(static_cast<size_t>(length / how.partSize + 1));
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  size_t helpers = how.threads > 1 ? static_cast<size_t>(how.threads - 1) : 0;
  // No more helpers than parts beyond the caller's own: 4 threads on a one-part file start none.
  helpers = std::min(helpers, parts.size() - 1);
  std::vector<std::thread> pool;
  for (size_t i = 0; i < helpers; ++i) {
    try {
      // The lambda holds references to locals; every helper is joined before they leave scope. A
      // helper whose file cannot be opened just returns.
      pool.emplace_back([&] {
        if (std::unique_ptr<i4_file> own{openForParts(path, how.refuseLinks)})
          hashSomeParts(own.get(), length, parts, next, failed, how);
      });
    } catch (const std::system_error&) {
      // A thread that cannot be started throws; the helpers already running and the caller take
      // over its parts.
      break;
    }
  }
  hashSomeParts(file.get(), length, parts, next, failed, how);
  for (std::thread& t : pool) t.join();
  // A cancel seen after the join discards the result even when every part was hashed.
  if (failed.load() || (how.cancel != nullptr && how.cancel->load())) {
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

bool hashWholeFile(uint8_t hash[16], const char* path) {
  FilePtr f = openForHashing(path);
  if (!f) return false;
  auto piece = std::make_unique<uint8_t[]>(kReadPiece);
  Md4Context context;
  md4Init(&context);
  size_t got;
  while ((got = std::fread(piece.get(), 1, kReadPiece, f.get())) > 0)
    md4Update(&context, piece.get(), got);
  // fread returns 0 both at the end and on an error; ferror tells them apart.
  if (std::ferror(f.get())) return false;
  md4Final(hash, &context);
  return true;
}

bool hashString(uint8_t hash[16], const char* text) {
  Md4Context context;
  md4Init(&context);
  if (text != nullptr) md4Update(&context, text, std::strlen(text));
  md4Final(hash, &context);
  return true;
}

void freePartHashes(LL* partHashes) {
  LLNode* cursor = nullptr;
  while (void* item = LL::next(partHashes, cursor)) delete[] static_cast<uint8_t*>(item);
  partHashes->clear();
}
