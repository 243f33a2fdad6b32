#pragma once
// A text file of [sections] and key=value lines held in memory, looked up ignoring case. Keys
// before the first header belong to the file's own section, whose name is empty. Blanks are kept
// as they are; only the first section of a name is searched, and in it the first key.
// A foundation service for text configuration files; the client keeps its own settings in tag
// files (pref.met), so nothing in it reads one.
#include "v4oru/string/string.h"

class IniEntry {
 public:
  IniEntry* prev = nullptr;
  IniEntry* next = nullptr;
  char key[1024] = "";
  char value[1024] = "";
};

class IniSection {
 public:
  IniSection();
  virtual ~IniSection();
  IniSection(const IniSection&) = delete;
  IniSection& operator=(const IniSection&) = delete;

  IniSection* next = nullptr;
  IniSection* prev = nullptr;
  // The chain's head entry: empty key and value, never found by a look-up.
  IniEntry head;
  char name[1024] = "";

 protected:
  void deleteEntries();
};

class IniFile : public IniSection {
 public:
  // Lines longer than this are read as several lines.
  static constexpr int kMaxLineLength = 1023;

  IniFile() = default;
  ~IniFile() override;

  // False when the file cannot be opened; true when it was read to its end.
  bool load(const char* path);
  // The value of the key in the section; null when either is missing.
  const char* find(const char* section, const char* key) const;

  bool getString(const char* section, const char* key, i4_string& out) const;
  bool getString(const char* section, int sectionNumber, const char* key, i4_string& out) const;
  bool getString(const char* section, const char* key, int keyNumber, i4_string& out) const;
  bool getString(const char* section, int sectionNumber, const char* key, int keyNumber,
                 i4_string& out) const;

  // The value as a decimal integer (leading blanks skipped, 0 without digits).
  bool getInt(const char* section, const char* key, int& out) const;
  bool getInt(const char* section, int sectionNumber, const char* key, int& out) const;
  bool getInt(const char* section, const char* key, int keyNumber, int& out) const;
  bool getInt(const char* section, int sectionNumber, const char* key, int keyNumber,
              int& out) const;

  // True when the value is "true" ignoring case; false for any other value.
  bool getBool(const char* section, const char* key, bool& out) const;
  bool getBool(const char* section, int sectionNumber, const char* key, bool& out) const;
  bool getBool(const char* section, const char* key, int keyNumber, bool& out) const;
  bool getBool(const char* section, int sectionNumber, const char* key, int keyNumber,
               bool& out) const;
};
