#pragma once
// Part hashes of a file on disk, computed on a small pool of threads. The parts of a file are
// independent, so each worker opens the file for itself and takes the next part not yet taken;
// the hashes land in part order, so the list and the file hash are those of a hash on one thread.
#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

using PartHash = std::array<uint8_t, 16>;

// The default number of threads that hash the parts of one file: half the cores, at least one.
int defaultPartHashThreads();

// Hashes every part of the file into parts (kPartSize bytes each; a length that is a multiple of
// the part size, 0 included, ends with the hash of an empty part). threads counts the caller, who
// hashes too. Returns the number of parts, or 0 when the file cannot be opened or read, or when
// cancel (when given) became true between two parts.
int hashFileParts(const char* path, std::vector<PartHash>& parts, int threads,
                  const std::atomic<bool>* cancel = nullptr);

// The file hash from the part hashes: a one-part file's only part hash, otherwise the MD4 of all
// of them in order. False for an empty list.
bool fileHashFromParts(const std::vector<PartHash>& parts, uint8_t fileHash[16]);
