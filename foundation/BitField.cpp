#include "foundation/BitField.h"

#include <cstring>

#include "v4oru/file/file.h"

BitField::BitField(int count) : count_(count > 0 ? count : 0) {
  // One byte even for a count of 0, so a made bit field always has a buffer.
  int bytes = count_ / 8 + 1;
  bits_ = std::make_unique<uint8_t[]>(bytes);
}

BitField::BitField(const BitField& other) {
  copy(&other);
}

BitField& BitField::operator=(const BitField& other) {
  if (this != &other) copy(&other);
  return *this;
}

void BitField::resize(int count) {
  bits_.reset();
  count_ = count > 0 ? count : 0;
  if (count_ > 0) bits_ = std::make_unique<uint8_t[]>(byteCount());
}

void BitField::copy(const BitField* other) {
  if (other == nullptr) {
    setAll(false);
    return;
  }
  // Resizing first would free the bits to be copied.
  if (other == this) return;
  resize(other->count_);
  if (count_ > 0 && other->bits_) std::memcpy(bits_.get(), other->bits_.get(), byteCount());
}

bool BitField::get(int i) const {
  if (i < 0 || i >= count_ || !bits_) return false;
  return (bits_[i / 8] & (1 << (i % 8))) != 0;
}

void BitField::set(int i, bool value) {
  if (i < 0 || i >= count_ || !bits_) return;
  uint8_t mask = static_cast<uint8_t>(1 << (i % 8));
  if (value)
    bits_[i / 8] |= mask;
  else
    bits_[i / 8] &= static_cast<uint8_t>(~mask);
}

void BitField::setAll(bool value) {
  if (count_ == 0 || !bits_) return;
  std::memset(bits_.get(), value ? 0xFF : 0x00, byteCount());
}

void BitField::toString(char* buffer, int len) const {
  if (buffer == nullptr) return;
  int n = len < count_ ? len : count_;
  if (n < 0) n = 0;
  for (int i = 0; i < n; ++i) buffer[i] = get(i) ? '1' : '0';
  buffer[n] = '\0';
}

bool BitField::save(i4_file* stream) const {
  // A count above the 16-bit field is written as its low 16 bits with the matching bytes, so the
  // stream stays readable.
  int wireCount = count_ & 0xFFFF;
  if (stream->write_16(static_cast<uint32_t>(wireCount)) != 2) return false;
  if (wireCount == 0) return true;
  int bytes = wireCount / 8 + 1;
  return stream->write(bits_.get(), bytes) == bytes;
}

bool BitField::load(i4_file* stream) {
  int count = stream->read_16();
  resize(count);
  if (count_ == 0) return true;
  // A short stream keeps the bytes that are there; the ones not read stay 0 (the buffer is made
  // zeroed), and the short read answers false.
  int bytes = byteCount();
  int got = 0;
  while (got < bytes) {
    int n = stream->read(bits_.get() + got, bytes - got);
    if (n <= 0) return false;
    got += n;
  }
  return true;
}
