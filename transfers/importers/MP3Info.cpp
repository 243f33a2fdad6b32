/*
 * Reads an MP3 file's technical data and its ID3 version 1 tag, and writes the tag back. read
 * loads the start of the file into memory once and keeps the first valid 32-bit frame header. It
 * then looks past that header's side information for a Xing block and parses the last 128 bytes as
 * a tag. Every getter afterwards works only from the stored header, the file size and the Xing
 * frame count, without touching the file again. ID3Tag converts between the fixed 128-byte block
 * and NUL-terminated fields. writeTag edits those fields, builds a block and writes it at the path
 * read stored.
 */
#include "transfers/importers/MP3Info.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "v4oru/file/file.h"
#include "v4oru/file/file_system.h"

namespace {

// Genre names indexed by the tag's genre byte, 0 to kLastGenre; getGenreName tests the byte before
// indexing.
const char* const kGenres[ID3Tag::kLastGenre + 1] = {"Blues",
                                                     "Classic Rock",
                                                     "Country",
                                                     "Dance",
                                                     "Disco",
                                                     "Funk",
                                                     "Grunge",
                                                     "Hip-Hop",
                                                     "Jazz",
                                                     "Metal",
                                                     "New Age",
                                                     "Oldies",
                                                     "Other",
                                                     "Pop",
                                                     "R&B",
                                                     "Rap",
                                                     "Reggae",
                                                     "Rock",
                                                     "Techno",
                                                     "Industrial",
                                                     "Alternative",
                                                     "Ska",
                                                     "Death Metal",
                                                     "Pranks",
                                                     "Soundtrack",
                                                     "Euro-Techno",
                                                     "Ambient",
                                                     "Trip-Hop",
                                                     "Vocal",
                                                     "Jazz+Funk",
                                                     "Fusion",
                                                     "Trance",
                                                     "Classical",
                                                     "Instrumental",
                                                     "Acid",
                                                     "House",
                                                     "Game",
                                                     "Sound Clip",
                                                     "Gospel",
                                                     "Noise",
                                                     "AlternRock",
                                                     "Bass",
                                                     "Soul",
                                                     "Punk",
                                                     "Space",
                                                     "Meditative",
                                                     "Instrumental Pop",
                                                     "Instrumental Rock",
                                                     "Ethnic",
                                                     "Gothic",
                                                     "Darkwave",
                                                     "Techno-Industrial",
                                                     "Electronic",
                                                     "Pop-Folk",
                                                     "Eurodance",
                                                     "Dream",
                                                     "Southern Rock",
                                                     "Comedy",
                                                     "Cult",
                                                     "Gangsta",
                                                     "Top 40",
                                                     "Christian Rap",
                                                     "Pop/Funk",
                                                     "Jungle",
                                                     "Native American",
                                                     "Cabaret",
                                                     "New Wave",
                                                     "Psychadelic",
                                                     "Rave",
                                                     "Showtunes",
                                                     "Trailer",
                                                     "Lo-Fi",
                                                     "Tribal",
                                                     "Acid Punk",
                                                     "Acid Jazz",
                                                     "Polka",
                                                     "Retro",
                                                     "Musical",
                                                     "Rock & Roll",
                                                     "Hard Rock",
                                                     "Folk",
                                                     "Folk-Rock",
                                                     "National Folk",
                                                     "Swing",
                                                     "Fast Fusion",
                                                     "Bebob",
                                                     "Latin",
                                                     "Revival",
                                                     "Celtic",
                                                     "Bluegrass",
                                                     "Avantgarde",
                                                     "Gothic Rock",
                                                     "Progressive Rock",
                                                     "Psychedelic Rock",
                                                     "Symphonic Rock",
                                                     "Slow Rock",
                                                     "Big Band",
                                                     "Chorus",
                                                     "Easy Listening",
                                                     "Acoustic",
                                                     "Humour",
                                                     "Speech",
                                                     "Chanson",
                                                     "Opera",
                                                     "Chamber Music",
                                                     "Sonata",
                                                     "Symphony",
                                                     "Booty Bass",
                                                     "Primus",
                                                     "Porn Groove",
                                                     "Satire",
                                                     "Slow Jam",
                                                     "Club",
                                                     "Tango",
                                                     "Samba",
                                                     "Folklore",
                                                     "Ballad",
                                                     "Power Ballad",
                                                     "Rhythmic Soul",
                                                     "Freestyle",
                                                     "Duet",
                                                     "Punk Rock",
                                                     "Drum Solo",
                                                     "Acapella",
                                                     "Euro-House",
                                                     "Dance Hall"};

// kbit/s by bitrate index: MPEG-1 Layers I, II, III, then MPEG-2 and 2.5 Layer I, Layers II and
// III.
const int kBitrates[5][16] = {
    {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0},
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0},
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0},
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
};

