/*
 * Shared helpers for the importers: case-insensitive extension matching and tag writers. Five
 * ExtensionImporters are built from constant extension tables, while MP3Importer and ColImporter
 * also look at the file's content. In each table the first matching row gives the Format word; the
 * importer's fixed type gives Type.
 */
#include "transfers/importers/Importer.h"

#include <cstring>
#include <memory>

#include "foundation/MetaTag.h"
#include "transfers/importers/MP3Info.h"
#include "v4oru/file/file.h"

namespace {

// Only A-Z are folded; other bytes, including non-ASCII ones, are compared as they are.
char lowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr ImportExtension kAudio[] = {{".mp3", "mp3"}, {".ogg", "ogg"}, {".mod", "mod"}};
constexpr ImportExtension kPictures[] = {
    {".bmp", "bmp"}, {".gif", "gif"}, {".png", "png"}, {".jpg", "jpeg"}};
constexpr ImportExtension kVideo[] = {{".rm", "rm"},   {".mov", "mov"},   {".asf", "asf"},
                                      {".mpg", "mpg"}, {".mpeg", "mpeg"}, {".m2v", "m2v"},
                                      {".wmv", "wmv"}, {".vcd", "vcd"}};
constexpr ImportExtension kApps[] = {{".exe", "exe"}, {".zip", "zip"}, {".rar", "rar"},
                                     {".ace", "ace"}, {".sit", "sit"}, {".iso", "iso"}};
constexpr ImportExtension kDocs[] = {
    {".pdf", "pdf"}, {".txt", "txt"}, {".doc", "doc"}, {".rtf", "rtf"}, {".xls", "xls"}};

template <size_t N>
constexpr int count(const ImportExtension (&)[N]) {
  return static_cast<int>(N);
}

}  // namespace

bool Importer::hasExtension(const char* name, const char* extension) {
  size_t n = std::strlen(name), e = std::strlen(extension);
  // The name must be strictly longer than the extension: ".mp3" alone is refused, while "a.MP3"
  // matches.
  if (n <= e) return false;
  for (size_t i = 0; i < e; ++i) {
    if (lowerAscii(name[n - e + i]) != lowerAscii(extension[i])) return false;
  }
  return true;
}

void Importer::addTypeTags(FileMeta* record, const char* type, const char* format) {
  record->setTagById(TagId::Type, type);
  record->setTagById(TagId::Format, format);
}

void Importer::addStringTag(FileMeta* record, const char* name, const char* text) {
  record->setTag(name, text, MetaTagType::String);
}

void Importer::addIntTag(FileMeta* record, const char* name, int value) {
  record->setTag(name, &value, MetaTagType::Int);
}

const ImportExtension* ExtensionImporter::match(const char* name) const {
  for (int i = 0; i < count_; ++i) {
    if (hasExtension(name, rows_[i].extension)) return &rows_[i];
  }
  return nullptr;
}

bool ExtensionImporter::import(FileMeta* record, const char* name, const char* path,
                               i4_file* file) {
  (void)path;
  (void)file;
  const ImportExtension* row = match(name);
  if (row == nullptr) return false;
  addTypeTags(record, type_, row->format);
  addTags(record);
  return true;
}

MP3Importer::MP3Importer() : ExtensionImporter("Audio", kAudio, count(kAudio)) {}

bool MP3Importer::import(FileMeta* record, const char* name, const char* path, i4_file* file) {
  // Other names go to the table lookup, so ".ogg" and ".mod" are recognised by extension alone.
  if (!hasExtension(name, ".mp3")) return ExtensionImporter::import(record, name, path, file);
  MP3Info info;
  // A non-zero result refuses the file. No later importer's extensions include ".mp3", so such a
  // file keeps only its name and size.
  if (info.read(file, path) != 0) return false;
  addTypeTags(record, "Audio", "mp3");
  if (info.hasTag()) {
    // Empty ID3 texts add no tag.
    if (info.getArtist()[0] != 0) addStringTag(record, "Artist", info.getArtist());
    if (info.getAlbum()[0] != 0) addStringTag(record, "Album", info.getAlbum());
    if (info.getTitle()[0] != 0) addStringTag(record, "Title", info.getTitle());
  }
  addStringTag(record, "length", info.getLengthString().c_str());
  addIntTag(record, "bitrate", info.getBitrate());
  return true;
}

PictureImporter::PictureImporter() : ExtensionImporter("Image", kPictures, count(kPictures)) {}

void PictureImporter::addTags(FileMeta* record) {
  addStringTag(record, "Artist", "");
}

RMImporter::RMImporter() : ExtensionImporter("Video", kVideo, count(kVideo)) {}
AppImporter::AppImporter() : ExtensionImporter("Pro", kApps, count(kApps)) {}
DocImporter::DocImporter() : ExtensionImporter("Doc", kDocs, count(kDocs)) {}

bool ColImporter::import(FileMeta* record, const char* name, const char* path, i4_file* file) {
  (void)name;
  (void)path;
  static const uint8_t kMagic[12] = {0x0A, 0, 'c', 'o', 'l', 'l', 'e', 'c', 't', 'i', 'o', '2'};
  uint8_t head[sizeof kMagic];
  // A short read refuses the file the same way a mismatch of the 12 magic bytes does.
  if (file->read(head, sizeof head) != sizeof head || std::memcmp(head, kMagic, sizeof head) != 0) {
    return false;
  }
  // The record's disk form, read right after the magic, decides the result.
  return record->fromDisk(file);
}
