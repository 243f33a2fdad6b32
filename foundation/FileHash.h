#pragma once
// The file hash: MD4 over parts of a fixed size. A file of s bytes has s / partSize + 1 parts, so
// a size that is an exact multiple (0 included) ends with an empty part. With one part the file
// hash is that part's hash; otherwise it is the MD4 of the part hashes in order.
//
// Part hashes travel in an LL of separately allocated 16-byte values (new uint8_t[16]); the list's
// owner frees them, for example with freePartHashes.
#include <cstdint>
#include <cstdio>

class LL;
class i4_file;

// Part sizes are given in KB; the network's part is 9500 KB = 9,728,000 bytes.
constexpr int kPartSizeKB = 9500;
constexpr int64_t kPartSize = int64_t{kPartSizeKB} * 1024;

// Hashes a file on disk, appending one part hash per part to partHashes, then computes the file
// hash (hashFromPartHashes). False when the file cannot be opened (list untouched) or a read fails
// in the middle (the part hashes added by this call are removed and freed again).
bool hashFile(uint8_t fileHash[16], const char* path, int partSizeKB, LL* partHashes);

// The MD4 of the next part of an open file. True only when the part was filled completely; a
// read error is reported through readError (when given) and also gives false.
bool hashFilePart(uint8_t hash[16], FILE* file, int partSizeKB, bool* readError = nullptr);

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
