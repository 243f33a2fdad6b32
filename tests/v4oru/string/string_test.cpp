/*
 * Tests the string class and its C-style routines: reading and writing counted text on memory
 * streams (a low-byte-first 16-bit count, then the bytes), null versus empty text, in-place edits,
 * comparisons, searches, number parsing, tokenizing, line reading and formatting. Bytes and Sink
 * wrap memory files for input and output. counted builds stream input, and errorLocation reads
 * back where the last error was raised. Most tests walk a table of cases, with SCOPED_TRACE naming
 * the failing one.
 */
#include "v4oru/string/string.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "v4oru/error/error.h"
#include "v4oru/file/file.h"
#include "v4oru/memory/malloc4.h"

namespace {

// A memory file over a copy of the bytes; frees its buffer when done.
struct Bytes {
  explicit Bytes(const std::vector<uint8_t>& bytes)
      : data(static_cast<uint8_t*>(i4_malloc(bytes.size() + 1))),
        file(data, static_cast<uint32_t>(bytes.size()), 0) {
    memcpy(data, bytes.data(), bytes.size());
  }
  ~Bytes() { i4_free(file.get_data()); }
  // data must stay declared before file: members are built in declaration order, and file's
  // initializer reads data.
  uint8_t* data;
  i4_ram_file_class file;
};

// A growing memory file for output; text() is what was written.
struct Sink {
  Sink() : file(nullptr, 0, 64) {}
  ~Sink() { i4_free(file.get_data()); }
  std::string text() {
    return std::string(static_cast<char*>(file.get_data()), static_cast<size_t>(file.size()));
  }
  i4_ram_file_class file;
};

// Builds the stream form of a text of n fill bytes, count low byte first; for example, n = 300
// gives 0x2C, 0x01 and then 300 fill bytes.
std::vector<uint8_t> counted(uint16_t n, char fill) {
  std::vector<uint8_t> bytes = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8)};
  bytes.insert(bytes.end(), n, static_cast<uint8_t>(fill));
  return bytes;
}

std::string errorLocation() {
  const char* file = nullptr;
  int line = 0;
  i4_get_error_location(&file, &line);
  // Shows "(null)" when no file was recorded, so the string comparison still works.
  return std::string(file ? file : "(null)") + ":" + std::to_string(line);
}

TEST(StringStream, ReadsCountedForms) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* text;   // expected text, or null when an error is expected
    const char* error;  // expected message
    int64_t position;   // stream position afterwards
  };
  // Position shows how much each read consumed: a refused 0xFFFF count stops right after its two
  // bytes, a short body uses up all four bytes, and a lone count byte stops at 1.
  const Case cases[] = {
      {"count 0 gives the empty text", {0, 0, 'x'}, "", nullptr, 2},
      {"three bytes", {3, 0, 'a', 'b', 'c', 'x'}, "abc", nullptr, 5},
      {"count 0xFFFF refused after the count",
       {0xFF, 0xFF, 'a', 'b'},
       nullptr,
       "read string error",
       2},
      {"body shorter than its count", {4, 0, 'a', 'b'}, nullptr, "readAll error", 4},
      {"count cut off", {4}, nullptr, "read_16 error", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes in(c.bytes);
    if (c.text) {
      i4_string s = i4_string::read(&in.file);
      ASSERT_NE(s.c_str(), nullptr);
      EXPECT_STREQ(s.c_str(), c.text);
    } else {
      try {
        i4_string::read(&in.file);
        ADD_FAILURE() << "no error";
      } catch (const i4_err& e) {
        EXPECT_STREQ(e.message(), c.error);
      }
    }
    EXPECT_EQ(in.file.tell(), c.position);
  }
}

TEST(StringStream, RefusalsNameTheirLocation) {
  // Each refusal records where it was raised. The check reads this back at once, before the next
  // refusal can replace it.
  Bytes refused({0xFF, 0xFF});
  EXPECT_THROW(i4_string::read(&refused.file), i4_err);
  EXPECT_EQ(errorLocation(), "../../v4oru/string/string:54");

  Bytes refused_max({0xFF, 0xFF});
  EXPECT_THROW(i4_string::read_max(10, &refused_max.file), i4_err);
  EXPECT_EQ(errorLocation(), "../../v4oru/string/string:79");

  Bytes short_fixed({'a', 'b'});
  EXPECT_THROW(i4_string::read_fixed(&short_fixed.file, 3), i4_err);
  EXPECT_EQ(errorLocation(), "../../v4oru/string/string:99");
}

