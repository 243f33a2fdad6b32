#pragma once
// ".avi" and ".divx" files with a RIFF AVI header list: the video stream's codec and play time.
// The header list is read whole into memory and walked chunk by chunk; every chunk size is checked
// against the list (and the list against the file) before anything is read or allocated.
#include <cstdint>
#include <string>

#include "transfers/importers/Importer.h"

// What the header list says about the video stream.
struct AviVideo {
  bool hasVideo = false;
  // The stream header's handler code, 4 characters.
  std::string codec;
  uint32_t scale = 0;
  uint32_t rate = 0;
  uint32_t length = 0;
};

class AVIImporter : public Importer {
 public:
  // The header list of a real file is a few KB; a larger one is not read.
  static constexpr uint32_t kMaxHeaderList = 1 << 20;
  // "avih" is exactly this long.
  static constexpr uint32_t kMainHeaderSize = 56;
  // A "strh" must hold the fields read from it (up to the length at byte 32).
  static constexpr uint32_t kMinStreamHeaderSize = 36;
  // Nested "strl" lists deeper than this are skipped.
  static constexpr int kMaxListDepth = 4;

  bool import(FileMeta* record, const char* name, const char* path, i4_file* file) override;

  // Reads the RIFF AVI header and its header list from the file's position; false when the file
  // is not such a file or its header list is damaged.
  static bool readHeaderList(i4_file* file, AviVideo& video);
  // Walks the chunks of [at, end) (nested "strl" lists to depth kMaxListDepth), filling video
  // from the video stream header; false when a chunk reaches beyond the end or a header is
  // malformed.
  static bool readChunk(const uint8_t* at, const uint8_t* end, int depth, AviVideo& video);
  // "%d:%2d" of the hours and minutes that length frames at rate / scale per second play; empty
  // when rate or scale is 0.
  static std::string lengthText(const AviVideo& video);
  // The name of a WAVE format tag.
  static std::string formatName(int formatTag);
};
