/*
 * Implements the i4_file helpers and three implementations of the stream. The fixed-width readers,
 * the writers and the formatter work only through the virtual read, write and tell, so they behave
 * the same on every implementation. The memory file reads and writes a buffer that can grow. The
 * descriptor file keeps its own offset for pread and pwrite. The buffered file holds a window
 * [start_, end_) of its inner file, in either read or write mode. Pending written bytes reach the
 * inner file on a switch to reading, on a full window, on a seek out of the window, on flush, on
 * memory_at and on destruction.
 */
#include "v4oru/file/file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "v4oru/error/error.h"
#include "v4oru/memory/malloc4.h"
#include "v4oru/string/string.h"

namespace {

// The location text that the readers' errors name; the line numbers are part of the message.
const char* const kFileSource = "../../v4oru/file/file";

// A conversion ('%' up to its letter) longer than this is not handed to the platform formatter.
constexpr int kConversionScratch = 20;
// Most characters that one %f conversion produces.
constexpr int kFloatScratch = 128;

bool isAsciiLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

// Takes a single byte; if the error handler returns after a short read, the result is 0.
uint8_t i4_file::read_8() {
  uint8_t b = 0;
  if (read(&b, 1) != 1) {
    i4_error_at(kFileSource, 35)("read_8 error");
    return 0;
  }
  return b;
}

// Takes the low byte first, so the stream bytes 34 12 give 0x1234.
uint16_t i4_file::read_16() {
  uint8_t b[2] = {0, 0};
  for (uint8_t& byte : b) {
    if (read(&byte, 1) != 1) {
      i4_error_at(kFileSource, 81)("read_16 error");
      return 0;
    }
  }
  return static_cast<uint16_t>(b[0] | (b[1] << 8));
}

uint32_t i4_file::read_32() {
  uint8_t b[4] = {0, 0, 0, 0};
  for (uint8_t& byte : b) {
    if (read(&byte, 1) != 1) {
      i4_error_at(kFileSource, 94)("read_32 error");
      return 0;
    }
  }
  // The stream bytes 01 02 03 04 give 0x04030201.
  return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
         (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24);
}

float i4_file::read_float() {
  uint32_t word = read_32();
  float value;
  static_assert(sizeof(value) == sizeof(word));
  // Copies the bit pattern of the word into the float unchanged; the word 0x3F800000 gives 1.0f.
  memcpy(&value, &word, sizeof(value));
  return value;
}

void i4_file::readAll(void* buffer, unsigned n) {
  uint8_t* out = static_cast<uint8_t*>(buffer);
  while (n > 0) {
    // Each call asks for at most 2^30 bytes, so the count fits read's int parameter.
    int chunk = n > 0x40000000u ? 0x40000000 : static_cast<int>(n);
    int got = read(out, chunk);
    // After a failed read, only the n bytes not yet filled are zeroed; bytes already read stay in
    // the buffer.
    if (got <= 0) {
      i4_error_at(kFileSource, 46)("readAll error");
      // A handler that returns leaves no stale bytes behind.
      memset(out, 0, n);
      return;
    }
    out += got;
    n -= static_cast<unsigned>(got);
  }
}

int i4_file::write_8(uint32_t value) {
  uint8_t b = static_cast<uint8_t>(value);
  return write(&b, 1);
}

int i4_file::write_16(uint32_t value) {
  // Only the low 16 bits are used, and they are sent low byte first: 0x1234 goes out as 34 12.
  uint8_t b[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
  return write(b, 2);
}

int i4_file::write_32(uint32_t value) {
  uint8_t b[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                  static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
  return write(b, 4);
}

namespace {

// Writes the digits of value in base (8, 10 or 16) in one write.
int writeDigits(i4_file* file, uint64_t value, unsigned base) {
  // Digits are filled from the end of scratch backwards; 24 bytes hold the 22 octal digits of the
  // widest 64-bit value.
  static const char kDigits[] = "0123456789abcdef";
  char scratch[24];
  int at = sizeof(scratch);
  // The loop is do-while so that a zero value still writes "0".
  do {
    scratch[--at] = kDigits[value % base];
    value /= base;
  } while (value != 0);
  return file->write(scratch + at, static_cast<int>(sizeof(scratch)) - at);
}

}  // namespace

int i4_file::write_number(int32_t value, int base, bool is_signed) {
  // Any base other than 8 or 16 becomes 10.
  if (base != 8 && base != 16) base = 10;
  uint32_t magnitude = static_cast<uint32_t>(value);
  if (is_signed && value < 0) {
    write_8('-');
    // Unsigned negation gives the magnitude: -5 gives 5, and INT32_MIN gives 2147483648. The
    // sign's write is not included in the return value.
    magnitude = 0u - magnitude;
  }
  return writeDigits(this, magnitude, static_cast<unsigned>(base));
}

int i4_file::printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = vprintf(format, args);
  va_end(args);
  return n;
}

int i4_file::vprintf(const char* format, va_list args) {
  // The return value is the change in tell, so a memory file that starts at 10 and ends at 17
  // returns 7.
  int64_t before = tell();
  if (!format) return 0;
  const char* p = format;
  while (*p) {
    if (*p != '%') {
      // Literal text goes out as one write per run rather than one per byte.
      const char* run = p;
      while (*p && *p != '%') ++p;
      write(run, static_cast<int>(p - run));
      continue;
    }
    // start keeps the '%' so that the %f case can copy the whole conversion. The scan skips flags
    // and widths up to a letter or '%': in "%-8.3f" it stops at 'f', and "%5%" prints '%'.
    const char* start = p++;
    while (*p && *p != '%' && !isAsciiLetter(*p)) ++p;
    if (!*p) break;  // a conversion cut off by the end prints nothing
    char letter = *p++;
    switch (letter) {
      case '%':
        write_8('%');
        break;
      case 'I': {
        i4_printable* object = va_arg(args, i4_printable*);
        if (object) {
          object->print(this);
        } else {
          write("NULL", 4);
        }
        break;
      }
      case 'S': {
        const i4_string* s = va_arg(args, const i4_string*);
        const char* text = s ? s->c_str() : nullptr;
        if (text) write(text, i4_strlen(text));
        break;
      }
      case 'c':
        // A char passed through varargs is promoted to int, so it is read as an int.
        write_8(static_cast<uint32_t>(va_arg(args, int)));
        break;
      case 'd':
      case 'i':
        write_number(va_arg(args, int), 10, true);
        break;
      case 'u':
        // %u, %o and %x read an int and print its 32 bits as an unsigned number.
        write_number(va_arg(args, int), 10, false);
        break;
      case 'o':
        write_number(va_arg(args, int), 8, false);
        break;
      case 'x':
        write_number(va_arg(args, int), 16, false);
        break;
      case 'p':
        // Pointers are wider than int here; print all of them.
        writeDigits(this, reinterpret_cast<uintptr_t>(va_arg(args, void*)), 16);
        break;
      case 's': {
        const char* text = va_arg(args, const char*);
        if (text) write(text, i4_strlen(text));
        break;
      }
      case 'f': {
        double value = va_arg(args, double);
        char conversion[kConversionScratch];
        // length runs from '%' through the letter: "%-8.3f" gives 6, so strspn must accept the 4
        // characters between them.
        int length = static_cast<int>(p - start);
        // Only flags, widths and a precision go to the platform formatter: a '*' or a '$' there
        // would make it fetch arguments that were never passed.
        bool plain = strspn(start + 1, "-+ #0123456789.") == static_cast<size_t>(length - 2);
        // length < 20 leaves room for the terminator. A conversion that is longer, or that holds
        // any other character, falls back to plain "%f".
        if (length < kConversionScratch && plain) {
          memcpy(conversion, start, static_cast<size_t>(length));
          conversion[length] = 0;
        } else {
          memcpy(conversion, "%f", 3);
        }
        char text[kFloatScratch];
        int n = snprintf(text, sizeof(text), conversion, value);
        // snprintf returns the length it would have needed, so output from a conversion like
        // "%200f" is cut to the 127 characters that fit.
        if (n > 0) write(text, n < kFloatScratch ? n : kFloatScratch - 1);
        break;
      }
      default:
        break;  // unknown letters print nothing and take no argument
    }
  }
  return static_cast<int>(tell() - before);
}

// ---- memory file ----

i4_ram_file_class::i4_ram_file_class(void* buffer, uint32_t size, uint32_t growth_step) {
  set_buffer(buffer, size, growth_step);
}

// The size is capped at kMaxCapacity, and position and length are reset, so the object can be
// reused over a new buffer.
void i4_ram_file_class::set_buffer(void* buffer, uint32_t size, uint32_t growth_step) {
  data_ = buffer;
  capacity_ = size > kMaxCapacity ? kMaxCapacity : size;
  position_ = 0;
  growth_step_ = growth_step;
  length_ = capacity_;
}

uint32_t i4_ram_file_class::grow_to(uint64_t needed) {
  // Growth is skipped when the capacity already suffices, when the step is 0, or when the capacity
  // is at its maximum.
  if (needed <= capacity_ || growth_step_ == 0 || capacity_ >= kMaxCapacity) return capacity_;
  // The capacity grows by whole steps: from capacity 100 with step 64, needing 230 gives
  // (130+63)/64 = 3 steps, so the new capacity is 292.
  uint64_t steps = (needed - capacity_ + growth_step_ - 1) / growth_step_;
  uint64_t wanted = capacity_ + steps * growth_step_;
  if (wanted > kMaxCapacity) wanted = kMaxCapacity;
  data_ = i4_realloc(data_, static_cast<size_t>(wanted));
  // Fresh bytes are zeroed so a sought gap never carries old heap contents into a packet.
  memset(static_cast<uint8_t*>(data_) + capacity_, 0, static_cast<size_t>(wanted - capacity_));
  capacity_ = static_cast<uint32_t>(wanted);
  return capacity_;
}

int i4_ram_file_class::read(void* buffer, int n) {
  // Reads stop at length_, not at capacity_.
  if (n <= 0 || position_ >= length_) return 0;
  uint32_t count = length_ - position_;
  if (static_cast<uint32_t>(n) < count) count = static_cast<uint32_t>(n);
  memcpy(buffer, static_cast<uint8_t*>(data_) + position_, count);
  position_ += count;
  return static_cast<int>(count);
}

int i4_ram_file_class::write(const void* buffer, int n) {
  if (n <= 0) return 0;
  uint32_t count = static_cast<uint32_t>(n);
  // With step 0, capacity 10 and position 8, a 5-byte write is cut to 2 bytes; once the file is
  // full, writes return 0.
  if (count > capacity_ - position_) {
    grow_to(static_cast<uint64_t>(position_) + count);
    if (count > capacity_ - position_) count = capacity_ - position_;
  }
  if (count == 0) return 0;
  memcpy(static_cast<uint8_t*>(data_) + position_, buffer, count);
  position_ += count;
  // length_ grows only when a write passes the old end.
  if (length_ < position_) length_ = position_;
  return static_cast<int>(count);
}

int64_t i4_ram_file_class::seek(int64_t offset) {
  // A negative offset clamps to 0; an offset past the capacity grows the buffer or clamps to the
  // capacity.
  if (offset < 0) offset = 0;
  if (offset > capacity_) {
    grow_to(static_cast<uint64_t>(offset));
    if (offset > capacity_) offset = capacity_;
  }
  position_ = static_cast<uint32_t>(offset);
  // Seeking past the length extends the length, so the gap counts in size().
  if (length_ < position_) length_ = position_;
  return position_;
}

i4_ram_file_class* i4_ram_file_class::clone() {
  auto* copy = new i4_ram_file_class(data_, capacity_, growth_step_);
  // The position is copied after construction, because the constructor resets it to 0.
  copy->position_ = position_;
  return copy;
}

// ---- descriptor file ----

i4_unix_file_class::i4_unix_file_class(int fd) : fd_(fd) {
  int flags = fcntl(fd, F_GETFL);
  off_t here = lseek(fd, 0, SEEK_CUR);
  // The file works at its own position unless the descriptor appends or cannot report an offset.
  // position_ starts at the descriptor's current offset, and pread and pwrite never move that
  // offset.
  positional_ = flags >= 0 && !(flags & O_APPEND) && here >= 0;
  position_ = here >= 0 ? here : 0;
}

int i4_unix_file_class::read(void* buffer, int n) {
  if (n < 0) return -1;
  ssize_t got;
  // A call interrupted by a signal is repeated; any other failure returns -1.
  do {
    got = positional_ ? ::pread(fd_, buffer, static_cast<size_t>(n), position_)
                      : ::read(fd_, buffer, static_cast<size_t>(n));
  } while (got < 0 && errno == EINTR);
  // In the other mode the kernel advances the descriptor's own offset.
  if (positional_ && got > 0) position_ += got;
  return static_cast<int>(got);
}

int i4_unix_file_class::write(const void* buffer, int n) {
  if (n < 0) return -1;
  ssize_t put;
  do {
    put = positional_ ? ::pwrite(fd_, buffer, static_cast<size_t>(n), position_)
                      : ::write(fd_, buffer, static_cast<size_t>(n));
  } while (put < 0 && errno == EINTR);
  if (positional_ && put > 0) position_ += put;
  return static_cast<int>(put);
}

int64_t i4_unix_file_class::seek(int64_t offset) {
  // Without a position of its own, the file forwards the seek to lseek, which returns -1 on
  // failure.
  if (!positional_) return lseek(fd_, offset, SEEK_SET);
  if (offset < 0) {
    errno = EINVAL;
    return -1;
  }
  // A seek past the end only records the position; the file is not touched until a write.
  position_ = offset;
  return position_;
}

int64_t i4_unix_file_class::size() {
  struct stat st;
  // A regular file in positional mode is measured with fstat. Otherwise the size is the lseek end,
  // and the old offset is restored afterwards.
  if (positional_ && fstat(fd_, &st) == 0 && S_ISREG(st.st_mode)) return st.st_size;
  off_t here = lseek(fd_, 0, SEEK_CUR);
  off_t end = lseek(fd_, 0, SEEK_END);
  if (here >= 0) lseek(fd_, here, SEEK_SET);
  return end;
}

int64_t i4_unix_file_class::tell() {
  return positional_ ? position_ : lseek(fd_, 0, SEEK_CUR);
}

i4_unix_file_class::~i4_unix_file_class() {
  // A negative descriptor is never closed.
  if (fd_ >= 0) close(fd_);
}

// ---- buffered file ----

i4_buffered_file_class::i4_buffered_file_class(i4_file* inner, int buffer_size,
                                               int64_t start_position)
    : inner_(inner),
      buffer_(nullptr),
      buffer_size_(buffer_size > 0 ? buffer_size : 1),
      start_(start_position),
      end_(start_position),
      position_(start_position),
      write_mode_(false) {
  // buffer_size_ is at least 1, so a window can always take a byte.
  buffer_ = static_cast<uint8_t*>(i4_malloc(static_cast<size_t>(buffer_size_)));
}

i4_buffered_file_class::~i4_buffered_file_class() {
  // Pending bytes reach the inner file before it is deleted.
  flush();
  delete inner_;
  i4_free(buffer_);
}

// Writes the pending window out and empties the window at the position; false when the inner file
// took less than all of it.
bool i4_buffered_file_class::write_window() {
  bool ok = true;
  int pending = static_cast<int>(end_ - start_);
  if (pending > 0) {
    ok = inner_->seek(start_) == start_ && inner_->write(buffer_, pending) == pending;
  }
  // The window is reset whether or not the write succeeded, so bytes from a failed write are not
  // retried.
  start_ = end_ = position_;
  return ok;
}

void i4_buffered_file_class::flush() {
  if (write_mode_) write_window();
  inner_->flush();
}

int i4_buffered_file_class::read(void* buffer, int n) {
  if (write_mode_) {
    // Pending bytes go out first. The window is then empty at the position, so the next loop pass
    // refills it from the inner file.
    write_window();
    write_mode_ = false;
  }
  uint8_t* out = static_cast<uint8_t*>(buffer);
  int delivered = 0;
  while (delivered < n) {
    // There are three cases. A position inside the window copies bytes out; a position at its end
    // refills from the inner file; a position elsewhere after a seek resets the window there, and
    // the next pass refills it.
    if (position_ >= start_ && position_ < end_) {
      int64_t available = end_ - position_;
      int count = n - delivered < available ? n - delivered : static_cast<int>(available);
      memcpy(out + delivered, buffer_ + (position_ - start_), static_cast<size_t>(count));
      delivered += count;
      position_ += count;
    } else if (position_ == end_) {
      start_ = end_ = position_;
      if (inner_->seek(position_) != position_) break;
      int got = inner_->read(buffer_, buffer_size_);
      // Nothing more (or an error): stop rather than ask again.
      if (got <= 0) {
        // -1 is returned only when no bytes were delivered; otherwise the partial count is
        // returned.
        if (got < 0 && delivered == 0) return -1;
        break;
      }
      end_ = start_ + got;
    } else {
      start_ = end_ = position_;
    }
  }
  return delivered;
}

int i4_buffered_file_class::write(const void* data, int n) {
  if (n <= 0) return 0;
  if (!write_mode_) {
    write_mode_ = true;
    // Any read window is dropped; its bytes are already in the inner file.
    start_ = end_ = position_;
  }
  const uint8_t* in = static_cast<const uint8_t*>(data);
  int taken = 0;
  while (taken < n) {
    // Bytes are copied while the position lies within the window and below the buffer size.
    // Otherwise the window is written out and restarted at the position: with start 0, end 5 and a
    // seek to 20, bytes 0–4 go out and the window becomes [20,20).
    if (position_ >= start_ && position_ <= end_ && position_ - start_ < buffer_size_) {
      int64_t room = buffer_size_ - (position_ - start_);
      int count = n - taken < room ? n - taken : static_cast<int>(room);
      memcpy(buffer_ + (position_ - start_), in + taken, static_cast<size_t>(count));
      taken += count;
      position_ += count;
      if (end_ < position_) end_ = position_;
      // A full window is written at once and restarts at the position.
      if (end_ - start_ == buffer_size_ && !write_window()) return -1;
    } else if (!write_window()) {
      return -1;
    }
  }
  return n;
}

int64_t i4_buffered_file_class::seek(int64_t offset) {
  // Only the position moves; the window is checked at the next read or write.
  position_ = offset;
  return position_;
}

void* i4_buffered_file_class::memory_at(int64_t offset) {
  // Flushing first means the inner file's memory holds every pending byte.
  flush();
  return inner_->memory_at(offset);
}
