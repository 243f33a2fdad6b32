#pragma once
// A bit array: which parts of a file a download or a source holds. Bit i is 1 << (i % 8) of byte
// i / 8. Wire form: u16 count, then count / 8 + 1 bytes (none when the count is 0).
#include <cstdint>
#include <memory>

class i4_file;

class BitField {
 public:
  // The wire form's count is 16 bits wide.
  static constexpr int kMaxCount = 0xFFFF;

  BitField() = default;
  explicit BitField(int count);
  BitField(const BitField& other);
  BitField& operator=(const BitField& other);
  ~BitField() = default;

  // All bits 0 afterwards; no buffer for a count of 0 (or below).
  void resize(int count);
  // Resizes to the other's count and copies its bits; with null clears every bit, keeping count.
  void copy(const BitField* other);

  // Out-of-range indexes read as false and are not written: counts come from peers.
  bool get(int i) const;
  void set(int i, bool value);
  // Every byte 0xFF or 0x00 (the spare bits of the last byte too).
  void setAll(bool value);

  int getCount() const { return count_; }
  uint8_t* getData() { return bits_.get(); }
  const uint8_t* getData() const { return bits_.get(); }

  // min(count, len) characters '1'/'0' and a terminator; buffer holds len + 1 bytes.
  void toString(char* buffer, int len) const;

  int saveSize() const { return (count_ & 0xFFFF) == 0 ? 2 : (count_ & 0xFFFF) / 8 + 3; }
  // False when the stream took fewer bytes than the wire form.
  bool save(i4_file* stream) const;
  // Reads the wire form. A count that cannot be read raises i4_err ("read_16 error"). Bits that
  // run past the end of the stream give false, with the count kept, the bytes that were there
  // read and the rest 0.
  bool load(i4_file* stream);

 private:
  int byteCount() const { return count_ > 0 ? count_ / 8 + 1 : 0; }
  int count_ = 0;
  std::unique_ptr<uint8_t[]> bits_;
};
