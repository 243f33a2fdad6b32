/*
 * Computes MD4 digests incrementally. md4Init sets the starting state and zeroes the bit count.
 * md4Update adds bytes of any length: it tops up a partial block kept in the context's buffer,
 * then passes whole 64-byte blocks to md4Blocks. md4Final pads the input, appends the 64-bit bit
 * count, writes the digest and zeroes the context. A context must therefore get md4Init before its
 * first update and again before any reuse after md4Final. md4PrintDigest and md4TestString format
 * a digest as 32 hex digits and write it through the console channel.
 */
#include "foundation/Md4.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "foundation/LittleEndian.h"
#include "v4oru/main/main.h"

namespace {

// Every caller passes a shift of 3 to 19, so the right shift by 32 - n always stays below 32.
inline uint32_t rotl(uint32_t x, int n) {
  return (x << n) | (x >> (32 - n));
}

[[maybe_unused]] inline uint32_t load32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Takes y where x has a 1 bit and z where it has a 0 bit, written with xor to save one operation.
#define MD4_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
// Majority; the two terms share no bits, so an add works as the or and schedules better.
#define MD4_G(x, y, z) (((x) & (y)) + ((z) & ((x) ^ (y))))
#define MD4_H(x, y, z) ((x) ^ (y) ^ (z))
// One step: add the round function of the other three words, block word k and the round's
// constant, then rotate by s. The callers rotate which variable plays a, so all four words get
// mixed.
#define MD4_R1(a, b, c, d, k, s) a = rotl(a + MD4_F(b, c, d) + word(p, k), s)
#define MD4_R2(a, b, c, d, k, s) a = rotl(a + MD4_G(b, c, d) + word(p, k) + 0x5A827999u, s)
#define MD4_R3(a, b, c, d, k, s) a = rotl(a + MD4_H(b, c, d) + word(p, k) + 0x6ED9EBA1u, s)

// Word k of a block, little-endian; read straight from the input on little-endian hosts.
inline uint32_t word(const uint8_t* p, int k) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  uint32_t v;
  // memcpy has no alignment requirement, and the block may start at any byte of the caller's
  // input.
  std::memcpy(&v, p + 4 * k, 4);
  return v;
#else
  return load32(p + 4 * k);
#endif
}

// Processes whole 64-byte blocks.
void md4Blocks(uint32_t state[4], const uint8_t* p, size_t blocks) {
  // The state stays in locals across all the blocks and is written back only once, at the end.
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (; blocks > 0; --blocks, p += 64) {
    // Added back after the three rounds, so each block's result builds on the state before it.
    const uint32_t aa = a, bb = b, cc = c, dd = d;

    MD4_R1(a, b, c, d, 0, 3);
    MD4_R1(d, a, b, c, 1, 7);
    MD4_R1(c, d, a, b, 2, 11);
    MD4_R1(b, c, d, a, 3, 19);
    MD4_R1(a, b, c, d, 4, 3);
    MD4_R1(d, a, b, c, 5, 7);
    MD4_R1(c, d, a, b, 6, 11);
    MD4_R1(b, c, d, a, 7, 19);
    MD4_R1(a, b, c, d, 8, 3);
    MD4_R1(d, a, b, c, 9, 7);
    MD4_R1(c, d, a, b, 10, 11);
    MD4_R1(b, c, d, a, 11, 19);
    MD4_R1(a, b, c, d, 12, 3);
    MD4_R1(d, a, b, c, 13, 7);
    MD4_R1(c, d, a, b, 14, 11);
    MD4_R1(b, c, d, a, 15, 19);

    // Round two takes the block words in column order: 0, 4, 8, 12, then 1, 5, 9, 13, and so on.
    MD4_R2(a, b, c, d, 0, 3);
    MD4_R2(d, a, b, c, 4, 5);
    MD4_R2(c, d, a, b, 8, 9);
    MD4_R2(b, c, d, a, 12, 13);
    MD4_R2(a, b, c, d, 1, 3);
    MD4_R2(d, a, b, c, 5, 5);
    MD4_R2(c, d, a, b, 9, 9);
    MD4_R2(b, c, d, a, 13, 13);
    MD4_R2(a, b, c, d, 2, 3);
    MD4_R2(d, a, b, c, 6, 5);
    MD4_R2(c, d, a, b, 10, 9);
    MD4_R2(b, c, d, a, 14, 13);
    MD4_R2(a, b, c, d, 3, 3);
    MD4_R2(d, a, b, c, 7, 5);
    MD4_R2(c, d, a, b, 11, 9);
    MD4_R2(b, c, d, a, 15, 13);

    // Round three takes the block words in bit-reversed index order: 0, 8, 4, 12, 2, 10, and so
    // on.
    MD4_R3(a, b, c, d, 0, 3);
    MD4_R3(d, a, b, c, 8, 9);
    MD4_R3(c, d, a, b, 4, 11);
    MD4_R3(b, c, d, a, 12, 15);
    MD4_R3(a, b, c, d, 2, 3);
    MD4_R3(d, a, b, c, 10, 9);
    MD4_R3(c, d, a, b, 6, 11);
    MD4_R3(b, c, d, a, 14, 15);
    MD4_R3(a, b, c, d, 1, 3);
    MD4_R3(d, a, b, c, 9, 9);
    MD4_R3(c, d, a, b, 5, 11);
    MD4_R3(b, c, d, a, 13, 15);
    MD4_R3(a, b, c, d, 3, 3);
    MD4_R3(d, a, b, c, 11, 9);
    MD4_R3(c, d, a, b, 7, 11);
    MD4_R3(b, c, d, a, 15, 15);

    a += aa;
    b += bb;
    c += cc;
    d += dd;
  }
  state[0] = a;
  state[1] = b;
  state[2] = c;
  state[3] = d;
}

}  // namespace

