/*
 * Holds the texts as a set of entries that is never changed once published: each change builds a
 * new set under writeMutex_ and swaps the shared pointer under currentMutex_, while readers only
 * copy that pointer. A Text from getString shares its set, so it stays valid across reloads.
 * uiText reads through one registered table, with the built-in English texts as its fallback.
 */
#include "core/StringTable.h"

#include <cstdio>
#include <cstring>
#include <iterator>

#include "foundation/MetaTag.h"
#include "foundation/UIGateway.h"
#include "v4oru/file/file_system.h"

namespace {

// Indexed by entry number, so the order must match TextId: for example, entry 52 is Name, the
// first of the eleven tag names.
const char* const kBuiltIn[] = {
    "",
    "Queued",
    "Looking...",
    "Downloading",
    "Paused",
    "Insufficient Disk Space.",
    "No Sources",
    "Done",
    "Hashing...",
    "Error loading.",
    "Completing",
    "Complete",
    "Corrupted",
    "Error hashing.",
    "Transferring.",
    "You are already downloading",
    "Downloading",
    "You already have",
    "Couldn't create temp file. Check temp directory in options.",
    "Can't cancel while hashing.",
    "Settings couldn't be saved",
    "No search to extend.",
    "Extending to:",
    "Sending search.",
    "Can't Listen for connections. Please adjust your proxy settings in the options tab.",
    "Unrecognized command. type ? for help",
    "None.",
    "added",
    "Invalid arguments",
    "Can't change temporary directory with pending downloads.",
    "Asking",
    "for file list.",
    "Waiting for connection.",
    "Can't connect to User.",
    "Loading shared files...",
    "Couldn't hash",
    "Done loading shared files.",
    "Placed on connection Queue.",
    "Corruption found in",
    "at",
    "Corrupted Download",
    "could not be moved to",
    "Couldn't load partials",
    "Not connected to a server.",
    "Already trying to connect.",
    "Already connected to that server.",
    "Can't connect to",
    "Already Connected.",
    "Connecting to",
    "Already trying to connect to that server.",
    "No more servers to extend to.",
    "Connections Full.",
    "Name",
    "Size",
    "Type",
    "Format",
    "Collection Type",
    "Description",
    "Port",
    "IP",
    "Version",
    "Priority",
    "Availability",
    "Assigned Slot:",
    "Number on Queue:",
    "Calling",
    "Making Connection. Please wait...",
    "Can't connect to other user.",
    "Connected",
    "Waiting",
    "Routing",
    "Can't Connect",
    "Enter the users' IP that you want to add.",
    "Enter the server's IP that you want to add.",
    "No search results found.",
    "You really shouldn't share that directory.",
    "Are you sure you want to cancel",
    "Confirm Cancel",
    "Unasked",
    "Waiting for connection",
    "Waiting for connection",
    "Queue Place:",
    "Waiting for chunks",
    "Transferring",
    "Bad Source",
    "No Needed Parts",
};

static_assert(std::size(kBuiltIn) == StringTable::kEntryCount);

}  // namespace

StringTable::StringTable() = default;
StringTable::~StringTable() = default;

const char* StringTable::builtIn(int n) {
  if (n < 0 || n >= kEntryCount) return nullptr;
  return kBuiltIn[n];
}

void StringTable::publish(std::unique_ptr<Entries> next) {
  // Caller holds writeMutex_. The old set is released outside the lock.
  std::shared_ptr<const Entries> old(std::move(next));
  ScopedLock lock(&currentMutex_);
  current_.swap(old);
}

std::shared_ptr<const StringTable::Entries> StringTable::current() const {
  ScopedLock lock(&currentMutex_);
  return current_;
}

std::unique_ptr<StringTable::Entries> StringTable::copyCurrent() const {
  std::shared_ptr<const Entries> cur = current();
  return std::make_unique<Entries>(cur != nullptr ? *cur : Entries());
}

int StringTable::readLinesInto(const char* path, Entries* entries) {
  FILE* f = i4_open_regular_text(path);
  if (f == nullptr) return 0;
  char line[kMaxLineLength + 1];
  int k = 0;
  // A line longer than kMaxLineLength comes back in pieces, and each piece takes its own entry,
  // shifting every later line.
  while (std::fgets(line, sizeof line, f) != nullptr) {
    // Cuts at the first newline, then at the first carriage return, so a line read as abc followed
    // by CR LF becomes abc.
    line[std::strcspn(line, "\n")] = '\0';
    line[std::strcspn(line, "\r")] = '\0';
    // Lines beyond the entry count are counted but dropped, so the return value can exceed the
    // count.
    if (k < static_cast<int>(entries->size())) (*entries)[k] = line;
    ++k;
  }
  std::fclose(f);
  return k;
}

