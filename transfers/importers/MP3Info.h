#pragma once
// What the MPEG audio importer stores about an MP3 file: the first valid MPEG audio frame header
// in the file's first 200 KB, the frame count of a Xing header behind it and the ID3 version 1 or
// 1.1 tag in the last 128 bytes; from these the bitrate and the play time. It can also write the
// tag back. Each import uses a fresh MP3Info.
#include <cstdint>
#include <string>

class i4_file;

// Copies a fixed-width tag field into out (width + 1 bytes): the text stops at the first NUL and
// loses its trailing blanks and NULs.
void copyTagField(char* out, const uint8_t* in, int width);

class ID3Tag {
 public:
  static constexpr int kBlockSize = 128;
  static constexpr int kFieldWidth = 30;
  // A genre byte above this has no name.
  static constexpr int kLastGenre = 125;

  // False (tag unchanged) when the block does not start with "TAG".
  bool parse(const uint8_t block[kBlockSize]);
  void build(uint8_t out[kBlockSize]) const;

  // The genre's name, or "not supported".
  const char* getGenreName() const;
  void setGenre(uint8_t value) { genre = value; }
  // -1: version 1.0 without a track; 0 to 255: version 1.1 with that track; others change nothing.
  void setTrack(int track);
  // Only 1000 to 3000 are taken.
  void setYear(int year);
  // The text cut to the 30-character field.
  static void setField(char* field, const char* text);

  char title[kFieldWidth + 1] = {};
  char artist[kFieldWidth + 1] = {};
  char album[kFieldWidth + 1] = {};
  char comment[kFieldWidth + 1] = {};
  int year = 0;
  int track = 0;
  float version = 1.0f;
  uint8_t genre = 0;
};

class MP3Info {
 public:
  // Offsets from 0 to this one, included, are tried for a frame header.
  static constexpr int kMaxHeaderOffset = 204800;

  // 0 when a frame header was found, 4 when none was (also when the file cannot be read).
  int read(const char* path);
  // The same over an open stream of the given path (kept for writeTag).
  int read(i4_file* file, const char* path);

  static uint32_t readHeaderWord(const uint8_t bytes[4]);
  static bool isValidHeader(uint32_t header);

  // 2.5, 0, 2.0 or 1.0.
  float getVersion() const;
  int getLayer() const { return 4 - static_cast<int>((header_ >> 17) & 3); }
  int getHeaderBitrate() const;
  int getSampleRate() const;
  std::string getModeName() const;
  std::string getVersionString() const;
  int getFrameCount() const;
  // kbit/s: the average over the file with a usable Xing frame count, else the header's.
  int getBitrate() const;
  int getLengthSeconds() const;
  std::string getLengthString() const;

  bool hasTag() const { return hasTag_; }
  bool hasXing() const { return hasXing_; }
  int xingFrameCount() const { return xingFrames_; }
  uint32_t header() const { return header_; }
  const ID3Tag& id3Tag() const { return tag_; }
  const char* getTitle() const { return tag_.title; }
  const char* getArtist() const { return tag_.artist; }
  const char* getAlbum() const { return tag_.album; }
  const char* getComment() const { return tag_.comment; }
  const char* getGenreName() const { return tag_.getGenreName(); }
  const std::string& getFileName() const { return fileName_; }
  int64_t fileSize() const { return fileSize_; }

  // Each text "n/a" keeps the current value; the genre is not changed. The tag is written over
  // the file's last 128 bytes when it had one, else appended. 0 when written, -1 otherwise.
  int writeTag(const char* title, const char* artist, const char* album, const char* year,
               const char* comment, const char* track, const char* genre);

 private:
  void readXing(i4_file* file, int64_t offset);
  // samples per frame / 8: 48, 144 or 72.
  int frameFactor() const;

  uint32_t header_ = 0;
  int xingFrames_ = -1;
  ID3Tag tag_;
  bool hasXing_ = false;
  bool hasTag_ = false;
  std::string fileName_;
  int64_t fileSize_ = 0;
};
