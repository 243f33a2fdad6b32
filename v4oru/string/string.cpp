/*
 * Owns heap text in i4_string and supplies C-string helpers, most of which accept null pointers.
 * Every buffer comes from i4_malloc and is released with i4_free, and take() is where a string
 * drops its old buffer for a new one, so the copying mutators build the whole new text before
 * handing it over. On a stream a string is a 16-bit count followed by its bytes, and a count of
 * 0xFFFF is read as an error. Comparison and search each use one loop with a per-character
 * mapping, and formatting goes through a growable memory file.
 */
#include "v4oru/string/string.h"

#include <cstring>

#include "v4oru/error/error.h"
#include "v4oru/file/file.h"
#include "v4oru/memory/malloc4.h"

namespace {

// The location texts that error messages name; the numbers are part of the visible message.
const char* const kStringSource = "../../v4oru/string/string";

// Growth step of the memory file that formats into a string.
constexpr uint32_t kFormatGrowthStep = 512;

// Allocates n+1 bytes and copies exactly n of them, so text need not be terminated within them;
// with n 0 the memcpy is skipped.
char* copyOf(const char* text, int n) {
  char* copy = static_cast<char*>(i4_malloc(static_cast<size_t>(n) + 1));
  if (n > 0) memcpy(copy, text, static_cast<size_t>(n));
  copy[n] = 0;
  return copy;
}

// Reads the stream form with at most `max` bytes kept; `line` names the caller for the error.
char* readCounted(i4_file* stream, uint32_t max, int line) {
  uint16_t n = stream->read_16();
  if (n == 0xFFFF) {
    i4_error_at(kStringSource, line)("read string error");
    // A handler that returns gets a null text; the stream stays after the count.
    return nullptr;
  }
  // Example: a count of 300 with max 100 keeps 100 bytes and then discards the 200 behind them.
  uint32_t keep = n <= max ? n : max;
  char* text = static_cast<char*>(i4_malloc(keep + 1));
  // Each buffer is freed before an exception from readAll passes on, so a failed read leaks
  // neither of them.
  try {
    stream->readAll(text, keep);
    text[keep] = 0;
    if (n > keep) {
      // Drop the rest so the stream ends up after the whole string.
      uint32_t rest = n - keep;
      char* scratch = static_cast<char*>(i4_malloc(rest));
      try {
        stream->readAll(scratch, rest);
      } catch (...) {
        i4_free(scratch);
        throw;
      }
      i4_free(scratch);
    }
  } catch (...) {
    i4_free(text);
    throw;
  }
  return text;
}

}  // namespace

// Builds an allocated empty text, unlike i4_string(nullptr), whose text_ stays null.
i4_string::i4_string() : text_(copyOf("", 0)) {}

i4_string::i4_string(const char* text) : text_(text ? copyOf(text, i4_strlen(text)) : nullptr) {}

// text_ starts null so the take inside assign_n has no old buffer to free.
i4_string::i4_string(const char* buffer, int n) : text_(nullptr) {
  assign_n(buffer, n);
}

i4_string::i4_string(const i4_string& other)
    : text_(other.text_ ? copyOf(other.text_, i4_strlen(other.text_)) : nullptr) {}

// Takes over the buffer and leaves other with a null text.
i4_string::i4_string(i4_string&& other) noexcept : text_(other.text_) {
  other.text_ = nullptr;
}

i4_string::~i4_string() {
  i4_free(text_);
  text_ = nullptr;
}

// Frees the current buffer and then adopts text, which the string owns from then on; text must
// therefore be a separate allocation and not the buffer being freed.
void i4_string::take(char* text) {
  i4_free(text_);
  text_ = text;
}

i4_string& i4_string::operator=(const char* text) {
  // Copy first: text may point into our own buffer.
  take(text ? copyOf(text, i4_strlen(text)) : nullptr);
  return *this;
}

i4_string& i4_string::operator=(const i4_string& other) {
  // Self-assignment is skipped, although the char* assignment would copy before freeing anyway.
  if (this != &other) *this = other.text_;
  return *this;
}