// Hz by version bits (2.5, reserved, 2, 1) and sample-rate index.
const int kSampleRates[4][3] = {
    {11025, 12000, 8000}, {0, 0, 0}, {22050, 24000, 16000}, {44100, 48000, 32000}};

// Header bits 20 and 19: 3 is MPEG-1, 2 MPEG-2, 0 MPEG-2.5 and 1 reserved, which is also the row
// order of kSampleRates.
int versionBits(uint32_t h) {
  return static_cast<int>((h >> 19) & 3);
}
// Bits 18 and 17: 3 is Layer I, 2 Layer II, 1 Layer III and 0 reserved, so getLayer's 4 minus this
// gives the layer number.
int layerBits(uint32_t h) {
  return static_cast<int>((h >> 17) & 3);
}
// Bits 7 and 6, the channel mode; 3 is single channel, which readXing uses to pick the shorter
// side information.
int modeBits(uint32_t h) {
  return static_cast<int>((h >> 6) & 3);
}

// A NaN fails the comparison and also gives INT_MAX, and negatives give 0.
int clampToInt(double value) {
  if (!(value < INT_MAX)) return INT_MAX;
  return value < 0 ? 0 : static_cast<int>(value);
}

// Reads up to n bytes at offset; the count read.
int readAt(i4_file* file, int64_t offset, void* buffer, int n) {
  // A failed seek returns 0, so callers comparing the count with n see a failed read. The loop
  // exists because one read may return fewer bytes than asked, and it stops at the first read of 0
  // or less.
  if (file->seek(offset) != offset) return 0;
  int got = 0;
  while (got < n) {
    int r = file->read(static_cast<uint8_t*>(buffer) + got, n - got);
    if (r <= 0) break;
    got += r;
  }
  return got;
}

}  // namespace

// out needs width + 1 bytes. Only blanks are trimmed from the end, because stopping at the first
// NUL already drops NUL padding. For example, "Abc  " followed by NULs gives "Abc".
void copyTagField(char* out, const uint8_t* in, int width) {
  int n = 0;
  while (n < width && in[n] != 0) ++n;
  while (n > 0 && in[n - 1] == ' ') --n;
  std::memcpy(out, in, static_cast<size_t>(n));
  out[n] = 0;
}

// The block layout is "TAG", then title at 3, artist at 33 and album at 63 (30 bytes each), four
// year bytes at 93, comment at 97 and genre at 127. On a false return no field has been written.
bool ID3Tag::parse(const uint8_t block[kBlockSize]) {
  if (std::memcmp(block, "TAG", 3) != 0) return false;
  copyTagField(title, block + 3, kFieldWidth);
  copyTagField(artist, block + 33, kFieldWidth);
  copyTagField(album, block + 63, kFieldWidth);
  // Only the four year bytes are read: the field has no terminator.
  year = 0;
  // Digits are taken until the first non-digit, so "19a9" gives 19 and a blank year gives 0.
  for (int i = 93; i < 97 && block[i] >= '0' && block[i] <= '9'; ++i) {
    year = year * 10 + (block[i] - '0');
  }
  // Version 1.1 is recognised only when byte 125 is 0 and byte 126 is not; then the comment
  // shrinks to 28 bytes and byte 126 is the track. A track byte of 0 reads as version 1.0.
  if (block[125] != 0 || block[126] == 0) {
    version = 1.0f;
    track = 0;
    copyTagField(comment, block + 97, kFieldWidth);
  } else {
    version = 1.1f;
    track = block[126];
    copyTagField(comment, block + 97, 28);
  }
  genre = block[127];
  return true;
}

