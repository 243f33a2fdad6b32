#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "transfers/importers/MP3Info.h"
#include "v4oru/file/file.h"

namespace {

using testsupport::TempDir;

// MPEG-1 Layer III, 128 kbit/s, 44100 Hz, joint stereo.
const std::string kFrameHeader("\xFF\xFB\x90\x44", 4);

// An ID3 block with the given fields (blank-padded as many writers do).
std::string id3Block(const std::string& title, const std::string& artist, const std::string& album,
                     uint8_t genre = 0) {
  std::string block("TAG");
  for (const std::string* field : {&title, &artist, &album}) {
    block += field->substr(0, 30) + std::string(30 - std::min<size_t>(field->size(), 30), ' ');
  }
  block += "2003";
  block += std::string(30, '\0');
  block += static_cast<char>(genre);
  return block;
}

// Xing header behind an MPEG-1 stereo frame header: 32 bytes of side information first.
std::string xingFrame(uint32_t flags, uint32_t frames) {
  std::string bytes = kFrameHeader + std::string(32, '\0') + "Xing";
  for (uint32_t v : {flags, frames}) {
    for (int shift = 24; shift >= 0; shift -= 8) bytes += static_cast<char>((v >> shift) & 0xFF);
  }
  return bytes;
}

// Reads the bytes as a file would be read.
MP3Info readBytes(std::string bytes) {
  MP3Info info;
  i4_ram_file_class file(bytes.data(), static_cast<uint32_t>(bytes.size()), 0);
  info.read(&file, "mem.mp3");
  return info;
}

int readResult(std::string bytes) {
  MP3Info info;
  i4_ram_file_class file(bytes.data(), static_cast<uint32_t>(bytes.size()), 0);
  return info.read(&file, "mem.mp3");
}

TEST(MP3InfoTest, FrameHeaderFields) {
  MP3Info info = readBytes(kFrameHeader + std::string(16000 * 250 - 4, '\0'));
  EXPECT_EQ(info.getVersion(), 1.0f);
  EXPECT_EQ(info.getLayer(), 3);
  EXPECT_EQ(info.getHeaderBitrate(), 128);
  EXPECT_EQ(info.getSampleRate(), 44100);
  EXPECT_EQ(info.getModeName(), "Joint Stereo");
  EXPECT_EQ(info.getVersionString(), "MPEG 1 Layer III");
  EXPECT_FALSE(info.hasXing());
  EXPECT_EQ(info.getBitrate(), 128);
  EXPECT_EQ(info.getLengthSeconds(), 250);
  EXPECT_EQ(info.getLengthString(), "04:10");
  // 4,000,000 bytes of 417.96-byte frames.
  EXPECT_EQ(info.getFrameCount(), 9570);

  // MPEG 2.5 Layer III, 64 kbit/s, sample-rate index 0, single channel; a long file shows hours.
  MP3Info low = readBytes(std::string("\xFF\xE3\x80\xC0", 4) + std::string(8000 * 3725, '\0'));
  EXPECT_EQ(low.getVersionString(), "MPEG 2.5 Layer III");
  EXPECT_EQ(low.getSampleRate(), 11025);
  EXPECT_EQ(low.getHeaderBitrate(), 64);
  EXPECT_EQ(low.getModeName(), "Single Channel");
  EXPECT_EQ(low.getLengthString(), "01:02:05");
}

TEST(MP3InfoTest, InvalidHeadersAreSkippedByteByByte) {
  struct Case {
    const char* name;
    uint32_t header;
    bool valid;
  };
  const Case cases[] = {
      {"good", 0xFFFB9044, true},
      {"version 01", 0xFFEB9044, false},
      {"layer 00", 0xFFF99044, false},
      {"bitrate index 0", 0xFFFB0044, false},
      {"bitrate index 15", 0xFFFBF044, false},
      {"sample-rate index 3", 0xFFFB9C44, false},
      {"emphasis 10", 0xFFFB9046, false},
      {"sync cut", 0xFFDB9044, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MP3Info::isValidHeader(c.header), c.valid);
  }
  // An invalid header one byte before a valid one: the scan goes on at the next offset.
  MP3Info info = readBytes(std::string("\xFF\xFB\xF0\xFF\xFB\x90\x44", 7) + std::string(100, 0));
  EXPECT_EQ(info.header(), 0xFFFB9044u);
}

TEST(MP3InfoTest, HeaderMustStartWithinTheFirst200KB) {
  std::string atLimit = std::string(MP3Info::kMaxHeaderOffset, '\0') + kFrameHeader + "padding";
  EXPECT_EQ(readResult(atLimit), 0);
  EXPECT_EQ(readResult('\0' + atLimit), 4);
  EXPECT_EQ(readResult(""), 4);
  EXPECT_EQ(readResult(std::string("\xFF\xFB\x90", 3)), 4);
  MP3Info missing;
  EXPECT_EQ(missing.read("/nonexistent/quorvex/x.mp3"), 4);
}

TEST(MP3InfoTest, XingFrameCountGivesTheAverageBitrate) {
  const uint32_t frames = 1000;
  std::string file = xingFrame(1, frames);
  file.resize(418 * frames, '\0');
  MP3Info info = readBytes(file);
  ASSERT_TRUE(info.hasXing());
  EXPECT_EQ(info.getFrameCount(), 1000);
  EXPECT_EQ(info.getBitrate(), 128);  // 44100 * 418 / 144000

  // A count of 0, or no count at all, falls back to the header's bitrate.
  for (uint32_t flags : {1u, 0u}) {
    SCOPED_TRACE(flags);
    std::string zero = xingFrame(flags, 0);
    zero.resize(16000 * 10, '\0');
    MP3Info z = readBytes(zero);
    EXPECT_TRUE(z.hasXing());
    EXPECT_EQ(z.getBitrate(), 128);
    EXPECT_EQ(z.getLengthSeconds(), 10);
  }

  // A count of 1 over a large file: the average is huge but stays a sane positive figure.
  std::string one = xingFrame(1, 1);
  one.resize(1 << 22, '\0');
  EXPECT_GT(readBytes(one).getBitrate(), 0);
}

TEST(MP3InfoTest, ID3TagVersionsAndGenres) {
  std::string block = id3Block("Title   ", "Artist", "");
  ID3Tag tag;
  ASSERT_TRUE(tag.parse(reinterpret_cast<const uint8_t*>(block.data())));
  EXPECT_STREQ(tag.title, "Title");
  EXPECT_STREQ(tag.artist, "Artist");
  EXPECT_STREQ(tag.album, "");
  EXPECT_EQ(tag.year, 2003);
  EXPECT_EQ(tag.version, 1.0f);

  // Byte 125 = 0 and byte 126 = 7: version 1.1, track 7, a 28-byte comment.
  std::string v11 = block;
  v11.replace(97, 28, std::string(28, 'c'));
  v11[125] = 0;
  v11[126] = 7;
  ASSERT_TRUE(tag.parse(reinterpret_cast<const uint8_t*>(v11.data())));
  EXPECT_EQ(tag.version, 1.1f);
  EXPECT_EQ(tag.track, 7);
  EXPECT_EQ(std::string(tag.comment), std::string(28, 'c'));

  // A full-width field has no terminator in the block.
  std::string full = id3Block(std::string(30, 'T'), "a", "b", 125);
  ASSERT_TRUE(tag.parse(reinterpret_cast<const uint8_t*>(full.data())));
  EXPECT_EQ(std::string(tag.title), std::string(30, 'T'));
  EXPECT_STREQ(tag.getGenreName(), "Dance Hall");
  tag.setGenre(126);
  EXPECT_STREQ(tag.getGenreName(), "not supported");
  tag.setGenre(0);
  EXPECT_STREQ(tag.getGenreName(), "Blues");

  std::string noTag = block;
  noTag[0] = 'X';
  EXPECT_FALSE(tag.parse(reinterpret_cast<const uint8_t*>(noTag.data())));

  // Built back, a 1.1 tag reads the same.
  ASSERT_TRUE(tag.parse(reinterpret_cast<const uint8_t*>(v11.data())));
  uint8_t built[ID3Tag::kBlockSize];
  tag.build(built);
  ID3Tag again;
  ASSERT_TRUE(again.parse(built));
  EXPECT_STREQ(again.title, "Title");
  EXPECT_EQ(again.track, 7);
  EXPECT_EQ(again.year, 2003);
  EXPECT_EQ(std::string(again.comment), std::string(28, 'c'));
}

TEST(MP3InfoTest, WriteTagAppendsOnceThenOverwrites) {
  TempDir tmp;
  std::string path = tmp.file("song.mp3");
  std::string audio = kFrameHeader + std::string(1000, '\0');
  ASSERT_TRUE(testsupport::writeFile(path, audio));

  MP3Info first;
  ASSERT_EQ(first.read(path.c_str()), 0);
  ASSERT_FALSE(first.hasTag());
  std::string longTitle(40, 'L');
  ASSERT_EQ(first.writeTag(longTitle.c_str(), "Artist", "n/a", "1999", "note", "3", "Rock"), 0);

  MP3Info second;
  ASSERT_EQ(second.read(path.c_str()), 0);
  ASSERT_TRUE(second.hasTag());
  EXPECT_EQ(second.fileSize(), static_cast<int64_t>(audio.size() + 128));
  EXPECT_EQ(std::string(second.id3Tag().title), std::string(30, 'L'));
  EXPECT_EQ(second.id3Tag().year, 1999);
  EXPECT_EQ(second.id3Tag().track, 3);
  // "n/a" keeps the values, a year out of range and a track out of range change nothing.
  ASSERT_EQ(second.writeTag("n/a", "Other", "n/a", "99", "n/a", "300", "n/a"), 0);

  MP3Info third;
  ASSERT_EQ(third.read(path.c_str()), 0);
  EXPECT_EQ(third.fileSize(), static_cast<int64_t>(audio.size() + 128));
  EXPECT_EQ(std::string(third.id3Tag().title), std::string(30, 'L'));
  EXPECT_STREQ(third.id3Tag().artist, "Other");
  EXPECT_EQ(third.id3Tag().year, 1999);
  EXPECT_EQ(third.id3Tag().track, 3);
  EXPECT_STREQ(third.id3Tag().comment, "note");
  std::string bytes;
  ASSERT_TRUE(testsupport::readFile(path, &bytes));
  EXPECT_EQ(bytes.substr(0, audio.size()), audio);
}

}  // namespace