i4_string& i4_string::operator=(i4_string&& other) noexcept {
  if (this != &other) {
    i4_free(text_);
    text_ = other.text_;
    other.text_ = nullptr;
  }
  return *this;
}

i4_string i4_string::read(i4_file* stream) {
  // Starts null so text_ can be set without freeing anything; an error on the count leaves the
  // result null.
  i4_string s(nullptr);
  s.text_ = readCounted(stream, 0xFFFF, 54);
  return s;
}

i4_string i4_string::read_max(uint16_t max, i4_file* stream) {
  i4_string s(nullptr);
  s.text_ = readCounted(stream, max, 79);
  return s;
}

// Reads exactly n raw bytes with no count in front. A short read reports an error and gives a null
// string, and a negative n reads nothing and gives an empty one.
i4_string i4_string::read_fixed(i4_file* stream, int n) {
  if (n < 0) n = 0;
  char* text = static_cast<char*>(i4_malloc(static_cast<size_t>(n) + 1));
  int got = n > 0 ? stream->read(text, n) : 0;
  if (got != n) {
    i4_free(text);
    i4_error_at(kStringSource, 99)("read string error");
    return i4_string(nullptr);
  }
  text[n] = 0;
  i4_string s(nullptr);
  s.text_ = text;
  return s;
}

void i4_string::write(const char* text, i4_file* stream) {
  // Checks the length before anything is written; a failed count or body write reports the same
  // error.
  int n = i4_strlen(text);
  if (n > kMaxStreamLength) {
    i4_error_at(kStringSource, 108)("write string error");
    return;
  }
  bool ok = stream->write_16(static_cast<uint32_t>(n)) == 2;
  if (ok && n > 0) ok = stream->write(text, n) == n;
  if (!ok) i4_error_at(kStringSource, 108)("write string error");
}

// Copies at most n bytes but stops at the first zero, so "ab\0cd" with n 5 gives "ab"; a null
// buffer gives the empty text.
void i4_string::assign_n(const char* buffer, int n) {
  if (n < 0) n = 0;
  char* text = static_cast<char*>(i4_malloc(static_cast<size_t>(n) + 1));
  int i = 0;
  if (buffer) {
    for (; i < n && buffer[i]; ++i) text[i] = buffer[i];
  }
  text[i] = 0;
  take(text);
}

bool i4_string::operator==(const char* text) const {
  return i4_strcmp(text_, text) == 0;
}

bool i4_string::operator==(const i4_string& other) const {
  return i4_strcmp(text_, other.text_) == 0;
}

void i4_string::append(const char* text) {
  if (!text) return;
  append_n(text, i4_strlen(text));
}

// Copies n bytes as they are, zeros included, unlike assign_n. The joined text is built before
// take frees the old one, so buffer may point into this string.
void i4_string::append_n(const char* buffer, int n) {
  if (!buffer) return;
  if (n < 0) n = 0;
  int old = i4_strlen(text_);
  char* joined = static_cast<char*>(i4_malloc(static_cast<size_t>(old) + n + 1));
  if (old > 0) memcpy(joined, text_, static_cast<size_t>(old));
  if (n > 0) memcpy(joined + old, buffer, static_cast<size_t>(n));
  joined[old + n] = 0;
  take(joined);
}

void i4_string::truncate(int position) {
  // A position at or past the length changes nothing; "hello" truncated at 2 becomes "he".
  if (position < 0 || position >= i4_strlen(text_)) return;
  take(copyOf(text_, position));
}

void i4_string::to_lower() {
  i4_strlwr(text_);
}

// Edits in place; a null text or a zero from counts nothing.
int i4_string::replace_char(char from, char to) {
  if (!text_ || from == 0) return 0;
  int count = 0;
  for (char* p = text_; *p; ++p) {
    if (*p == from) {
      *p = to;
      ++count;
      // Replacing by the terminator ends the text.
      if (to == 0) break;
    }
  }
  return count;
}

