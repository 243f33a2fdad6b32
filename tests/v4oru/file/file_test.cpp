/*
 * Tests the stream classes: little-endian readers and writers and the errors raised on short
 * reads, the printf-like formatter, the memory file i4_ram_file_class over a growing or a fixed
 * buffer, the buffered file over a descriptor file, and the descriptor file itself. Sink provides
 * a growing memory file whose contents are read back as a string; format() runs vprintf into one
 * and checks the count it returns. TrickleFile hands over its bytes in small reads and, once
 * closed, acts as a stream that reports an error at its end.
 */
#include "v4oru/file/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "support/trickle_file.h"
#include "v4oru/error/error.h"
#include "v4oru/memory/malloc4.h"
#include "v4oru/string/string.h"

namespace {

// A growing memory file that frees its buffer; text() is everything written.
struct Sink {
  // The file starts over a null buffer of size 0 and grows in step-sized increments as it is
  // written.
  explicit Sink(uint32_t step = 64) : file(nullptr, 0, step) {}
  ~Sink() { i4_free(file.get_data()); }
  std::string text() {
    // Only size() bytes are taken, not the whole capacity.
    return std::string(static_cast<char*>(file.get_data()), static_cast<size_t>(file.size()));
  }
  i4_ram_file_class file;
};

using testsupport::TrickleFile;

std::string format(const char* fmt, ...) {
  Sink sink;
  va_list args;
  va_start(args, fmt);
  int added = sink.file.vprintf(fmt, args);
  va_end(args);
  std::string text = sink.text();
  EXPECT_EQ(added, static_cast<int>(text.size())) << "vprintf counts the bytes it added";
  return text;
}

class Named : public i4_printable {
 public:
  void print(i4_file* file) override { file->printf("<%s>", "named"); }
};

TEST(FileStream, LittleEndianReadersAndWriters) {
  // Reading one byte at a time checks that the multi-byte readers assemble values across short
  // reads: 34 12 gives 0x1234, the next four bytes give 0x12345678, 00 00 80 3f is the IEEE 754
  // encoding of 1.0, and 0xFF comes last.
  TrickleFile in(std::string("\x34\x12\x78\x56\x34\x12\x00\x00\x80\x3f\xff", 11), 1);
  EXPECT_EQ(in.read_16(), 0x1234);
  EXPECT_EQ(in.read_32(), 0x12345678u);
  EXPECT_EQ(in.read_float(), 1.0f);
  EXPECT_EQ(in.read_8(), 0xFF);

  Sink out;
  // write_8 keeps only the low byte, so 0x1AB is written as 0xAB; each writer returns the number
  // of bytes it wrote.
  EXPECT_EQ(out.file.write_8(0x1AB), 1);
  EXPECT_EQ(out.file.write_16(0x1234), 2);
  EXPECT_EQ(out.file.write_32(0x12345678), 4);
  EXPECT_EQ(out.text(), std::string("\xAB\x34\x12\x78\x56\x34\x12", 7));
}

TEST(FileStream, ShortReadsRaiseTheirErrors) {
  struct Case {
    const char* name;
    std::string bytes;
    bool closed;  // at the end the stream reports closed (-1), not "would block" (0)
    void (*read)(i4_file*);
    const char* message;
    int line;
  };
  // Each case gives the message and line that the failing reader records; in the closed case
  // readAll gets "ab" and then -1 instead of the rest.
  const Case cases[] = {
      {"read_8 at the end", "", false, [](i4_file* f) { f->read_8(); }, "read_8 error", 35},
      {"read_16 of one byte", "\x01", false, [](i4_file* f) { f->read_16(); }, "read_16 error", 81},
      {"read_32 of three bytes", "abc", false, [](i4_file* f) { f->read_32(); }, "read_32 error",
       94},
      {"readAll over an erring stream", "ab", true,
       [](i4_file* f) {
         char buffer[4];
         f->readAll(buffer, 4);
       },
       "readAll error", 46},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrickleFile in(c.bytes, 1);
    if (c.closed) in.close();
    try {
      c.read(&in);
      ADD_FAILURE() << "no error";
    } catch (const i4_err& e) {
      EXPECT_STREQ(e.message(), c.message);
    }
    const char* file = nullptr;
    int line = 0;
    i4_get_error_location(&file, &line);
    EXPECT_STREQ(file, "../../v4oru/file/file");
    EXPECT_EQ(line, c.line);
    EXPECT_EQ(in.tell(), static_cast<int64_t>(c.bytes.size()));  // what was read stays consumed
  }
}

TEST(FileStream, ReadAllLoopsOverShortReads) {
  std::string bytes(100, 'r');
  bytes[99] = 'z';
  TrickleFile in(bytes, 3);
  char buffer[100];
  in.readAll(buffer, sizeof(buffer));
  EXPECT_EQ(std::string(buffer, sizeof(buffer)), bytes);
  // 100 bytes in reads of 3 take 33 full reads for 99 bytes plus one more for the last, 34 in all.
  EXPECT_EQ(in.reads(), 34);
}

TEST(Formatter, Conversions) {
  i4_string null_text(static_cast<const char*>(nullptr));
  i4_string text("txt");
  Named named;
  struct Case {
    const char* name;
    std::string got;
    std::string expected;
  };
  const Case cases[] = {
      {"width skipped", format("%5d", 42), "42"},
      {"negative", format("%d|%i", -7, -8), "-7|-8"},
      {"most negative int", format("%d", INT_MIN), "-2147483648"},
      {"zero", format("%d %x %o", 0, 0, 0), "0 0 0"},
      {"unsigned", format("%u", -1), "4294967295"},
      {"hex", format("%x", 255), "ff"},
      {"hex of -1", format("%x", -1), "ffffffff"},
      {"octal", format("%o", 8), "10"},
      {"char", format("%c", 65), "A"},
      {"text", format("[%s]", "abc"), "[abc]"},
      {"null text", format("[%s]", static_cast<const char*>(nullptr)), "[]"},
      {"string", format("[%S]", &text), "[txt]"},
      {"string with null text", format("[%S]", &null_text), "[]"},
      {"printable", format("[%I]", static_cast<i4_printable*>(&named)), "[<named>]"},
      {"null printable", format("[%I]", static_cast<i4_printable*>(nullptr)), "[NULL]"},
      {"float with width and precision", format("%5.2f", 3.14159), " 3.14"},
      {"percent", format("100%%"), "100%"},
      {"length modifier breaks the conversion", format("%ld|%d", 5, 6), "d|5"},
      {"unknown letter takes no argument", format("%q%d", 9), "9"},
      {"percent at the end", format("ab%"), "ab"},
      {"pointer", format("%p", reinterpret_cast<void*>(0x1234abcd5678ULL)), "1234abcd5678"},
      {"huge float cut to 127",
       format("%f", 1e300).substr(0, 3) + "/" + std::to_string(format("%f", 1e300).size()),
       "100/127"},
      {"overlong conversion", format("%000000000000000000000005.1f", 2.25), "2.250000"},
      {"width from the arguments is not taken", format("%*.1f|%d", 2.25, 7), "2.250000|7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.expected);
  }
}

TEST(Formatter, FixedBufferCutsAndCounts) {
  char room[6];
  i4_ram_file_class file(room, sizeof(room), 0);
  // "abcd-1234" does not fit in 6 bytes: "abcd-1" is kept, and the result counts the bytes
  // actually added, 0 once the buffer is full.
  EXPECT_EQ(file.printf("%s-%d", "abcd", 1234), 6);
  EXPECT_EQ(std::string(room, 6), "abcd-1");
  EXPECT_EQ(file.printf("more"), 0);
}

TEST(RamFile, GrowsByWholeSteps) {
  Sink sink(1024);
  std::string bytes(1500, 'g');
  EXPECT_EQ(sink.file.write(bytes.data(), 1500), 1500);
  // 1500 bytes with a step of 1024 need two whole steps, 2048 bytes.
  EXPECT_EQ(sink.file.capacity(), 2048u);
  EXPECT_EQ(sink.file.size(), 1500);

  EXPECT_EQ(sink.file.seek(5000), 5000);
  // Seeking to 5000 grows the capacity to five steps, 5120, and the size to 5000.
  EXPECT_EQ(sink.file.capacity(), 5120u);
  EXPECT_EQ(sink.file.size(), 5000);
  // The sought gap holds zeroes, not stale heap bytes.
  const char* data = static_cast<const char*>(sink.file.memory_at(0));
  EXPECT_EQ(std::string(data + 2048, 5000 - 2048), std::string(5000 - 2048, '\0'));
  EXPECT_EQ(std::string(data, 1500), bytes);

  // Seeking back keeps the length; reading goes to the length only.
  sink.file.seek(4998);
  char buffer[10];
  // From 4998 only the 2 bytes before the length of 5000 can be read; after that the read gives 0.
  EXPECT_EQ(sink.file.read(buffer, 10), 2);
  EXPECT_EQ(sink.file.read(buffer, 10), 0);
  EXPECT_TRUE(sink.file.in_memory());
}

TEST(RamFile, FixedBuffer) {
  char room[10];
  i4_ram_file_class file(room, sizeof(room), 0);
  EXPECT_EQ(file.size(), 10);  // made over received bytes: readable at once
  // Only 10 of the 12 bytes fit in the fixed buffer, and further writes add nothing.
  EXPECT_EQ(file.write("abcdefghijkl", 12), 10);
  EXPECT_EQ(file.write("x", 1), 0);
  EXPECT_EQ(file.seek(50), 10);  // a seek stops at the capacity
  file.seek(3);
  char buffer[20];
  // From position 3 only the 7 bytes up to the size of 10 remain.
  EXPECT_EQ(file.read(buffer, 20), 7);
  EXPECT_EQ(std::string(buffer, 7), "defghij");

  file.seek(4);
  // The clone starts at the same position and size, and reading through it leaves the original's
  // position at 4.
  i4_ram_file_class* copy = file.clone();
  EXPECT_EQ(copy->tell(), 4);
  EXPECT_EQ(copy->size(), 10);
  EXPECT_EQ(copy->read_8(), 'e');
  delete copy;
  EXPECT_EQ(file.tell(), 4);

  uint8_t other[3] = {1, 2, 3};
  // A new buffer resets the position to 0 and sets the size to the buffer's length.
  file.set_buffer(other, sizeof(other), 0);
  EXPECT_EQ(file.tell(), 0);
  EXPECT_EQ(file.size(), 3);
  EXPECT_EQ(file.read_8(), 1);
}

// The buffered file must behave like the file under it, whatever the order of operations.
TEST(BufferedFile, MatchesThePlainFile) {
  char name[] = "/tmp/quorvex-buffered-XXXXXX";
  int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  std::string model;
  {
    // The window is 7 bytes, so the 20 bytes of the first write span three windows.
    i4_buffered_file_class file(new i4_unix_file_class(fd), 7, 0);
    auto writeAt = [&](int64_t at, const std::string& bytes) {
      file.seek(at);
      EXPECT_EQ(file.write(bytes.data(), static_cast<int>(bytes.size())),
                static_cast<int>(bytes.size()));
      // model mirrors the expected file: it is extended with zero bytes over any gap, then
      // overwritten where the write lands.
      if (model.size() < at + bytes.size()) model.resize(at + bytes.size(), '\0');
      model.replace(static_cast<size_t>(at), bytes.size(), bytes);
      EXPECT_EQ(file.tell(), at + static_cast<int64_t>(bytes.size()));
    };
    auto readAt = [&](int64_t at, int n) {
      SCOPED_TRACE("read " + std::to_string(n) + " at " + std::to_string(at));
      file.seek(at);
      std::string got(static_cast<size_t>(n), '?');
      int count = file.read(got.data(), n);
      // A negative count is treated as no bytes read.
      got.resize(count > 0 ? static_cast<size_t>(count) : 0);
      // At or beyond the model's end nothing is expected; otherwise up to n bytes of the model.
      std::string expected = at < static_cast<int64_t>(model.size())
                                 ? model.substr(static_cast<size_t>(at), static_cast<size_t>(n))
                                 : "";
      EXPECT_EQ(got, expected);
    };
    writeAt(0, "0123456789abcdefghij");  // across three windows
    readAt(0, 25);
    writeAt(5, "XY");    // inside written data
    writeAt(6, "Z");     // overlapping the previous write, still in the window
    writeAt(30, "far");  // beyond the end: a gap
    readAt(3, 10);
    readAt(18, 20);
    // 19 + 16 = 35, past the current end of 33.
    writeAt(19, "0123456789012345");  // a long write over the end
    readAt(0, 64);
    readAt(100, 4);
    writeAt(2, "tail");  // left pending: the destructor writes it out
    file.flush();
    EXPECT_EQ(file.size(), static_cast<int64_t>(model.size()));
    writeAt(40, "end");
    EXPECT_FALSE(file.in_memory());
  }
  EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "the buffered file closes its inner file";
  std::string on_disk;
  EXPECT_TRUE(testsupport::readFile(name, &on_disk));
  unlink(name);
  EXPECT_EQ(on_disk, model);
}

// The descriptor file reads and writes at its own position; one opened to append still appends
// and tells where the file ends, as the descriptor's own position does.
TEST(DescriptorFile, ReadsAndWritesAtItsPositionAndAppendsWhenOpenedToAppend) {
  testsupport::TempDir dir;
  const std::string path = dir.file("data");
  // Opened without O_APPEND, so writes go where the file's position says.
  int fd = open(path.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  {
    i4_unix_file_class file(fd);
    EXPECT_EQ(file.write("0123456789", 10), 10);
    EXPECT_EQ(file.tell(), 10);
    EXPECT_EQ(file.seek(20), 20);
    EXPECT_EQ(file.write("end", 3), 3);  // beyond the end: a gap of zeros
    EXPECT_EQ(file.size(), 23);
    EXPECT_EQ(file.seek(-1), -1);
    EXPECT_EQ(file.tell(), 23) << "a refused seek leaves the position";
    file.seek(4);
    char buffer[8];
    EXPECT_EQ(file.read(buffer, 3), 3);
    EXPECT_EQ(std::string(buffer, 3), "456");
    EXPECT_EQ(file.tell(), 7);
    file.seek(21);
    EXPECT_EQ(file.read(buffer, 8), 2) << "a read stops at the end";
    EXPECT_EQ(file.read(buffer, 8), 0);
  }
  // The second descriptor appends: the write after seek(0) lands at the end, 23, and the position
  // then reports 24.
  int appending = open(path.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(appending, 0);
  {
    i4_unix_file_class file(appending);
    file.seek(0);
    EXPECT_EQ(file.write("+", 1), 1);
    EXPECT_EQ(file.tell(), 24);
    EXPECT_EQ(file.size(), 24);
  }
  std::string on_disk;
  ASSERT_TRUE(testsupport::readFile(path, &on_disk));
  EXPECT_EQ(on_disk, std::string("0123456789") + std::string(10, '\0') + "end+");
}

TEST(BufferedFile, StopsOnAnErringInnerFile) {
  // The closed inner file delivers "abc" in reads of 2 and then reports an error.
  auto* inner = new TrickleFile("abc", 2);
  inner->close();
  i4_buffered_file_class file(inner, 8, 0);
  char buffer[10];
  EXPECT_EQ(file.read(buffer, 10), 3);  // what came before the error
  EXPECT_EQ(file.read(buffer, 10), -1);
}

}  // namespace
