#pragma once
// The file hash: MD4 over parts of a fixed size. A file of s bytes has s / partSize + 1 parts, so
// a size that is an exact multiple (0 included) ends with an empty part. With one part the file
// hash is that part's hash; otherwise it is the MD4 of the part hashes in order.
//
// Part hashes travel in an LL of separately allocated 16-byte values (new uint8_t[16]); the list's
// owner frees them, for example with freePartHashes.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

class LL;
class i4_file;

// Part sizes are given in KB; the network's part is 9500 KB = 9,728,000 bytes.
constexpr int kPartSizeKB = 9500;
constexpr int64_t kPartSize = int64_t{kPartSizeKB} * 1024;

using PartHash = std::array<uint8_t, 16>;

// How hashFileParts works through a file.
struct PartHashing {
  // Threads that hash parts at once, the caller among them. A helper that cannot be started, or
  // cannot open the file, leaves its share to the others.
  int threads = 1;
  // Checked between parts: when it becomes true the hashing gives up.
  const std::atomic<bool>* cancel = nullptr;
  // A link at the path is not followed (a download's data file: a link put in its place must
  // neither be checked nor moved into the incoming directory).
  bool refuseLinks = false;
  // The network's part size; tests take smaller parts.
  int64_t partSize = kPartSize;
  // Called with a part's index just before it is read, on the thread that reads it: tests change
  // the file there, as another program may while it is hashed.
  std::function<void(size_t part)> beforePart;
};

// The default number of threads that hash the parts of one file: half the cores, at least one.
int defaultPartHashThreads();

// Hashes every part of a regular file into parts, in part order whatever thread hashed which: a
// file of s bytes has s / partSize + 1 parts, so a length that is a multiple of the part size, 0
// included, ends with the hash of an empty part. Returns the number of parts; 0, with parts
// empty, when the file cannot be opened or read, or when the hashing was cancelled.
int hashFileParts(const char* path, std::vector<PartHash>& parts, const PartHashing& how = {});

// The file hash from the part hashes: a one-part file's only part hash, otherwise the MD4 of all
// of them in order. False for an empty list.
bool fileHashFromParts(const std::vector<PartHash>& parts, uint8_t fileHash[16]);

// With fewer than 2 parts: the list's first value becomes the file hash and is removed and freed
// (false when the list is empty). With 2 or more: the MD4 of all values in list order; the list
// keeps them.
bool hashFromPartHashes(uint8_t fileHash[16], int parts, LL* partHashes);

// The MD4 of the bytes [start, end) of an open stream; false (hash untouched) when the seek does
// not land on start, the range is reversed or a read comes back short.
bool hashFileRange(uint8_t hash[16], i4_file* stream, int64_t start, int64_t end);

// The MD4 of a whole file in one piece; false when it cannot be opened or a read fails.
bool hashWholeFile(uint8_t hash[16], const char* path);
// The MD4 of a text's bytes without its terminator.
bool hashString(uint8_t hash[16], const char* text);

// Frees every value of a part-hash list and empties it.
void freePartHashes(LL* partHashes);
