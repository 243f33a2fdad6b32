#pragma once
// The numbered user-interface texts: built-in English defaults that a .str file may replace line
// by line (line k replaces entry k). Texts are data, never formats.
//
// Readers on any thread may hold a text returned by getString while another thread reloads the
// table: every change builds a new set of entries and swaps it in, and a text holds a use of the
// set it came from, so a replaced set is freed when its last text goes (`lang` may be sent again
// and again, by a controller too).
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

  // One entry's text, valid while this object lives (it holds a use of its set of entries).
  class Text {
   public:
    Text() = default;
    // Null when no table was loaded or the entry does not exist.
    const char* c_str() const { return text_ != nullptr ? text_->c_str() : nullptr; }
    explicit operator bool() const { return text_ != nullptr; }

   private:
    friend class StringTable;
    std::shared_ptr<const std::vector<std::string>> set_;
    const std::string* text_ = nullptr;
  };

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
  Text getString(int n) const;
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
  // Makes `next` the current set; the old one goes with its last text.
  void publish(std::unique_ptr<Entries> next);
  std::shared_ptr<const Entries> current() const;
  std::unique_ptr<Entries> copyCurrent() const;
  static int readLinesInto(const char* path, Entries* entries);

  // Guards current_ only, held for a copy or a swap of the pointer.
  mutable i4_mutex currentMutex_;
  std::shared_ptr<const Entries> current_;
  // Serialises the changes.
  i4_mutex writeMutex_;
};

// The one string table of the process.
StringTable& stringTable();

// Loads the process's string table: built-in texts, then the file at path.
void loadStringTable(const char* path);

// Copies entries 52 to 62 into the display names of the tag-name table.
void refreshTagNames();