TEST(StringStream, ReadMaxKeepsPrefixAndSkipsTheRest) {
  struct Case {
    uint16_t length;
    uint16_t max;
  };
  // 40000 still fits the 16-bit count: 10 bytes are kept and 39990 skipped. Case {0, 0} gives an
  // empty text.
  for (const Case c : {Case{300, 200}, Case{40000, 10}, Case{5, 10}, Case{0, 0}}) {
    SCOPED_TRACE(std::to_string(c.length) + " bytes, max " + std::to_string(c.max));
    std::vector<uint8_t> bytes = counted(c.length, 'q');
    bytes.push_back('!');
    Bytes in(bytes);
    i4_string s = i4_string::read_max(c.max, &in.file);
    EXPECT_EQ(i4_strlen(s.c_str()), std::min(c.length, c.max));
    // The '!' after the body proves read_max moved past the skipped bytes as well as the kept
    // prefix.
    EXPECT_EQ(in.file.read_8(), '!');  // positioned after the whole string
  }
}

TEST(StringStream, ReadFixed) {
  Bytes in({'a', 'b', 'c', 'd'});
  EXPECT_STREQ(i4_string::read_fixed(&in.file, 3).c_str(), "abc");
  // A zero-length fixed read gives an empty text and leaves 'd' unread.
  EXPECT_STREQ(i4_string::read_fixed(&in.file, 0).c_str(), "");
}

TEST(StringStream, WritesCountedFormsAndRefusesWhatCannotBeDescribed) {
  Sink out;
  i4_string::write(nullptr, &out.file);
  i4_string("ab").write(&out.file);
  // A null text is written as count 0 ("\0\0"), and "ab" as 0x02, 0x00 followed by "ab", six bytes
  // in all.
  EXPECT_EQ(out.text(), std::string("\0\0\x02\0ab", 6));

  // Round trip of the longest describable text.
  std::string longest(i4_string::kMaxStreamLength, 'z');
  Sink big;
  i4_string::write(longest.c_str(), &big.file);
  // Rewinds so that the same memory file can be read back.
  big.file.seek(0);
  EXPECT_EQ(i4_string::read(&big.file).c_str(), longest);

  // One byte more cannot be counted: refused before anything is written.
  std::string too_long(i4_string::kMaxStreamLength + 1, 'z');
  Sink refused;
  try {
    i4_string::write(too_long.c_str(), &refused.file);
    ADD_FAILURE() << "no error";
  } catch (const i4_err& e) {
    EXPECT_STREQ(e.message(), "write string error");
  }
  // Size 0 shows that not even the count was written before the refusal.
  EXPECT_EQ(refused.file.size(), 0);

  // A stream that takes fewer bytes than offered.
  char room[4];
  i4_ram_file_class full(room, sizeof(room), 0);
  // The four-byte buffer cannot take the two count bytes plus six text bytes.
  EXPECT_THROW(i4_string::write("abcdef", &full), i4_err);
  EXPECT_EQ(errorLocation(), "../../v4oru/string/string:108");
}

TEST(String, NullAndEmptyAreDistinctValues) {
  i4_string empty;
  // The cast picks the pointer constructor, so the value holds null rather than "".
  i4_string null_text(static_cast<const char*>(nullptr));
  ASSERT_NE(empty.c_str(), nullptr);
  EXPECT_STREQ(empty.c_str(), "");
  EXPECT_EQ(null_text.c_str(), nullptr);
  // Null and empty compare unequal, though isEmptyString accepts both.
  EXPECT_NE(empty, null_text);
  EXPECT_EQ(null_text, i4_string(static_cast<const char*>(nullptr)));
  EXPECT_TRUE(isEmptyString(empty));
  EXPECT_TRUE(isEmptyString(null_text));
  EXPECT_FALSE(isEmptyString(i4_string("x")));

  i4_string copy = null_text;
  EXPECT_EQ(copy.c_str(), nullptr);
  copy = "abc";
  i4_string other(copy);
  i4_string& same = other;
  other = same;  // self-assignment keeps the text
  EXPECT_STREQ(other.c_str(), "abc");
  EXPECT_NE(other.c_str(), copy.c_str());  // copies own their text
  // Assigns a pointer into its own buffer, so the source must be read before the old text goes.
  other = other.c_str() + 1;               // assignment from its own text
  EXPECT_STREQ(other.c_str(), "bc");
  EXPECT_STREQ(i4_string("abcdef", 3).c_str(), "abc");
  // The length is 5, but the embedded NUL ends the text at "ab".
  EXPECT_STREQ(i4_string("ab\0cd", 5).c_str(), "ab");
}

