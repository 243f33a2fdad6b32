#pragma once
// The system's one string type and the null-safe routines on zero-terminated texts. Characters
// are bytes: no encoding, no locale, case rules for the ASCII letters only.
#include <cstdarg>
#include <cstddef>
#include <cstdint>

class i4_file;

// An owned, zero-terminated text that may also be null. Null and "" are different values (they
// compare unequal) but both count as empty for isEmptyString.
//
// Stream form, on disk and on the wire: u16 little-endian byte count, then the bytes without a
// terminator. The count 0xFFFF is never written and is refused on reading, so the stream form holds
// at most kMaxStreamLength bytes.
class i4_string {
 public:
  static constexpr uint16_t kMaxStreamLength = 0xFFFE;

  // The empty text "" (allocated), not null.
  i4_string();
  // A copy of the text; null gives a null text.
  i4_string(const char* text);  // NOLINT: implicit on purpose, texts pass where strings are wanted
  // The first n characters of the buffer (stops early at a terminator).
  i4_string(const char* buffer, int n);
  i4_string(const i4_string& other);
  // Leaves other null.
  i4_string(i4_string&& other) noexcept;
  ~i4_string();

  i4_string& operator=(const char* text);
  i4_string& operator=(const i4_string& other);
  i4_string& operator=(i4_string&& other) noexcept;

  // Readers of the stream form; a refused or short read raises i4_err ("read string error", or
  // the stream's "read_16 error"/"readAll error").
  static i4_string read(i4_file* stream);
  // Keeps at most max bytes; the rest of a longer string is read and dropped, so the stream ends
  // up after the whole string either way.
  static i4_string read_max(uint16_t max, i4_file* stream);
  // Exactly n bytes without a count prefix.
  static i4_string read_fixed(i4_file* stream, int n);

  // Writes the stream form of any plain text (null counts as length 0). A text longer than
  // kMaxStreamLength cannot be described by the count: it is refused before anything is written,
  // with "write string error", as is a short write.
  static void write(const char* text, i4_file* stream);
  void write(i4_file* stream) const { write(text_, stream); }

  // Allocates n + 1 bytes and copies at most n characters, stopping early at a terminator.
  void assign_n(const char* buffer, int n);

  const char* c_str() const { return text_; }
  // Pointer to the character at index; unchecked.
  char* at(int index) const { return text_ + index; }

  bool operator==(const char* text) const;
  bool operator==(const i4_string& other) const;
  bool operator!=(const char* text) const { return !(*this == text); }
  bool operator!=(const i4_string& other) const { return !(*this == other); }

  // A null argument changes nothing; a null text is taken as "".
  void append(const char* text);
  // Appends exactly n bytes and a terminator; a null buffer changes nothing.
  void append_n(const char* buffer, int n);
  // Cuts the text at position when position lies inside it; otherwise nothing changes.
  void truncate(int position);
  void to_lower();
  // Replaces every `from` (not the terminator) by `to`; returns how many were replaced.
  int replace_char(char from, char to);
  // Replaces every occurrence of the non-empty `from` by `to`; returns how many were replaced.
  int replace(const char* from, const char* to);

  // Sets the text from the formatter of i4_file::vprintf (%d %i %u %o %x %p %c %s %S %I %f %%).
  void format(const char* format, ...);
  void vformat(const char* format, va_list args);

 private:
  void take(char* text);
  char* text_;
};

// True when the text is null or "".
bool isEmptyString(const i4_string& s);
bool isEmptyString(const char* s);

// Length; 0 for null.
int i4_strlen(const char* s);
// -1, 0 or 1. The same pointer (null included) is equal; null orders first; bytes compare as
// signed 8-bit values; a shorter text orders before its extensions.
int i4_strcmp(const char* a, const char* b);
// As i4_strcmp with both sides upper-cased (ASCII letters only).
int i4_stricmp(const char* a, const char* b);
char* i4_strcpy(char* dst, const char* src);
// Copies at most n - 1 characters and a terminator (n at least 1).
char* i4_strncpy(char* dst, const char* src, int n);
char* i4_strcat(char* dst, const char* src);
// A copy in a new i4_malloc allocation (free with i4_free); null for null.
char* i4_strdup(const char* s);
// Lower-cases in place; null is left alone.
char* i4_strlwr(char* s);
int toLowerAscii(int c);
// An optional '-' then decimal digits up to the first other byte; no blanks, no '+'.
int i4_atoi(const char* s);
// First occurrence of pattern, or null. An empty pattern matches at the start of a non-empty text.
char* i4_strstr(const char* text, const char* pattern);
// Case-blind (ASCII) i4_strstr.
char* i4_stristr(const char* text, const char* pattern);
// The text lower-cased, the pattern compared as given (callers pass a lower-case pattern).
char* i4_strstr_lower(const char* text, const char* pattern);

// From *position, skips CR and LF, copies the line into dst up to CR, LF or the end, terminates
// it, stores the position of the stopping byte in *position and returns that byte (0 at the end of
// the text). At most dst_size - 1 bytes are stored: the rest of a longer line is skipped.
char i4_read_line(char* dst, int dst_size, const char* text, int* position);

// One token per call: skips delimiters from position, copies up to a delimiter, the end or
// dst_size - 1 characters into dst. Returns the position of the first character not copied, -1
// when the token ended the text, 0 when there was no token (dst then untouched); a negative
// position returns 0 at once. Loop while the result is above 0.
int i4_next_token(const char* text, const char* delimiters, int position, char* dst, int dst_size);

// Formatting into a caller's buffer, always bounded and terminated; output beyond the room is cut.
char* i4_snprintf(char* buffer, int size, const char* format, ...);
char* i4_vsnprintf(char* buffer, int size, const char* format, va_list args);
// The bound is the array's own size, so only arrays are accepted; use i4_snprintf for pointers.
template <size_t N>
char* i4_sprintf(char (&buffer)[N], const char* format, ...) {
  static_assert(N > 0 && N <= 0x7FFFFFFF, "buffer size must fit a signed 32-bit count");
  va_list args;
  va_start(args, format);
  i4_vsnprintf(buffer, static_cast<int>(N), format, args);
  va_end(args);
  return buffer;
}
