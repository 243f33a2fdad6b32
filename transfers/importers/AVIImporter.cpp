#include "transfers/importers/AVIImporter.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "v4oru/file/file.h"
#include "v4oru/main/main.h"

namespace {

uint32_t le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

bool readExactly(i4_file* file, void* buffer, int n) {
  int got = 0;
  while (got < n) {
    int r = file->read(static_cast<uint8_t*>(buffer) + got, n - got);
    if (r <= 0) return false;
    got += r;
  }
  return true;
}

}  // namespace

bool AVIImporter::readChunk(const uint8_t* at, const uint8_t* end, int depth, AviVideo& video) {
  while (end - at >= 8) {
    uint32_t size = le32(at + 4);
    if (size > static_cast<uint64_t>(end - at - 8)) return false;
    const uint8_t* data = at + 8;
    if (std::memcmp(at, "avih", 4) == 0) {
      if (size != AVIImporter::kMainHeaderSize) {
        // Straight to the console: this is the hash thread's notice, not a user interface event.
        i4_printf("AVI header not correct size!\n");
        return false;
      }
    } else if (std::memcmp(at, "LIST", 4) == 0) {
      if (size < 4) return false;
      if (std::memcmp(data, "strl", 4) == 0 && depth < AVIImporter::kMaxListDepth &&
          !readChunk(data + 4, data + size, depth + 1, video)) {
        return false;
      }
    } else if (std::memcmp(at, "strh", 4) == 0) {
      if (size < AVIImporter::kMinStreamHeaderSize) return false;
      if (std::memcmp(data, "vids", 4) == 0) {
        video.hasVideo = true;
        video.codec.assign(reinterpret_cast<const char*>(data + 4), 4);
        // The handler code is text: it stops at a NUL.
        video.codec.resize(strnlen(video.codec.c_str(), 4));
        video.scale = le32(data + 20);
        video.rate = le32(data + 24);
        video.length = le32(data + 32);
      }
    }
    // Chunks start at even offsets; a pad byte past the end just ends the walk.
    uint64_t step = 8 + uint64_t{size} + (size & 1);
    if (step >= static_cast<uint64_t>(end - at)) break;
    at += step;
  }
  return true;
}

bool AVIImporter::readHeaderList(i4_file* file, AviVideo& video) {
  uint8_t head[12];
  if (!readExactly(file, head, 12) || std::memcmp(head, "RIFF", 4) != 0 ||
      std::memcmp(head + 8, "AVI ", 4) != 0) {
    return false;
  }
  uint8_t list[12];
  if (!readExactly(file, list, 12) || std::memcmp(list, "LIST", 4) != 0 ||
      std::memcmp(list + 8, "hdrl", 4) != 0) {
    return false;
  }
  uint32_t size = le32(list + 4);
  if (size < 4) return false;
  // The size counts the list type, already read.
  uint32_t content = size - 4;
  int64_t left = file->size() - file->tell();
  if (content > kMaxHeaderList || content > left) return false;
  std::vector<uint8_t> bytes(content);
  if (content > 0 && !readExactly(file, bytes.data(), static_cast<int>(content))) return false;
  return readChunk(bytes.data(), bytes.data() + bytes.size(), 0, video);
}

std::string AVIImporter::lengthText(const AviVideo& video) {
  if (video.rate == 0 || video.scale == 0) return "";
  double seconds = video.length / (static_cast<double>(video.rate) / video.scale);
  // A length of 2^32 frames at the slowest rate still fits: about 1.8e19 s is cut to the cap.
  constexpr double kMaxSeconds = 2147483647.0;
  int s = seconds < kMaxSeconds ? static_cast<int>(seconds) : static_cast<int>(kMaxSeconds);
  char text[32];
  std::snprintf(text, sizeof text, "%d:%2d", s / 3600, (s / 60) % 60);
  return text;
}

std::string AVIImporter::formatName(int formatTag) {
  switch (formatTag) {
    case 1:
      return "PCM";
    case 80:
      return "MPEG";
    case 85:
      return "MP3";
    default: {
      char text[48];
      std::snprintf(text, sizeof text, "Unknown format (%d)", formatTag);
      return text;
    }
  }
}

bool AVIImporter::import(FileMeta* record, const char* name, const char* path, i4_file* file) {
  (void)path;
  const char* format = hasExtension(name, ".avi")    ? "avi"
                       : hasExtension(name, ".divx") ? "divx"
                                                     : nullptr;
  AviVideo video;
  if (format == nullptr || !readHeaderList(file, video)) return false;
  addTypeTags(record, "Video", format);
  // Without a video stream there is no codec or play time to give.
  if (video.hasVideo) {
    addStringTag(record, "codec", video.codec.c_str());
    std::string length = lengthText(video);
    if (!length.empty()) addStringTag(record, "length", length.c_str());
  }
  return true;
}
