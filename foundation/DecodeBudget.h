#pragma once
// What decoding one input from the network may cost in memory. Every tag and record made from
// the bytes is charged an estimate of its heap size; once the input's budget is spent the decoder
// fails, so even a frame packed with the smallest possible items costs at most kCostFactor times
// its size. Records read from disk (the user's own files) are not budgeted: the charges are free
// unless a budget is open on the thread.
#include <array>
#include <cstddef>
#include <cstdint>

class i4_file;

class DecodeBudget {
 public:
  // Heap bytes allowed per input byte.
  static constexpr int64_t kCostFactor = 4;
  // Every input may cost this much whatever its size, so no legitimate message is ever refused.
  static constexpr int64_t kMinBudget = 16 * 1024 * 1024;
  // Heap bytes of one decoded tag or record beyond the input bytes it keeps a copy of: the object,
  // its list cell, its name's minimum block and the allocator's overhead, rounded up.
  static constexpr int64_t kTagCost = 128;
  static constexpr int64_t kRecordCost = 192;

  // Opens the budget of the bytes that remain in the stream, unless one is open on this thread
  // already: a record inside a list shares the list's budget.
  explicit DecodeBudget(i4_file* stream);
  ~DecodeBudget();
  DecodeBudget(const DecodeBudget&) = delete;
  DecodeBudget& operator=(const DecodeBudget&) = delete;

  // True while a budget is open on this thread.
  static bool active();
  // Takes n bytes from the open budget; false once it is spent. True when none is open.
  static bool charge(int64_t n);

 private:
  bool opened_ = false;
};

// Bytes left between the stream's position and its end (0 when none).
int64_t remainingBytes(i4_file* stream);
// True when count items of at least itemBytes each fit in the rest of the stream: checked before
// looping over a count read from the stream, so a count the bytes cannot hold is refused whole.
bool countFits(i4_file* stream, uint64_t count, int itemBytes);

// The fixed fields a message of an opcode starts with, for the per-protocol tables that refuse a
// body too short for them before any field is read.
struct FixedFields {
  uint8_t opcode;
  uint8_t bytes;
};
// The table indexed by opcode: 0 for a message without fixed fields.
template <size_t N>
constexpr std::array<uint8_t, 256> minLengthTable(const FixedFields (&fields)[N]) {
  std::array<uint8_t, 256> table{};
  for (const FixedFields& f : fields) table[f.opcode] = f.bytes;
  return table;
}
