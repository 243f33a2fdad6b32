// Bit fields, 16-byte hashes, use counts and the text utilities.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "foundation/BitField.h"
#include "foundation/Hash.h"
#include "foundation/RefCounter.h"
#include "foundation/TextUtil.h"
#include "v4oru/error/error.h"
#include "v4oru/file/file.h"
#include "v4oru/memory/malloc4.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Writes the field into a growable RAM file and copies the bytes out; the file's buffer is
// released with i4_free after the copy, so the returned vector holds its own bytes.
Bytes saved(const BitField& field) {
  i4_ram_file_class out(nullptr, 0, 64);
  EXPECT_TRUE(field.save(&out));
  auto* data = static_cast<uint8_t*>(out.get_data());
  Bytes bytes(data, data + out.size());
  i4_free(data);
  return bytes;
}

TEST(BitField, WireForms) {
  struct Case {
    int count;
    std::vector<int> setBits;
    Bytes wire;
  };
  // The wire form is a two-byte little-endian count followed by count/8 + 1 bit bytes for any
  // nonzero count, with bit i in byte i/8 at value 1 << (i % 8); for 100 bits that is 13 bytes,
  // and bit 99 lands in byte 12 as 0x08.
  const Case cases[] = {
      {0, {}, {0x00, 0x00}},
      {1, {0}, {0x01, 0x00, 0x01}},
      {8, {7}, {0x08, 0x00, 0x80, 0x00}},
      {16, {9}, {0x10, 0x00, 0x00, 0x02, 0x00}},
      {100, {0, 99}, {0x64, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x08}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    BitField field(c.count);
    for (int i : c.setBits) field.set(i, true);
    EXPECT_EQ(field.saveSize(), static_cast<int>(c.wire.size()));
    EXPECT_EQ(saved(field), c.wire);

    // Loading reads from a copy so the case's own bytes stay untouched; the position must end at
    // the last byte, so load takes the count and every bit byte.
    Bytes copy = c.wire;
    i4_ram_file_class in(copy.data(), static_cast<uint32_t>(copy.size()), 0);
    BitField loaded;
    ASSERT_TRUE(loaded.load(&in));
    EXPECT_EQ(loaded.getCount(), c.count);
    EXPECT_EQ(in.tell(), static_cast<int64_t>(copy.size()));
    for (int i = 0; i < c.count; ++i) EXPECT_EQ(loaded.get(i), field.get(i)) << i;
    // A zero count loads with no bit storage at all.
    if (c.count == 0) {
      EXPECT_EQ(loaded.getData(), nullptr);
    }
  }
}

TEST(BitField, ShortBitsKeepWhatIsThereAndShortCountsRaise) {
  Bytes truncated = {0x18, 0x00, 0xFF, 0x81};  // 24 bits need 4 bytes; 2 are there
  i4_ram_file_class in(truncated.data(), 4, 0);
  BitField field;
  // Missing bit bytes give a false return rather than an exception, and the count and the bytes
  // that did arrive are kept.
  EXPECT_FALSE(field.load(&in));
  EXPECT_EQ(field.getCount(), 24);
  EXPECT_EQ(in.tell(), 4);  // the bytes present are read, not left in the stream
  char text[25];
  // Bits print as '1' or '0' in index order: 0xFF gives bits 0 to 7, 0x81 sets bits 8 and 15, and
  // the absent bytes leave bits 16 to 23 clear.
  field.toString(text, 24);
  EXPECT_STREQ(text, "111111111000000100000000");

  Bytes oneByte = {0x10};
  i4_ram_file_class shortCount(oneByte.data(), 1, 0);
  // A count cut short, one byte of its two, throws i4_err instead of returning false.
  EXPECT_THROW(field.load(&shortCount), i4_err);
}

TEST(BitField, TextCopyAndOutOfRange) {
  BitField field(16);
  field.set(9, true);
  EXPECT_EQ(field.getData()[1], 0x02);
  char text[11];
  // Only the first ten bits are written, plus a terminator, hence eleven chars.
  field.toString(text, 10);
  EXPECT_STREQ(text, "0000000001");

  // Indexes from a peer's shorter map must not reach past the buffer.
  EXPECT_FALSE(field.get(16));
  EXPECT_FALSE(field.get(-1));
  field.set(4000, true);

  BitField ten(10);
  ten.setAll(true);
  // Copying from null keeps the count but clears every bit.
  ten.copy(nullptr);
  EXPECT_EQ(ten.getCount(), 10);
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(ten.get(i));
  // Copying another field takes its count as well as its bits, growing ten to sixteen.
  ten.copy(&field);
  EXPECT_EQ(ten.getCount(), 16);
  EXPECT_TRUE(ten.get(9));
  ten.copy(&ten);  // a bool-array tag set to its own value
  EXPECT_EQ(ten.getCount(), 16);
  EXPECT_TRUE(ten.get(9));
}

TEST(Hash, HexTextRoundTripAndRefusals) {
  uint8_t h[16];
  for (int i = 0; i < 16; ++i) h[i] = static_cast<uint8_t>(i);
  // Output is two lowercase digits per byte in byte order; parsing below accepts uppercase too.
  EXPECT_STREQ(hashToHex(h).c_str(), "000102030405060708090a0b0c0d0e0f");

  uint8_t back[16];
  hashClear(back);
  EXPECT_TRUE(hashFromHex(back, "000102030405060708090A0B0C0D0E0F"));
  EXPECT_TRUE(hashEqual(back, h));
  // Every lookup by hash goes through hashEqual: hashes that differ in one end byte differ.
  for (int at : {0, 15}) {
    SCOPED_TRACE(at);
    back[at] ^= 1;
    EXPECT_FALSE(hashEqual(back, h));
    back[at] ^= 1;
  }

  // Anything but exactly 32 hex digits is refused, and a refusal must leave the destination as it
  // was, checked against the copy made before each attempt.
  const char* refused[] = {
      "000102030405060708090a0b0c0d0e0",    // 31
      "000102030405060708090a0b0c0d0e0f0",  // 33
      "000102030405060708090a0b0c0d0e0g",   // not hex
      "0001020304050607 8090a0b0c0d0e0f",   // blank
      "",
  };
  for (const char* text : refused) {
    SCOPED_TRACE(text);
    uint8_t out[16];
    hashCopy(out, h);
    EXPECT_FALSE(hashFromHex(out, text));
    EXPECT_TRUE(hashEqual(out, h));
  }
  EXPECT_FALSE(hashFromHex(back, nullptr));
}

TEST(Hash, ReadFailsOnShortStream) {
  Bytes bytes(15, 0xAB);
  i4_ram_file_class in(bytes.data(), 15, 0);
  uint8_t h[16];
  hashClear(h);
  EXPECT_FALSE(hashRead(h, &in));
  // A short read writes none of the 15 bytes it did get, so the cleared hash stays zero.
  EXPECT_TRUE(hashIsZero(h));

  Bytes full(16, 0xCD);
  i4_ram_file_class in16(full.data(), 16, 0);
  EXPECT_TRUE(hashRead(h, &in16));
  EXPECT_EQ(h[15], 0xCD);
}

// Bit 0 is the high bit of byte 0 and bit 127 the low bit of byte 15.
TEST(Hash, BitsAndDistance) {
  uint8_t a[16], b[16];
  hashClear(a);
  hashClear(b);
  EXPECT_EQ(hashDistance(a, b), 0.0);
  hashSetBit(b, 0, true);
  EXPECT_EQ(b[0], 0x80);
  // With a zeroed, the distance is b read as a 128-bit big-endian number, halved: only bit 0 set
  // gives 2^127 / 2 = 2^126, only bit 127 gives 1 / 2 = 0.5.
  EXPECT_EQ(hashDistance(a, b), std::ldexp(1.0, 126));
  hashClear(b);
  hashSetBit(b, 127, true);
  EXPECT_EQ(b[15], 0x01);
  EXPECT_EQ(hashDistance(a, b), 0.5);
  hashSetBit(b, 128, true);  // ignored
  EXPECT_FALSE(hashGetBit(b, 128));
  EXPECT_TRUE(hashGetBit(b, 127));

  char text[5];
  hashSetBit(a, 1, true);
  // The size counts the terminator, so 5 yields four bit characters.
  hashBitsToText(a, text, 5);
  EXPECT_STREQ(text, "0100");
}

class Counted : public RefCounter {
 public:
  explicit Counted(int* deletions) : deletions_(deletions) {}
  ~Counted() override { ++*deletions_; }

 private:
  int* deletions_;
};

// The count starts at zero: a release with no addRef deletes at once, and two addRefs need two
// releases.
TEST(RefCounter, ReleaseDeletesAtZero) {
  int deletions = 0;
  (new Counted(&deletions))->release();
  EXPECT_EQ(deletions, 1);

  auto* object = new Counted(&deletions);
  object->addRef();
  object->addRef();
  object->release();
  EXPECT_EQ(deletions, 1);
  object->release();
  EXPECT_EQ(deletions, 2);
}

// Eight threads each run 20000 balanced pairs over the test's one reference; a lost update would
// show as an early deletion or a final count other than one.
TEST(RefCounter, CountsFromManyThreadsStayExact) {
  int deletions = 0;
  auto* object = new Counted(&deletions);
  object->addRef();  // the test's own use
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([object] {
      for (int i = 0; i < 20000; ++i) {
        object->addRef();
        object->release();
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(deletions, 0);
  EXPECT_EQ(object->getRefCount(), 1);
  object->release();
  EXPECT_EQ(deletions, 1);
}

TEST(TextUtil, UrlDecode) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Plus becomes a space and %XX a byte; a bad or cut-off escape stays literal, decoding happens
  // once so %2541 gives %41, a decoded %2B stays a plus, and a decoded %00 ends the C string.
  const Case cases[] = {
      {"a+b", "a b"},   {"%41", "A"},   {"%zz", "%zz"},           {"abc%", "abc%"}, {"%4", "%4"},
      {"%2541", "%41"}, {"x%00y", "x"}, {"%e9t%C3", "\xe9t\xc3"}, {"%2B+", "+ "},   {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string buffer = c.in;
    urlDecode(buffer.data());
    EXPECT_STREQ(buffer.c_str(), c.out);
  }
}

TEST(TextUtil, SizeTexts) {
  struct Format {
    int64_t value;
    const char* text;
  };
  // In these cases the unit steps up past 1000, a million and a billion but divides by powers of
  // 1024 with two decimals: 1000 stays plain, while 1000001 / 1048576 gives 0.95M.
  const Format formats[] = {{1000, "1000"},        {1024, "1.00K"}, {1048576, "1.00M"},
                            {1000000001, "0.93G"}, {-5, "-5"},      {0, "0"},
                            {1000001, "0.95M"}};
  for (const auto& f : formats) EXPECT_STREQ(formatSize(f.value).c_str(), f.text) << f.value;

  // Suffixes k, m and g in either case multiply by powers of 1024; a space and a trailing B are
  // allowed, and text with no leading number yields 0.
  EXPECT_FLOAT_EQ(parseSizeText("1.5g"), 1.5f * 1073741824.0f);
  EXPECT_FLOAT_EQ(parseSizeText("10K"), 10240.0f);
  EXPECT_FLOAT_EQ(parseSizeText("2 MB"), 2097152.0f);
  EXPECT_FLOAT_EQ(parseSizeText("12"), 12.0f);
  EXPECT_FLOAT_EQ(parseSizeText("kb"), 0.0f);
  // Decimal only, and nothing beyond a float.
  EXPECT_FLOAT_EQ(parseSizeText("0x10"), 0.0f);
  EXPECT_FLOAT_EQ(parseSizeText("inf"), 0.0f);
  EXPECT_FLOAT_EQ(parseSizeText("nan"), 0.0f);
  EXPECT_FLOAT_EQ(parseSizeText("1e300"), 0.0f);
  // Leading blanks and a decimal exponent are accepted: 1e3 times 1024 gives 1024000.
  EXPECT_FLOAT_EQ(parseSizeText(" 1e3k"), 1024000.0f);
}

}  // namespace