void ID3Tag::build(uint8_t out[kBlockSize]) const {
  // The memset leaves unused bytes 0, so a short text is NUL-padded, not blank-padded.
  std::memset(out, 0, kBlockSize);
  std::memcpy(out, "TAG", 3);
  auto put = [&](int at, const char* text) {
    // strnlen caps each copy at 30 bytes, so no field runs into the next and none needs a
    // terminator inside the block.
    std::memcpy(out + at, text, strnlen(text, kFieldWidth));
  };
  put(3, title);
  put(33, artist);
  put(63, album);
  // A year below 1000 leaves its remaining bytes 0.
  char yearText[16];
  int n = std::snprintf(yearText, sizeof yearText, "%d", year);
  // Only the first four characters are kept: 12345 writes "1234", and 0 writes "0".
  std::memcpy(out + 93, yearText, static_cast<size_t>(n < 4 ? n : 4));
  put(97, comment);
  // The comment was copied first, so the zero at 125 and the track at 126 overwrite its last two
  // bytes, which is what parse needs to read 1.1 back. The 1.05 threshold avoids an exact float
  // comparison.
  if (version > 1.05f) {
    out[125] = 0;
    out[126] = static_cast<uint8_t>(track);
  }
  out[127] = genre;
}

const char* ID3Tag::getGenreName() const {
  // kGenres has kLastGenre + 1 entries; bytes 126 to 255 give "not supported".
  return genre <= kLastGenre ? kGenres[genre] : "not supported";
}

void ID3Tag::setTrack(int value) {
  // -1 is the only way back to version 1.0. Values below -1 or above 255 change nothing, since the
  // track must fit byte 126.
  if (value == -1) {
    version = 1.0f;
    track = 0;
  } else if (value >= 0 && value <= 255) {
    version = 1.1f;
    track = value;
  }
}

void ID3Tag::setYear(int value) {
  // This also drops the 0 that atoi gives writeTag for non-numeric text.
  if (value >= 1000 && value <= 3000) year = value;
}

void ID3Tag::setField(char* field, const char* text) {
  // field needs kFieldWidth + 1 bytes. Longer text is cut at byte 30, with no regard to multi-byte
  // characters.
  size_t n = strnlen(text, kFieldWidth);
  std::memcpy(field, text, n);
  field[n] = 0;
}

int MP3Info::read(const char* path) {
  std::unique_ptr<i4_file> file(i4_open_file(path, I4_FILE_READ | I4_FILE_REGULAR));
  // The path is stored before the open check, so getFileName reports it even when 4 is returned.
  fileName_ = path;
  if (!file) return 4;
  return read(file.get(), path);
}

int MP3Info::read(i4_file* file, const char* path) {
  fileName_ = path;
  fileSize_ = file->size();
  // One read of the window the scan may look at, instead of a seek per offset.
  int64_t windowSize = fileSize_ < kMaxHeaderOffset + 4 ? fileSize_ : kMaxHeaderOffset + 4;
  // The window is the smaller of the file size and kMaxHeaderOffset + 4: enough for a four-byte
  // word at the last tried offset. A negative size gives an empty window.
  std::vector<uint8_t> window(static_cast<size_t>(windowSize > 0 ? windowSize : 0));
  int got = readAt(file, 0, window.data(), static_cast<int>(window.size()));
  int64_t found = -1;
  // Each offset needs four bytes that were actually read, so a short read only shortens the scan.
  // The first word passing isValidHeader wins, with no check that another frame follows.
  for (int offset = 0; offset + 4 <= got; ++offset) {
    uint32_t word = readHeaderWord(window.data() + offset);
    if (isValidHeader(word)) {
      header_ = word;
      found = offset;
      break;
    }
  }
  if (found < 0) return 4;
  // This must come after the scan: readXing derives its position and side length from header_.
  readXing(file, found);
  uint8_t block[ID3Tag::kBlockSize];
  // The tag is read only when the file has at least 128 bytes and all of them arrive. hasTag_ is
  // reassigned on every read.
  hasTag_ = fileSize_ >= ID3Tag::kBlockSize &&
            readAt(file, fileSize_ - ID3Tag::kBlockSize, block, sizeof block) == sizeof block &&
            tag_.parse(block);
  return 0;
}

