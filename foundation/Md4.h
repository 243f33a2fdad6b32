#pragma once
// The MD4 message digest (RFC 1320) and a few routines that print digests.
#include <cstddef>
#include <cstdint>

struct Md4Context {
  uint32_t state[4];
  // Bit count of the input so far, low word first.
  uint32_t count[2];
  uint8_t buffer[64];
};

void md4Init(Md4Context* context);
void md4Update(Md4Context* context, const void* bytes, size_t length);
// Writes the 16-byte digest and wipes the context.
void md4Final(uint8_t digest[16], Md4Context* context);

// Prints the 16 bytes as "%02x" each to standard output.
void md4PrintDigest(const uint8_t digest[16]);
// Prints MD4 ("text") = <digest> and a newline.
void md4TestString(const char* text);
// Digests a file read in pieces; prints "<path> can't be opened\n" when it cannot be opened.
void md4TestFile(const char* path);
