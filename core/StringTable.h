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

// The entries that the code names, by what they say.
enum class TextId : int {
  // A download's status n is entry n (1 to 14).
  DownloadStatuses = 0,
  AlreadyDownloading = 15,
  Downloading = 16,
  AlreadyHave = 17,
  CantCreateTemp = 18,
  CantCancelHashing = 19,
  SettingsNotSaved = 20,
  NoSearchToExtend = 21,
  ExtendingTo = 22,
  None = 26,
  Added = 27,
  InvalidArguments = 28,
  PendingDownloads = 29,
  Asking = 30,
  ForFileList = 31,
  WaitingForConnection = 32,
  CantConnectToUser = 33,
  LoadingShared = 34,
  CouldntHash = 35,
  DoneLoadingShared = 36,
  PlacedOnQueue = 37,
  CorruptionFound = 38,
  At = 39,
  CorruptedDownload = 40,
  CouldNotBeMoved = 41,
  CouldntLoadPartials = 42,
  NotConnected = 43,
  AlreadyTrying = 44,
  AlreadyLinkedThere = 45,
  CantConnect = 46,
  AlreadyConnected = 47,
  ConnectingTo = 48,
  AlreadyTryingThere = 49,
  NoMoreServers = 50,
  // The eleven tag display names (refreshTagNames).
  TagNames = 52,
  // A source's status n is entry 78 + n.
  SourceStatuses = 78,
};

// Entry `offset` of the range that starts at base.
constexpr TextId textAt(TextId base, int offset) {
  return static_cast<TextId>(static_cast<int>(base) + offset);
}

// The text of entry id: the registered table's, or the built-in one while no table is registered
// or the registered one does not hold it.
std::string uiText(TextId id);

// The table uiText reads is the running client's: its owner registers it when made and takes it
// back before it goes. Taking back waits for a uiText that is reading the table, and leaves a table
// registered since then in place.
void registerUiTextTable(const StringTable* table);
void unregisterUiTextTable(const StringTable* table);

// Copies entries 52 to 62 of the table into the display names of the tag-name table.
void refreshTagNames(const StringTable& table);