void MP3Info::readXing(i4_file* file, int64_t offset) {
  // Side information follows the header: 32 bytes for MPEG-1 with two channels, 17 for MPEG-1 mono
  // or MPEG-2/2.5 with two channels, and 9 for MPEG-2/2.5 mono. For example, an MPEG-1 stereo
  // header at 0 puts "Xing" at 36.
  bool mono = modeBits(header_) == 3;
  int side = versionBits(header_) == 3 ? (mono ? 17 : 32) : (mono ? 9 : 17);
  uint8_t bytes[12];
  // These are reset first, so every early return leaves no Xing and a count of -1.
  hasXing_ = false;
  xingFrames_ = -1;
  if (readAt(file, offset + 4 + side, bytes, sizeof bytes) != sizeof bytes) return;
  if (std::memcmp(bytes, "Xing", 4) != 0) return;
  hasXing_ = true;
  // A big-endian flag word follows "Xing"; bit 0 means a frame count follows it. Without that bit,
  // hasXing_ stays true but xingFrames_ stays -1, and the getters fall back to the header.
  if (readHeaderWord(bytes + 4) & 1) {
    uint32_t count = readHeaderWord(bytes + 8);
    xingFrames_ = count > INT_MAX ? INT_MAX : static_cast<int>(count);
  }
}

uint32_t MP3Info::readHeaderWord(const uint8_t bytes[4]) {
  // Bytes FF FB 90 64 give 0xFFFB9064.
  return uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3];
}

bool MP3Info::isValidHeader(uint32_t h) {
  uint32_t bitrateIndex = (h >> 12) & 15;
  // The checks are: 11 sync bits set, version and layer not reserved, bitrate index neither 0 nor
  // 15, sample-rate index not 3, and low two bits not 2. For example, 0xFFFB9064 passes as MPEG-1
  // Layer III with bitrate index 9 and rate index 0.
  return (h >> 21) == 0x7FF && versionBits(h) != 1 && layerBits(h) != 0 && bitrateIndex != 0 &&
         bitrateIndex != 15 && ((h >> 10) & 3) != 3 && (h & 3) != 2;
}

float MP3Info::getVersion() const {
  static const float kVersions[4] = {2.5f, 0.0f, 2.0f, 1.0f};
  return kVersions[versionBits(header_)];
}

int MP3Info::getHeaderBitrate() const {
  int layer = getLayer();
  // This covers header_ still 0 (no read, or no header found), where getLayer gives 4.
  if (layer < 1 || layer > 3) return 0;
  int row = versionBits(header_) == 3 ? layer - 1 : (layer == 1 ? 3 : 4);
  return kBitrates[row][(header_ >> 12) & 15];
}

int MP3Info::getSampleRate() const {
  int index = static_cast<int>((header_ >> 10) & 3);
  // Index 3 gives 0. For 0xFFFB9064, version bits 3 and index 0 give 44100 Hz.
  return index < 3 ? kSampleRates[versionBits(header_)][index] : 0;
}

std::string MP3Info::getModeName() const {
  static const char* const kModes[4] = {"Stereo", "Joint Stereo", "Dual Channel", "Single Channel"};
  return kModes[modeBits(header_)];
}

std::string MP3Info::getVersionString() const {
  char text[64];
  // %g prints 1.0 as "1" and 2.5 as "2.5", and the layer becomes that many I's, so 0xFFFB9064
  // gives "MPEG 1 Layer III". Layer 4 gives no I's.
  std::snprintf(text, sizeof text, "MPEG %g Layer %s", static_cast<double>(getVersion()),
                std::string(static_cast<size_t>(getLayer() & 3), 'I').c_str());
  return text;
}