void md4Init(Md4Context* context) {
  context->state[0] = 0x67452301u;
  context->state[1] = 0xEFCDAB89u;
  context->state[2] = 0x98BADCFEu;
  context->state[3] = 0x10325476u;
  // count holds bits, not bytes, split across two 32-bit words.
  context->count[0] = context->count[1] = 0;
}

void md4Update(Md4Context* context, const void* bytes, size_t length) {
  // Nothing to add; the bytes may then be null, which memcpy must not see.
  if (length == 0) return;
  const uint8_t* in = static_cast<const uint8_t*>(bytes);
  // The number of bytes waiting in the buffer is the bit count modulo 512, divided by 8. Example:
  // after 70 bytes, count[0] is 560, 560 >> 3 is 70, and 70 & 0x3F is 6.
  size_t used = (context->count[0] >> 3) & 0x3F;
  // The count is updated before any hashing, and the 64-bit sum carries into the high word.
  uint64_t bits = (static_cast<uint64_t>(context->count[1]) << 32 | context->count[0]) +
                  (static_cast<uint64_t>(length) << 3);
  context->count[0] = static_cast<uint32_t>(bits);
  context->count[1] = static_cast<uint32_t>(bits >> 32);

  // Example: with 6 bytes used and 100 new bytes, take is 58. Those 58 complete one block, which
  // is hashed from the buffer. The remaining 42 bytes make no whole block, so all 42 are buffered.
  if (used > 0) {
    size_t take = 64 - used;
    if (length < take) {
      std::memcpy(context->buffer + used, in, length);
      return;
    }
    std::memcpy(context->buffer + used, in, take);
    md4Blocks(context->state, context->buffer, 1);
    in += take;
    length -= take;
  }
  size_t blocks = length / 64;
  if (blocks > 0) {
    // Whole blocks are hashed straight from the caller's input, with no copy.
    md4Blocks(context->state, in, blocks);
    in += blocks * 64;
    length -= blocks * 64;
  }
  if (length > 0) std::memcpy(context->buffer, in, length);
}

void md4Final(uint8_t digest[16], Md4Context* context) {
  // The length is captured before padding, because the padding updates also add to count.
  uint8_t bits[8];
  storeLE32(bits, context->count[0]);
  storeLE32(bits + 4, context->count[1]);
  size_t used = (context->count[0] >> 3) & 0x3F;
  // Padding brings the buffered bytes to 56, leaving room for the 8 length bytes, and always adds
  // at least one byte. Example: with 55 bytes used it adds 1 byte; with 56 it adds 64 (120 - 56).
  size_t padLength = used < 56 ? 56 - used : 120 - used;
  // Only the first byte is set, to 0x80; the rest are zero.
  static const uint8_t kPadding[64] = {0x80};
  md4Update(context, kPadding, padLength);
  // These 8 bytes complete the last block exactly, so afterwards the state holds the digest.
  md4Update(context, bits, 8);
  for (int i = 0; i < 4; ++i) storeLE32(digest + 4 * i, context->state[i]);
  // Wiping through a volatile pointer keeps the compiler from dropping it.
  volatile uint8_t* wipe = reinterpret_cast<volatile uint8_t*>(context);
  for (size_t i = 0; i < sizeof(Md4Context); ++i) wipe[i] = 0;
}

namespace {
// The 32 "%02x" digits of a digest.
std::string digestText(const uint8_t digest[16]) {
  // snprintf writes a terminator after each pair, the last one at index 32, so the array needs 33
  // bytes; the string takes only 32 of them.
  char text[33];
  for (int i = 0; i < 16; ++i) std::snprintf(text + 2 * i, 3, "%02x", digest[i]);
  return std::string(text, 32);
}
}  // namespace

// Through the console channel, like every other line the client prints, so the order holds.
void md4PrintDigest(const uint8_t digest[16]) {
  std::string text = digestText(digest);
  i4_console_write(text.data(), text.size());
}

void md4TestString(const char* text) {
  Md4Context context;
  uint8_t digest[16];
  md4Init(&context);
  md4Update(&context, text, std::strlen(text));
  md4Final(digest, &context);
  std::string line = std::string("MD4 (\"") + text + "\") = " + digestText(digest) + "\n";
  i4_console_write(line.data(), line.size());
}

void md4TestFile(const char* path) {
  // Binary mode, so no newline translation changes the bytes being digested.
  FILE* f = std::fopen(path, "rb");
  if (f == nullptr) {
    std::string line = std::string(path) + " can't be opened\n";
    i4_console_write(line.data(), line.size());
    return;
  }
  Md4Context context;
  uint8_t digest[16];
  uint8_t piece[1024];
  md4Init(&context);
  size_t n;
  while ((n = std::fread(piece, 1, sizeof piece, f)) > 0) md4Update(&context, piece, n);
  md4Final(digest, &context);
  std::fclose(f);
}