int i4_string::replace(const char* from, const char* to) {
  int from_len = i4_strlen(from);
  if (!text_ || from_len == 0) return 0;
  int to_len = i4_strlen(to);
  int count = 0;
  // Counts matches that do not overlap, resuming after each whole match, so the new length is
  // exact: "aaaa" holds two matches of "aa".
  for (const char* p = i4_strstr(text_, from); p; p = i4_strstr(p + from_len, from)) ++count;
  if (count == 0) return 0;
  // Example: "a-b-c" with "-" replaced by "--" needs 5 + 2*(2-1) = 7 bytes.
  int64_t new_len = i4_strlen(text_) + static_cast<int64_t>(count) * (to_len - from_len);
  char* result = static_cast<char*>(i4_malloc(static_cast<size_t>(new_len) + 1));
  char* out = result;
  const char* in = text_;
  for (const char* p = i4_strstr(in, from); p; p = i4_strstr(in, from)) {
    memcpy(out, in, static_cast<size_t>(p - in));
    out += p - in;
    if (to_len > 0) memcpy(out, to, static_cast<size_t>(to_len));
    out += to_len;
    in = p + from_len;
  }
  strcpy(out, in);
  take(result);
  return count;
}

void i4_string::format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vformat(format, args);
  va_end(args);
}

void i4_string::vformat(const char* format, va_list args) {
  // The file starts empty and grows by kFormatGrowthStep; its data is freed here both on an
  // exception and once it has been copied into the string.
  i4_ram_file_class file(nullptr, 0, kFormatGrowthStep);
  try {
    file.vprintf(format, args);
    // The terminator lets the data be assigned as a C string.
    file.write_8(0);
  } catch (...) {
    i4_free(file.get_data());
    throw;
  }
  char* data = static_cast<char*>(file.get_data());
  *this = data;
  i4_free(data);
}

bool isEmptyString(const i4_string& s) {
  return isEmptyString(s.c_str());
}
bool isEmptyString(const char* s) {
  return !s || !*s;
}

int i4_strlen(const char* s) {
  return s ? static_cast<int>(strlen(s)) : 0;
}

namespace {

// Null orders before any text, and the same pointer twice is equal. Bytes are compared as signed
// values, so bytes of 128 and up order before ASCII.
int compareWith(const char* a, const char* b, int (*map)(int)) {
  if (a == b) return 0;
  if (!a) return -1;
  if (!b) return 1;
  for (;; ++a, ++b) {
    int ca = map(static_cast<int8_t>(*a));
    int cb = map(static_cast<int8_t>(*b));
    if (ca != cb) {
      // A shorter text (its terminator) orders before its extensions, whatever the sign of the
      // longer text's next byte.
      if (*a == 0) return -1;
      if (*b == 0) return 1;
      return ca < cb ? -1 : 1;
    }
    if (*a == 0) return 0;
  }
}

int identity(int c) {
  return c;
}
// Only a-z reach i4_toupper, because the comparison passes signed values that may be negative.
int upperSigned(int c) {
  return (c >= 'a' && c <= 'z') ? i4_toupper(c) : c;
}

// An empty pattern matches at the start of a non-empty text but not in an empty one. The search
// stops once a partial match runs into the end of the text, since no later start can hold the
// pattern.
char* findWith(const char* text, const char* pattern, int (*map_text)(int),
               int (*map_pattern)(int)) {
  if (!text || !pattern) return nullptr;
  if (!*pattern) return *text ? const_cast<char*>(text) : nullptr;
  for (const char* start = text; *start; ++start) {
    const char* t = start;
    const char* p = pattern;
    while (*t && *p &&
           map_text(static_cast<uint8_t>(*t)) == map_pattern(static_cast<uint8_t>(*p))) {
      ++t;
      ++p;
    }
    if (!*p) return const_cast<char*>(start);
    if (!*t) return nullptr;
  }
  return nullptr;
}

}  // namespace

int i4_strcmp(const char* a, const char* b) {
  return compareWith(a, b, identity);
}
int i4_stricmp(const char* a, const char* b) {
  return compareWith(a, b, upperSigned);
}

