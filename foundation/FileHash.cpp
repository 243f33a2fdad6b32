#include "foundation/FileHash.h"

#include <cstring>
#include <memory>

#include "foundation/Hash.h"
#include "foundation/LL.h"
#include "foundation/Md4.h"
#include "v4oru/file/file.h"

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

bool hashFilePart(uint8_t hash[16], FILE* file, int partSizeKB, bool* readError) {
  const int64_t partSize = int64_t{partSizeKB} * 1024;
  auto piece = std::make_unique<uint8_t[]>(kReadPiece);
  Md4Context context;
  md4Init(&context);
  int64_t missing = partSize;
  bool failed = false;
  while (missing > 0) {
    size_t want =
        missing < static_cast<int64_t>(kReadPiece) ? static_cast<size_t>(missing) : kReadPiece;
    size_t got = std::fread(piece.get(), 1, want, file);
    if (got > 0) {
      md4Update(&context, piece.get(), got);
      missing -= static_cast<int64_t>(got);
    }
    if (got < want) {
      failed = std::ferror(file) != 0;
      break;
    }
  }
  md4Final(hash, &context);
  if (readError != nullptr) *readError = failed;
  return missing == 0 && !failed;
}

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

bool hashFile(uint8_t fileHash[16], const char* path, int partSizeKB, LL* partHashes) {
  FilePtr f = openForHashing(path);
  if (!f) return false;
  if (partSizeKB <= 0) return false;
  LL added;
  int parts = 0;
  bool readError = false;
  for (;;) {
    auto* value = new uint8_t[kHashLength];
    hashClear(value);
    bool full = hashFilePart(value, f.get(), partSizeKB, &readError);
    partHashes->append(value);
    added.append(value);
    ++parts;
    if (!full) break;
  }
  f.reset();
  if (readError) {
    // A wrong hash must never be published: take back what this call added.
    LLNode* cursor = nullptr;
    while (void* item = LL::next(&added, cursor)) {
      partHashes->remove(item);
      delete[] static_cast<uint8_t*>(item);
    }
    return false;
  }
  return hashFromPartHashes(fileHash, parts, partHashes);
}

bool hashFileRange(uint8_t hash[16], i4_file* stream, int64_t start, int64_t end) {
  if (end < start) return false;
  if (stream->seek(start) != start || stream->tell() != start) return false;
  auto piece = std::make_unique<uint8_t[]>(kReadPiece);
  Md4Context context;
  md4Init(&context);
  int64_t missing = end - start;
  while (missing > 0) {
    int want = missing < static_cast<int64_t>(kReadPiece) ? static_cast<int>(missing)
                                                          : static_cast<int>(kReadPiece);
    int got = 0;
    while (got < want) {
      int n = stream->read(piece.get() + got, want - got);
      if (n <= 0) return false;
      got += n;
    }
    md4Update(&context, piece.get(), static_cast<size_t>(got));
    missing -= got;
  }
  md4Final(hash, &context);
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
