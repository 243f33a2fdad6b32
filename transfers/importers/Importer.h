#pragma once
// One importer of the chain that recognises a newly hashed file by its extension (and for some
// kinds by its content) and gives its record the tags that let other users find it by type.
// Importers have no state: they run on the hash thread, one file at a time.
#include "core/FileMeta.h"

class i4_file;

class Importer {
 public:
  virtual ~Importer() = default;
  // True when the file was recognised and its tags added. The file is open at offset 0.
  virtual bool import(FileMeta* record, const char* name, const char* path, i4_file* file) = 0;

  // The name is longer than the extension and ends in it, ASCII letters compared without case.
  static bool hasExtension(const char* name, const char* extension);

 protected:
  // The "Type" and "Format" tags.
  static void addTypeTags(FileMeta* record, const char* type, const char* format);
  static void addStringTag(FileMeta* record, const char* name, const char* text);
  static void addIntTag(FileMeta* record, const char* name, int value);
};

// One row of the extension tables: the extension and the "Format" word it gives.
struct ImportExtension {
  const char* extension;
  const char* format;
};

// Recognises by extension alone: the first matching row gives the "Format" word, the importer's
// type gives "Type".
class ExtensionImporter : public Importer {
 public:
  ExtensionImporter(const char* type, const ImportExtension* rows, int count)
      : type_(type), rows_(rows), count_(count) {}
  bool import(FileMeta* record, const char* name, const char* path, i4_file* file) override;

 protected:
  // The matching row, or null.
  const ImportExtension* match(const char* name) const;
  // Tags beyond "Type" and "Format"; none here.
  virtual void addTags(FileMeta* record) { (void)record; }

 private:
  const char* type_;
  const ImportExtension* rows_;
  int count_;
};

// ".mp3" only when the MPEG reader accepts the file (with the ID3 texts, play time and bitrate);
// ".ogg" and ".mod" by extension.
class MP3Importer : public ExtensionImporter {
 public:
  MP3Importer();
  bool import(FileMeta* record, const char* name, const char* path, i4_file* file) override;
};

// Pictures carry an empty "Artist" tag.
class PictureImporter : public ExtensionImporter {
 public:
  PictureImporter();

 protected:
  void addTags(FileMeta* record) override;
};

class RMImporter : public ExtensionImporter {
 public:
  RMImporter();
};

class AppImporter : public ExtensionImporter {
 public:
  AppImporter();
};

class DocImporter : public ExtensionImporter {
 public:
  DocImporter();
};

// A collection file: "collectio2" as a stream string, then a file record in its disk form. Not in
// the registered chain.
class ColImporter : public Importer {
 public:
  bool import(FileMeta* record, const char* name, const char* path, i4_file* file) override;
};