int StringTable::load(const char* path) {
  // Built and read before writeMutex_ is taken, so a file that fails to open still publishes the
  // defaults.
  auto next = std::make_unique<Entries>(kEntryCount);
  for (int i = 0; i < kEntryCount; ++i) (*next)[i] = kBuiltIn[i];
  int lines = readLinesInto(path, next.get());
  ScopedLock lock(&writeMutex_);
  publish(std::move(next));
  return lines;
}

int StringTable::loadFile(const char* path) {
  // Held across the read so that no other change can land between the copy and the publish and be
  // lost.
  ScopedLock lock(&writeMutex_);
  auto next = copyCurrent();
  int lines = readLinesInto(path, next.get());
  // An empty or unopened file leaves the current set in place.
  if (lines > 0) publish(std::move(next));
  return lines;
}

StringTable::Text StringTable::getString(int n) const {
  Text text;
  std::shared_ptr<const Entries> cur = current();
  if (cur == nullptr || n < 0 || n >= static_cast<int>(cur->size())) return text;
  text.text_ = &(*cur)[static_cast<size_t>(n)];
  // The Text keeps the set alive, so text_ stays valid after a reload replaces current_.
  text.set_ = std::move(cur);
  return text;
}

void StringTable::set(int n, const char* text) {
  ScopedLock lock(&writeMutex_);
  // Checked under writeMutex_, so the set copied next is the one whose size was checked.
  std::shared_ptr<const Entries> cur = current();
  if (cur == nullptr || n < 0 || n >= static_cast<int>(cur->size())) return;
  auto next = copyCurrent();
  (*next)[n] = text != nullptr ? text : "";
  publish(std::move(next));
}

void StringTable::resize(int n) {
  ScopedLock lock(&writeMutex_);
  // A negative count gives an empty set; getString then returns null for every entry, and uiText
  // uses the built-ins.
  publish(std::make_unique<Entries>(n > 0 ? n : 0));
}

int StringTable::getCount() const {
  std::shared_ptr<const Entries> cur = current();
  return cur != nullptr ? static_cast<int>(cur->size()) : 0;
}

void StringTable::dump() const {
  std::shared_ptr<const Entries> cur = current();
  if (cur == nullptr) return;
  for (const std::string& text : *cur) getUIGateway()->message("%s", text.c_str());
}

namespace {

// Never freed: the controller's threads may ask for a text while the process exits.
i4_mutex& uiTableMutex() {
  static auto* mutex = new i4_mutex();
  return *mutex;
}
// Guarded by uiTableMutex, held while a text is taken from the table, so the table cannot go
// while it is read.
const StringTable* uiTable = nullptr;

}  // namespace

void registerUiTextTable(const StringTable* table) {
  ScopedLock lock(&uiTableMutex());
  uiTable = table;
}

void unregisterUiTextTable(const StringTable* table) {
  ScopedLock lock(&uiTableMutex());
  if (uiTable == table) uiTable = nullptr;
}

std::string uiText(TextId id) {
  int n = static_cast<int>(id);
  StringTable::Text text;
  {
    ScopedLock lock(&uiTableMutex());
    // Only the Text is taken under the lock; it keeps its set alive after the lock is released.
    if (uiTable != nullptr) text = uiTable->getString(n);
  }
  // A smaller table falls back entry by entry: after resize(10), id 46 gives the built-in Can't
  // connect to.
  const char* s = text ? text.c_str() : StringTable::builtIn(n);
  // Only an id outside 0 to 85 arrives here as null, and it yields an empty string.
  return s != nullptr ? s : "";
}

void refreshTagNames(const StringTable& table) {
  // The entries from TagNames on name these tag ids, in order.
  static const int kTagIds[] = {
      TagId::Name,           TagId::Size,        TagId::Type,        TagId::Format,
      TagId::CollectionType, TagId::Description, TagId::Port,        TagId::IP,
      TagId::Version,        TagId::Priority,    TagId::Availability};
  for (int i = 0; i < static_cast<int>(std::size(kTagIds)); ++i) {
    StringTable::Text text = table.getString(static_cast<int>(textAt(TextId::TagNames, i)));
    // A missing entry leaves that tag's display name unchanged.
    if (text) setTagDisplayName(kTagIds[i], text.c_str());
  }
}
