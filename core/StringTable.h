#pragma once
// The numbered user-interface texts: built-in English defaults that a .str file may replace line
// by line (line k replaces entry k). Texts are data, never formats.
//
// Readers on any thread may hold a text returned by getString while another thread reloads the
// table: every change builds a new set of entries and swaps it in, and replaced sets stay alive
// until the table itself is destroyed (a reload is rare: start-up and the `lang` command).
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "v4oru/threads/threads.h"

class StringTable {
 public:
  // Entries 0 to 85; entry 0 is empty.
  static constexpr int kEntryCount = 86;
  // Lines longer than this are read as several lines.
  static constexpr int kMaxLineLength = 1023;

  StringTable();
  virtual ~StringTable();
  StringTable(const StringTable&) = delete;
  StringTable& operator=(const StringTable&) = delete;

  // Replaces the entries with kEntryCount ones holding the built-in texts, then reads the file.
  // Returns the number of lines read (0 when the file does not open: the defaults stay).
  int load(const char* path);
  // Reads the file into the current entries; returns the number of lines read.
  int loadFile(const char* path);
  // The text of entry n; null when no table is loaded or n is out of range.
  const char* getString(int n) const;
  // Entry n becomes a copy of the text when n is below the count; otherwise nothing.
  void set(int n, const char* text);
  // A new set of n empty entries.
  void resize(int n);
  int getCount() const;
  // Every entry as a user message.
  void dump() const;

  // The built-in text of entry n (null outside 0..85).
  static const char* builtIn(int n);

 private:
  using Entries = std::vector<std::string>;
  // Makes `next` the current set; keeps the old one alive.
  void publish(std::unique_ptr<Entries> next);
  std::unique_ptr<Entries> copyCurrent() const;
  static int readLinesInto(const char* path, Entries* entries);

  std::atomic<const Entries*> current_{nullptr};
  i4_mutex writeMutex_;
  std::vector<std::unique_ptr<Entries>> sets_;
};

// The one string table of the process.
StringTable& stringTable();

// Loads the process's string table: built-in texts, then the file at path.
void loadStringTable(const char* path);

// Copies entries 52 to 62 into the display names of the tag-name table.
void refreshTagNames();