TEST(String, ChangesInPlace) {
  i4_string s(static_cast<const char*>(nullptr));
  // Appending null to a null text leaves it null. Appending real text afterwards starts it.
  s.append(nullptr);
  EXPECT_EQ(s.c_str(), nullptr);
  s.append("ab");
  s.append_n("cdef", 2);
  EXPECT_STREQ(s.c_str(), "abcd");
  // A truncate length beyond the text leaves it unchanged.
  s.truncate(10);
  EXPECT_STREQ(s.c_str(), "abcd");
  s.truncate(2);
  EXPECT_STREQ(s.c_str(), "ab");

  i4_string mixed("MiXeD \xC9");
  mixed.to_lower();
  EXPECT_STREQ(mixed.c_str(), "mixed \xC9");  // only ASCII letters change

  i4_string path("a\\b\\c");
  EXPECT_EQ(path.replace_char('\\', '/'), 2);
  EXPECT_STREQ(path.c_str(), "a/b/c");

  struct Case {
    const char* text;
    const char* from;
    const char* to;
    int count;
    const char* result;
  };
  // Matches are counted left to right without overlap: "aaaa" holds two "aa". An empty pattern
  // replaces nothing. Inserted text is not searched again, so "abab" to "abababab" counts 2.
  const Case cases[] = {
      {"a.b.c", ".", "::", 2, "a::b::c"}, {"aaaa", "aa", "b", 2, "bb"},
      {"xaax", "a", "", 2, "xx"},         {"abc", "z", "y", 0, "abc"},
      {"abc", "", "y", 0, "abc"},         {"abab", "ab", "abab", 2, "abababab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " / " + c.from);
    i4_string t(c.text);
    EXPECT_EQ(t.replace(c.from, c.to), c.count);
    EXPECT_STREQ(t.c_str(), c.result);
  }
}

// Results are exactly -1, 0 or 1, and null sorts before "".
TEST(StringRoutines, Comparisons) {
  struct Case {
    const char* a;
    const char* b;
    int cmp;
    int icmp;
  };
  // clang-format off
  const Case cases[] = {
      {nullptr, nullptr, 0, 0},
      {nullptr, "", -1, -1},
      {"", nullptr, 1, 1},
      {"abc", "abc", 0, 0},
      {"ABC", "abc", -1, 0},
      {"abc", "abd", -1, -1},
      {"\xE9", "a", -1, -1},     // bytes are signed
      {"ab", "ab\xE9", -1, -1},  // a shorter text first, whatever the next byte
      {"ab\xE9", "ab", 1, 1},
      {"[", "a", -1, 1},         // '[' lies between the upper and the lower case
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a ? c.a : "(null)") + " vs " + (c.b ? c.b : "(null)"));
    // For "[" against "a", the case-insensitive result of 1 shows that letters are compared as
    // upper case: 'A' (0x41) is below '[' (0x5B), while 'a' (0x61) is above it.
    EXPECT_EQ(i4_strcmp(c.a, c.b), c.cmp);
    EXPECT_EQ(i4_stricmp(c.a, c.b), c.icmp);
  }
}

TEST(StringRoutines, SearchesAndNumbers) {
  const char* text = "Hello World";
  EXPECT_EQ(i4_strstr(text, "World"), text + 6);
  EXPECT_EQ(i4_strstr(text, "world"), nullptr);
  EXPECT_EQ(i4_strstr(text, ""), text);
  // An empty pattern matches at the start of a non-empty text but finds nothing in an empty one.
  EXPECT_EQ(i4_strstr("", ""), nullptr);
  EXPECT_EQ(i4_strstr("ab", "abc"), nullptr);
  EXPECT_STREQ(i4_strstr("aab", "ab"), "ab");
  EXPECT_EQ(i4_stristr(text, "WORLD"), text + 6);
  EXPECT_EQ(i4_strstr_lower(text, "world"), text + 6);
  EXPECT_EQ(i4_strstr_lower(text, "World"), nullptr);  // the pattern is taken as given

  struct Case {
    const char* text;
    int value;
  };
  // Accepts only an optional '-' and then digits up to the first non-digit: "+5" and " 5" give 0,
  // and "-12x" gives -12.
  for (const Case& c : {Case{"-12x", -12}, Case{"+5", 0}, Case{" 5", 0}, Case{"42", 42},
                        Case{"", 0}, Case{nullptr, 0}, Case{"-", 0}, Case{"2147483647", 2147483647},
                        Case{"-2147483648", INT32_MIN}}) {
    SCOPED_TRACE(c.text ? c.text : "(null)");
    EXPECT_EQ(i4_atoi(c.text), c.value);
  }

  char buffer[8];
  // A size of 8 copies seven characters and the terminator.
  EXPECT_STREQ(i4_strncpy(buffer, "abcdefghij", sizeof(buffer)), "abcdefg");
  EXPECT_STREQ(i4_strcat(i4_strcpy(buffer, "ab"), "cd"), "abcd");
  char* dup = i4_strdup("xy");
  EXPECT_STREQ(dup, "xy");
  i4_free(dup);
  // i4_strdup and i4_strlen both accept null: the copy stays null and the length is 0.
  EXPECT_EQ(i4_strdup(nullptr), nullptr);
  EXPECT_EQ(i4_strlen(nullptr), 0);
}