int MP3Info::frameFactor() const {
  int layer = getLayer();
  // Bytes per frame are this factor times bit/s over the sample rate.
  if (layer == 1) return 48;
  if (layer == 3 && versionBits(header_) != 3) return 72;
  return 144;
}

int MP3Info::getFrameCount() const {
  if (hasXing_ && xingFrames_ >= 0) return xingFrames_;
  // frameLength / rate is bytes per frame. For example, 144 × 128000 / 44100 ≈ 417.96 bytes, so a
  // 4,179,600-byte file gives 10000 frames; tag bytes are counted too.
  double frameLength = static_cast<double>(frameFactor()) * getHeaderBitrate() * 1000.0;
  int rate = getSampleRate();
  // A header without rate or bitrate gives 0 instead of dividing by zero.
  if (rate == 0 || frameLength <= 0) return 0;
  return clampToInt(static_cast<double>(fileSize_) / (frameLength / rate));
}

int MP3Info::getBitrate() const {
  // A frame count of 0 (or none) gives no average: the header's bitrate stands in.
  if (!hasXing_ || xingFrames_ <= 0) return getHeaderBitrate();
  // This inverts the frame-length formula. For example, 4,179,600 bytes over 10000 frames is
  // 417.96 bytes per frame, and 44100 × 417.96 / 144000 ≈ 128 kbit/s.
  double bytesPerFrame = static_cast<double>(fileSize_) / xingFrames_;
  return clampToInt(getSampleRate() * bytesPerFrame / (frameFactor() * 1000.0));
}

int MP3Info::getLengthSeconds() const {
  int bitrate = getBitrate();
  if (bitrate <= 0) return 0;
  // 125 bytes make one kilobit, and both divisions truncate. For example, 4,179,600 / 125 = 33436,
  // and / 128 gives 261 seconds.
  int64_t seconds = fileSize_ / 125 / bitrate;
  return seconds > INT_MAX ? INT_MAX : static_cast<int>(seconds);
}

std::string MP3Info::getLengthString() const {
  int s = getLengthSeconds();
  // For example, 261 gives "04:21" and 3725 gives "01:02:05".
  int hours = s / 3600, minutes = (s / 60) % 60, seconds = s % 60;
  char text[32];
  if (hours == 0) {
    std::snprintf(text, sizeof text, "%02d:%02d", minutes, seconds);
  } else {
    std::snprintf(text, sizeof text, "%02d:%02d:%02d", hours, minutes, seconds);
  }
  return text;
}

int MP3Info::writeTag(const char* title, const char* artist, const char* album, const char* year,
                      const char* comment, const char* track, const char* genre) {
  (void)genre;
  // Fields go into tag_ before the file is opened, so they stay changed in memory even when the
  // write fails.
  auto given = [](const char* text) { return text != nullptr && std::strcmp(text, "n/a") != 0; };
  if (given(title)) ID3Tag::setField(tag_.title, title);
  if (given(artist)) ID3Tag::setField(tag_.artist, artist);
  if (given(album)) ID3Tag::setField(tag_.album, album);
  if (given(comment)) ID3Tag::setField(tag_.comment, comment);
  if (given(year)) tag_.setYear(std::atoi(year));
  // For text like "abc", atoi gives 0, which setTrack takes as version 1.1 with track 0.
  if (given(track)) tag_.setTrack(std::atoi(track));
  uint8_t block[ID3Tag::kBlockSize];
  tag_.build(block);
  std::unique_ptr<i4_file> file(i4_open_file(fileName_.c_str(), I4_FILE_READ | I4_FILE_WRITE));
  if (!file) return -1;
  int64_t size = file->size();
  // The old block is overwritten only when read found a tag; otherwise the new one is appended.
  int64_t at = hasTag_ && size >= ID3Tag::kBlockSize ? size - ID3Tag::kBlockSize : size;
  if (file->seek(at) != at || file->write(block, sizeof block) != sizeof block) return -1;
  // A later writeTag replaces this block instead of appending another, and fileSize_ tracks the
  // new end for the length getters.
  hasTag_ = true;
  fileSize_ = at + ID3Tag::kBlockSize;
  return 0;
}