// memmove lets dst and src overlap, so text can be moved within its own buffer.
char* i4_strcpy(char* dst, const char* src) {
  size_t n = strlen(src);
  memmove(dst, src, n + 1);
  return dst;
}

// Copies at most n-1 bytes and always terminates; "hello" with n 3 gives "he".
char* i4_strncpy(char* dst, const char* src, int n) {
  if (n < 1) return dst;
  int i = 0;
  if (src) {
    for (; i < n - 1 && src[i]; ++i) dst[i] = src[i];
  }
  dst[i] = 0;
  return dst;
}

char* i4_strcat(char* dst, const char* src) {
  i4_strcpy(dst + strlen(dst), src);
  return dst;
}

char* i4_strdup(const char* s) {
  return s ? copyOf(s, i4_strlen(s)) : nullptr;
}

char* i4_strlwr(char* s) {
  if (!s) return s;
  for (char* p = s; *p; ++p) *p = static_cast<char>(toLowerAscii(static_cast<uint8_t>(*p)));
  return s;
}

int toLowerAscii(int c) {
  return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c;
}

// Takes an optional minus sign and decimal digits only: no leading whitespace, no plus, and the
// first non-digit ends the number.
int i4_atoi(const char* s) {
  if (!s) return 0;
  bool negative = false;
  if (*s == '-') {
    negative = true;
    ++s;
  }
  // Accumulate unsigned so overlong digit runs wrap instead of overflowing a signed int.
  uint32_t value = 0;
  for (; *s >= '0' && *s <= '9'; ++s) value = value * 10 + static_cast<uint32_t>(*s - '0');
  return static_cast<int>(negative ? 0u - value : value);
}

char* i4_strstr(const char* text, const char* pattern) {
  return findWith(text, pattern, identity, identity);
}

char* i4_stristr(const char* text, const char* pattern) {
  return findWith(text, pattern, i4_toupper, i4_toupper);
}

// Lowers the text side only, so "HeLLo" contains "ell" but not "ELL".
char* i4_strstr_lower(const char* text, const char* pattern) {
  return findWith(text, pattern, toLowerAscii, identity);
}

// Skips a run of line breaks, copies the next line cut to dst_size-1 bytes, and leaves position on
// the break or terminator that ended it. It returns that character, so 0 means the text is used
// up.
char i4_read_line(char* dst, int dst_size, const char* text, int* position) {
  int pos = *position;
  while (text[pos] == '\r' || text[pos] == '\n') ++pos;
  int n = 0;
  for (; text[pos] && text[pos] != '\r' && text[pos] != '\n'; ++pos) {
    if (n < dst_size - 1) dst[n++] = text[pos];
  }
  if (dst_size > 0) dst[n] = 0;
  *position = pos;
  return text[pos];
}

// Returns the position to resume from, which is the delimiter after the token. It returns -1 when
// the token ended the text and 0 when only delimiters remained. A token longer than dst_size-1 is
// split, and the next call goes on with its remainder.
int i4_next_token(const char* text, const char* delimiters, int position, char* dst, int dst_size) {
  if (position < 0 || !text) return 0;
  auto isDelimiter = [delimiters](char c) { return c != 0 && strchr(delimiters, c) != nullptr; };
  int pos = position;
  while (isDelimiter(text[pos])) {
    ++pos;
    if (text[pos] == 0) return 0;
  }
  int n = 0;
  while (text[pos] && !isDelimiter(text[pos]) && n < dst_size - 1) dst[n++] = text[pos++];
  if (dst_size > 0) dst[n] = 0;
  return text[pos] ? pos : -1;
}

char* i4_vsnprintf(char* buffer, int size, const char* format, va_list args) {
  if (!buffer || size < 1) return buffer;
  // The memory file writes straight into buffer, limited to size-1 bytes, and tell() gives where
  // the terminator goes.
  i4_ram_file_class file(buffer, static_cast<uint32_t>(size - 1), 0);
  file.vprintf(format, args);
  buffer[file.tell()] = 0;
  return buffer;
}

char* i4_snprintf(char* buffer, int size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  i4_vsnprintf(buffer, size, format, args);
  va_end(args);
  return buffer;
}