TEST(Tokenizer, SplitsAtDelimiters) {
  struct Step {
    int position;
    int result;
    const char* token;  // dst afterwards
  };
  struct Case {
    const char* name;
    const char* text;
    const char* delimiters;
    std::vector<Step> steps;
  };
  // The result is the position where the token ended, -1 when it ran to the end of the text, and 0
  // when no token remains, with dst untouched. Tracing "  ab,c" from 0: two blanks are skipped,
  // "ab" ends at the comma at 4, and from 4 "c" runs to the end.
  const Case cases[] = {
      {"blanks then words", "  ab,c", " ,", {{0, 4, "ab"}, {4, -1, "c"}}},
      {"only delimiters left", "ab,,", " ,", {{2, 0, "(untouched)"}}},
      {"empty remainder", "ab", " ", {{2, -1, ""}}},
      {"negative position", "ab", " ", {{-1, 0, "(untouched)"}}},
      {"command line",
       "d 5,\"x y\"",
       " ,\t\n\"",
       {{0, 1, "d"}, {1, 3, "5"}, {3, 6, "x"}, {6, 8, "y"}, {8, 0, "(untouched)"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const Step& s : c.steps) {
      char dst[256];
      strcpy(dst, "(untouched)");
      EXPECT_EQ(i4_next_token(c.text, c.delimiters, s.position, dst, sizeof(dst)), s.result)
          << "from " << s.position;
      EXPECT_STREQ(dst, s.token) << "from " << s.position;
    }
  }
}

TEST(Tokenizer, OverlongTokenComesInPieces) {
  std::string text(300, 't');
  char dst[256];
  // A 256-byte dst holds 255 characters, so the token stops at 255. The next call returns the
  // other 45 and -1.
  int next = i4_next_token(text.c_str(), " ", 0, dst, sizeof(dst));
  EXPECT_EQ(next, 255);
  EXPECT_EQ(strlen(dst), 255u);
  EXPECT_EQ(i4_next_token(text.c_str(), " ", next, dst, sizeof(dst)), -1);
  EXPECT_EQ(strlen(dst), 45u);
}

TEST(LineReader, SkipsLineEndsAndStaysInBounds) {
  const char* text = "\r\none\r\n\ntwo is longer\nx";
  char dst[8];
  int position = 0;
  // Leading line ends are skipped. The result is the character that ended the line, and 0 when the
  // text ran out.
  EXPECT_EQ(i4_read_line(dst, sizeof(dst), text, &position), '\r');
  EXPECT_STREQ(dst, "one");
  EXPECT_EQ(i4_read_line(dst, sizeof(dst), text, &position), '\n');
  // Eight bytes hold seven characters, so "two is longer" is cut to "two is ". The rest of the
  // line is skipped, and the next call starts at "x".
  EXPECT_STREQ(dst, "two is ");  // cut to the buffer; the rest of the line is skipped
  EXPECT_EQ(i4_read_line(dst, sizeof(dst), text, &position), 0);
  EXPECT_STREQ(dst, "x");
  EXPECT_EQ(i4_read_line(dst, sizeof(dst), text, &position), 0);
  EXPECT_STREQ(dst, "");
}

TEST(StringFormat, GrowsAndBounds) {
  std::string long_text(1300, 'w');
  i4_string s;
  // A 1300-character argument checks that format grows its result to fit rather than cutting it.
  s.format("<%s|%d>", long_text.c_str(), 7);
  EXPECT_EQ(std::string(s.c_str()), "<" + long_text + "|7>");
  // %S takes a pointer to an i4_string. Here that is the target itself, so its old text must be
  // used before it is replaced.
  s.format("%S and %s", &s, "more");  // its own text as an argument
  EXPECT_EQ(std::string(s.c_str()), "<" + long_text + "|7> and more");

  char small[8];
  EXPECT_STREQ(i4_snprintf(small, sizeof(small), "%s", "abcdefghij"), "abcdefg");
  EXPECT_STREQ(i4_snprintf(small, sizeof(small), "%d", 12), "12");
  char one[1];
  // A one-byte buffer leaves room only for the terminator.
  EXPECT_STREQ(i4_snprintf(one, sizeof(one), "abc"), "");

  char fixed[16];
  // i4_sprintf is bounded by the 16-byte array, so 15 characters are kept.
  EXPECT_STREQ(i4_sprintf(fixed, "%s-%x", "a very long text indeed", 255), "a very long tex");
  char huge[32];
  i4_sprintf(huge, "%f", 1e300);  // hundreds of digits, cut to the buffer
  EXPECT_EQ(strlen(huge), 31u);
  EXPECT_EQ(std::string(huge, 3), "100");
}

}  // namespace
