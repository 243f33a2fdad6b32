/*
 * Checks MetaTag's byte form for every kind of value, and how tags are read back from bytes. Each
 * encoding shown starts with a type byte and a two-byte little-endian name length, followed by the
 * name and then the value. The helpers encode a tag to bytes, decode bytes through
 * MetaTag::fromStream and report how far reading went, and render a tag as text. Further tests
 * cover one-byte names read as special ids, long names and texts that are cut short, damaged input
 * that must yield null, and value setters and table flags.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/MetaTag.h"
#include "support/capture_ui.h"
#include "v4oru/file/file.h"
#include "v4oru/memory/malloc4.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes encode(MetaTag* tag) {
  i4_ram_file_class out(nullptr, 0, 64);
  EXPECT_TRUE(tag->toBytes(&out));
  auto* data = static_cast<uint8_t*>(out.get_data());
  Bytes bytes(data, data + out.size());
  i4_free(data);
  return bytes;
}

// endPosition receives the read position after fromStream, which shows how many bytes the tag
// consumed.
std::unique_ptr<MetaTag> decode(Bytes bytes, int64_t* endPosition = nullptr) {
  i4_ram_file_class in(bytes.data(), static_cast<uint32_t>(bytes.size()), 0);
  std::unique_ptr<MetaTag> tag(MetaTag::fromStream(&in));
  if (endPosition != nullptr) *endPosition = in.tell();
  return tag;
}

std::string text(MetaTag* tag) {
  char buffer[256];
  // The returned pointer is copied into a std::string before buffer goes out of scope.
  return tag->toString(buffer, 256);
}

class MetaTagTest : public ::testing::Test {
 protected:
  void SetUp() override { initTagNames(); }
  testsupport::CaptureUI ui;
};

TEST_F(MetaTagTest, EncodingsOfEveryKind) {
  int32_t thousand = 1000;
  float oneAndHalf = 1.5f;
  uint8_t yes = 7;  // any non-zero byte is true, stored as 1
  int64_t minusTwo = -2;
  uint8_t hash[16];
  for (int i = 0; i < 16; ++i) hash[i] = static_cast<uint8_t>(0xA0 + i);
  // A three-bit field with bit 0 set encodes as the count 3 as two bytes, then one data byte,
  // 0x01.
  BitField bits(3);
  bits.set(0, true);
  uint8_t blobBytes[] = {1, 2, 3};
  MetaBlob blob{3, blobBytes};

  struct Case {
    const char* name;
    MetaTag* tag;
    Bytes wire;
    const char* text;
  };
  // A hash has no length field: after the name come exactly 16 raw bytes.
  Bytes hashWire = {0x01, 0x02, 0x00, 'h', 'h'};
  hashWire.insert(hashWire.end(), hash, hash + 16);
  // A tag made from an id gets its one-byte id as its name. A nameless string is written with the
  // name 'n'. The float 1.5 is 0x3FC00000 in little-endian order. A blob has a four-byte length,
  // and an empty bool array is only its zero count.
  const Case cases[] = {
      {"special int",
       MetaTag::makeTagById(TagId::Size, &thousand),
       {0x03, 0x01, 0x00, 0x02, 0xE8, 0x03, 0x00, 0x00},
       "1000"},
      {"nameless string",
       MetaTag::makeTag(MetaTagType::String, nullptr, "ab"),
       {0x02, 0x01, 0x00, 0x6E, 0x02, 0x00, 0x61, 0x62},
       "ab"},
      {"hash", MetaTag::makeTag(MetaTagType::Hash, "hh", hash), hashWire,
       "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf"},
      {"float",
       MetaTag::makeTag(MetaTagType::Float, "ff", &oneAndHalf),
       {0x04, 0x02, 0x00, 'f', 'f', 0x00, 0x00, 0xC0, 0x3F},
       "1.500000"},
      {"bool",
       MetaTag::makeTag(MetaTagType::Bool, "bb", &yes),
       {0x05, 0x02, 0x00, 'b', 'b', 0x01},
       "true"},
      {"bool array",
       MetaTag::makeTag(MetaTagType::BoolArray, "ba", &bits),
       {0x06, 0x02, 0x00, 'b', 'a', 0x03, 0x00, 0x01},
       ""},
      {"empty bool array",
       MetaTag::makeTag(MetaTagType::BoolArray, "ee", nullptr),
       {0x06, 0x02, 0x00, 'e', 'e', 0x00, 0x00},
       ""},
      {"blob",
       MetaTag::makeTag(MetaTagType::Blob, "bl", &blob),
       {0x07, 0x02, 0x00, 'b', 'l', 0x03, 0x00, 0x00, 0x00, 1, 2, 3},
       ""},
      {"64-bit",
       MetaTag::makeTag(MetaTagType::Int64, "qq", &minusTwo),
       {0x08, 0x02, 0x00, 'q', 'q', 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
       "-2"},
      {"empty name",
       MetaTag::makeTag(MetaTagType::Int, "", nullptr),
       {0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
       "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<MetaTag> tag(c.tag);
    ASSERT_NE(tag, nullptr);
    EXPECT_EQ(encode(tag.get()), c.wire);
    // getSize must equal the encoded length, name and type byte included.
    EXPECT_EQ(tag->getSize(), static_cast<int>(c.wire.size()));
    EXPECT_EQ(text(tag.get()), c.text);

    int64_t end = 0;
    // Decoding has to consume exactly the encoded bytes, and both the decoded tag and its clone
    // must encode back to the same bytes.
    auto back = decode(c.wire, &end);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(end, static_cast<int64_t>(c.wire.size()));
    EXPECT_EQ(back->getType(), tag->getType());
    EXPECT_EQ(back->getSpecialId(), tag->getSpecialId());
    EXPECT_STREQ(back->getOwnName(), tag->getOwnName());
    EXPECT_EQ(encode(back.get()), c.wire);
    std::unique_ptr<MetaTag> copy(back->clone());
    EXPECT_EQ(encode(copy.get()), c.wire);
  }
  EXPECT_EQ(ui.out, "");
}

TEST_F(MetaTagTest, NamesReadBack) {
  struct Case {
    Bytes name;
    int specialId;
    const char* ownName;  // null: nameless
    const char* displayName;
  };
  // A one-byte name is read as a special id, as a signed byte, so 0x90 gives -112. 'n' alone means
  // nameless instead, and an empty or longer name is an ordinary name.
  const Case cases[] = {
      {{0x01}, 1, "\x01", "Name"},    {{0x30}, 48, "0", "0"},
      {{0x90}, -112, "\x90", "\x90"}, {{}, 0, "", ""},
      {{'n'}, 0, nullptr, nullptr},   {{'n', 'n'}, 0, "nn", "nn"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.specialId);
    Bytes wire = {0x03, static_cast<uint8_t>(c.name.size()), 0x00};
    wire.insert(wire.end(), c.name.begin(), c.name.end());
    wire.insert(wire.end(), {0x05, 0x00, 0x00, 0x00});
    auto tag = decode(wire);
    ASSERT_NE(tag, nullptr);
    EXPECT_EQ(tag->getSpecialId(), c.specialId);
    EXPECT_STREQ(tag->getOwnName(), c.ownName);
    EXPECT_STREQ(tag->getName(), c.displayName);
    EXPECT_EQ(tag->tableFlag(), 1);  // "Name" has flag 1, the others are not in the table
  }
}

// The name is cut to 100 characters and the text to 128, but the rest of both is skipped, so
// reading ends just before 0x77.
TEST_F(MetaTagTest, OverLongNameAndTextAreCutAndSkipped) {
  std::string longName(150, 'x');
  std::string longText(200, 'y');
  Bytes wire = {0x02, 150, 0x00};
  wire.insert(wire.end(), longName.begin(), longName.end());
  wire.insert(wire.end(), {200, 0x00});
  wire.insert(wire.end(), longText.begin(), longText.end());
  wire.push_back(0x77);  // the next byte after the tag
  int64_t end = 0;
  auto tag = decode(wire, &end);
  ASSERT_NE(tag, nullptr);
  EXPECT_EQ(std::string(tag->getOwnName()), longName.substr(0, 100));
  EXPECT_EQ(text(tag.get()), longText.substr(0, 128));
  EXPECT_EQ(end, static_cast<int64_t>(wire.size()) - 1);

  // makeTag cuts a long text to the same 128 characters.
  std::unique_ptr<MetaTag> made(MetaTag::makeTag(MetaTagType::String, "s", longText.c_str()));
  EXPECT_EQ(text(made.get()), longText.substr(0, 128));
}

TEST_F(MetaTagTest, DamagedTagsFailWithoutOverReadingOrHugeAllocations) {
  struct Case {
    const char* name;
    Bytes wire;
    const char* messages;
  };
  // Each case must yield null without reading past the stream. Only bad types and bad names print
  // "error in tag from bytes"; a short value fails silently. The name count 0xFFFF is refused
  // outright, while 0x7FFF fails only because it runs past the end.
  const Case cases[] = {
      {"empty stream", {}, ""},
      {"type 0",
       {0x00, 0x01, 0x00, 'a'},
       "ERROR: unknown type MetaTag::makeTag() 0\nerror in tag from bytes\n"},
      {"type 9",
       {0x09, 0x01, 0x00, 'a'},
       "ERROR: unknown type MetaTag::makeTag() 9\nerror in tag from bytes\n"},
      {"ends in name count", {0x03, 0x01}, "error in tag from bytes\n"},
      {"ends in name", {0x03, 0x05, 0x00, 'a', 'b'}, "error in tag from bytes\n"},
      {"name beyond stream", {0x03, 0xFF, 0x7F, 'a', 0, 0, 0, 0}, "error in tag from bytes\n"},
      {"refused name count", {0x03, 0xFF, 0xFF, 'a'}, "error in tag from bytes\n"},
      {"ends in int", {0x03, 0x01, 0x00, 0x02, 0xE8, 0x03}, ""},
      {"ends in bool", {0x05, 0x01, 0x00, 'b'}, ""},
      {"ends in string", {0x02, 0x01, 0x00, 'n', 0x05, 0x00, 'a'}, ""},
      {"string beyond stream", {0x02, 0x01, 0x00, 'n', 0xFE, 0xFF, 'a'}, ""},
      {"short float", {0x04, 0x01, 0x00, 'f', 0x00, 0x00}, ""},
      {"short 64-bit", {0x08, 0x01, 0x00, 'q', 1, 2, 3, 4}, ""},
      {"short hash", {0x01, 0x01, 0x00, 'h', 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, ""},
      {"4 GB blob", {0x07, 0x01, 0x00, 'b', 0xFF, 0xFF, 0xFF, 0xFF, 1}, ""},
      {"blob beyond stream", {0x07, 0x01, 0x00, 'b', 0x10, 0x00, 0x00, 0x00, 1, 2}, ""},
      {"bits beyond stream", {0x06, 0x01, 0x00, 'b', 0xFF, 0xFF, 0x00}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ui.out.clear();
    EXPECT_EQ(decode(c.wire), nullptr);
    EXPECT_EQ(ui.out, c.messages);
  }
}

TEST_F(MetaTagTest, TextsValuesAndTable) {
  int32_t minus42 = -42;
  std::unique_ptr<MetaTag> tag(MetaTag::makeTag(MetaTagType::Int, "i", &minus42));
  char small[3];
  // A 3-byte buffer holds two characters and the terminator, so -42 is cut to "-4".
  EXPECT_STREQ(tag->toString(small, 3), "-4");

  int32_t seven = 7;
  tag->setValue(&seven);
  EXPECT_EQ(*static_cast<int32_t*>(tag->getValue()), 7);

  std::unique_ptr<MetaTag> str(MetaTag::makeTag(MetaTagType::String, "s", nullptr));
  EXPECT_EQ(str->getValue(), nullptr);
  EXPECT_STREQ(text(str.get()).c_str(), "");
  str->setValue("hello");
  EXPECT_STREQ(static_cast<const char*>(str->getValue()), "hello");

  ui.out.clear();
  // Id 0 maps to no known type, so an error line is printed and null is returned.
  EXPECT_EQ(MetaTag::makeTagById(0, nullptr), nullptr);
  EXPECT_EQ(ui.out, "ERROR: unknown type MetaTag::makeTag() 0\n");

  // The Name id makes a String tag whose display name is "Name", with table flag 1.
  std::unique_ptr<MetaTag> name(MetaTag::makeTagById(TagId::Name, "x"));
  EXPECT_EQ(name->getType(), MetaTagType::String);
  EXPECT_STREQ(name->getName(), "Name");
  EXPECT_EQ(name->tableFlag(), 1);
  // Priority2 displays as "Priority", keeps its own one-byte id as its name, and has both table
  // flags 0.
  std::unique_ptr<MetaTag> prio(MetaTag::makeTagById(TagId::Priority2, nullptr));
  EXPECT_STREQ(prio->getName(), "Priority");
  EXPECT_STREQ(prio->getOwnName(), "\x18");
  EXPECT_EQ(prio->tableFlag(), 0);
  EXPECT_EQ(prio->tableFlag2(), 0);
}

}  // namespace
