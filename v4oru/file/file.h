#pragma once
// The one byte-stream interface of the system, with its little-endian readers and writers and its
// formatter, and three implementations: memory files (every packet is built and parsed in one),
// descriptor files and a buffering wrapper. Offsets of disk files are 64-bit, so files beyond 4 GiB
// work; what goes on the wire keeps its fixed widths.
#include <cstdarg>
#include <cstdint>

class i4_file;

// Anything that can print itself into a file; the formatter's %I conversion uses it.
class i4_printable {
 public:
  virtual void print(i4_file* file) = 0;
  virtual ~i4_printable() = default;
};

class i4_file {
 public:
  // Writes out buffered data; nothing in the base.
  virtual void flush() {}
  // Returns the bytes read, 0 when nothing could be read; descriptor files and sockets may return
  // -1 for an error.
  virtual int read(void* buffer, int n) = 0;
  // Returns the bytes written (descriptor files: -1 for an error).
  virtual int write(const void* buffer, int n) = 0;
  // Sets the absolute position; returns the position reached (-1 when a descriptor refuses it).
  virtual int64_t seek(int64_t offset) = 0;
  virtual int64_t size() = 0;
  virtual int64_t tell() = 0;
  // The bytes of a file held in memory; null in the base.
  virtual void* memory_at(int64_t offset) {
    (void)offset;
    return nullptr;
  }
  virtual bool in_memory() { return false; }
  virtual ~i4_file() = default;

  // Little-endian readers, byte by byte through read(); a short read raises i4_err ("read_8
  // error", "read_16 error", "read_32 error"). What was read before stays consumed.
  uint8_t read_8();
  uint16_t read_16();
  uint32_t read_32();
  float read_float();
  // Reads exactly n bytes, calling read() again for the rest; a read that returns 0 or less raises
  // "readAll error".
  void readAll(void* buffer, unsigned n);

  // Writers return the write slot's result; they do not check it.
  int write_8(uint32_t value);
  int write_16(uint32_t value);
  int write_32(uint32_t value);

  // The formatter: %d %i (signed), %u, %o, %x (and %p) unsigned, %c, %s (null prints nothing),
  // %S (an i4_string*), %I (an i4_printable*, null prints "NULL"), %f (widths and precision apply)
  // and %%. Flags and widths of the other conversions are skipped; any other letter prints
  // nothing and takes no argument (so "%ld" is not a long). Returns tell after minus tell before.
  int printf(const char* format, ...);
  int vprintf(const char* format, va_list args);
  // Writes an int in base 8, 10 or 16; the digits come from the value as an unsigned 32-bit
  // number, so -1 in base 16 is ffffffff.
  int write_number(int32_t value, int base, bool is_signed);
};

// A file over a byte buffer that it does not own. With a growth step it re-allocates the buffer
// with i4_realloc as it grows, so the owner takes the final pointer from get_data() and frees that
// one; with step 0 the capacity is fixed and writes beyond it are cut off.
class i4_ram_file_class : public i4_file {
 public:
  // Capacities never exceed this, so positions and counts fit a signed 32-bit int.
  static constexpr uint32_t kMaxCapacity = 0x7FFFFFFF;

  // capacity = length = size, position 0: a file over received bytes can be read to their end at
  // once; (nullptr, 0, step) is an empty file that grows as it is written.
  i4_ram_file_class(void* buffer, uint32_t size, uint32_t growth_step);
  void set_buffer(void* buffer, uint32_t size, uint32_t growth_step);
  void* get_data() const { return data_; }
  uint32_t capacity() const { return capacity_; }

  int read(void* buffer, int n) override;
  int write(const void* buffer, int n) override;
  // Beyond the capacity: grows by whole steps, or stops at the capacity with step 0.
  int64_t seek(int64_t offset) override;
  int64_t size() override { return length_; }
  int64_t tell() override { return position_; }
  void* memory_at(int64_t offset) override { return static_cast<uint8_t*>(data_) + offset; }
  bool in_memory() override { return true; }
  ~i4_ram_file_class() override = default;
  // A new memory file over the same buffer, same capacity and step, at this file's position; its
  // length is the capacity. The caller deletes it.
  virtual i4_ram_file_class* clone();

 private:
  // Makes room for `needed` bytes of capacity if a growth step allows; returns the capacity then.
  uint32_t grow_to(uint64_t needed);

  void* data_;
  uint32_t capacity_;
  uint32_t position_;
  uint32_t growth_step_;
  uint32_t length_;
};

// A file over an open descriptor, which it owns and closes.
//
// Reads and writes go to the file's own position (pread, pwrite), so a seek, a tell or a size costs
// no more than one system call and a block read or written at an offset costs one in all. A
// descriptor opened to append, or one that cannot seek, works at the descriptor's own position.
class i4_unix_file_class : public i4_file {
 public:
  explicit i4_unix_file_class(int fd);
  int read(void* buffer, int n) override;
  int write(const void* buffer, int n) override;
  int64_t seek(int64_t offset) override;
  int64_t size() override;
  int64_t tell() override;
  ~i4_unix_file_class() override;
  int descriptor() const { return fd_; }

 private:
  int fd_;
  bool positional_ = false;
  int64_t position_ = 0;
};

// A read and write buffer in front of an inner file, which it owns and deletes. Reading after
// writing flushes the pending bytes first. size() is the inner file's size (bytes still in the
// buffer are not counted).
class i4_buffered_file_class : public i4_file {
 public:
  i4_buffered_file_class(i4_file* inner, int buffer_size, int64_t start_position);
  i4_buffered_file_class(const i4_buffered_file_class&) = delete;
  i4_buffered_file_class& operator=(const i4_buffered_file_class&) = delete;

  void flush() override;
  int read(void* buffer, int n) override;
  int write(const void* buffer, int n) override;
  // Sets the logical position only.
  int64_t seek(int64_t offset) override;
  int64_t size() override { return inner_->size(); }
  int64_t tell() override { return position_; }
  void* memory_at(int64_t offset) override;
  bool in_memory() override { return inner_->in_memory(); }
  ~i4_buffered_file_class() override;

 private:
  // Writes the pending window out and empties it at the position; false on a failed write.
  bool write_window();

  i4_file* inner_;
  uint8_t* buffer_;
  int buffer_size_;
  // The window [start_, end_) of the inner file that the buffer holds.
  int64_t start_;
  int64_t end_;
  int64_t position_;
  bool write_mode_;
};
