/*
 * Reads a configuration text into a chain of sections after the file object itself, each with a
 * chain of key and value entries behind an empty head entry. load appends what it reads, and find
 * walks to the first section of the name and then to its first matching key. The typed getters
 * convert the found text; the numbered forms only build a name with a bracketed number and call
 * the plain form.
 */
#include "foundation/IniFile.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "v4oru/file/file_system.h"

IniSection::IniSection() = default;

IniSection::~IniSection() {
  // Unlink from the chain, then free the entries.
  if (prev != nullptr) prev->next = next;
  if (next != nullptr) next->prev = prev;
  deleteEntries();
}

void IniSection::deleteEntries() {
  IniEntry* e = head.next;
  while (e != nullptr) {
    IniEntry* following = e->next;
    delete e;
    e = following;
  }
  head.next = nullptr;
}

// Each deleted section unlinks itself, which moves next on to the section after it. The file's own
// entries are freed afterwards by the section destructor.
IniFile::~IniFile() {
  while (next != nullptr) delete next;
}

namespace {
void copyField(char (&field)[1024], const char* text) {
  // Longer text is cut to 1023 characters and a terminator.
  std::snprintf(field, sizeof field, "%s", text);
}

// Builds "name[number]".
void numbered(char (&out)[1100], const char* name, int number) {
  // "Server" with 2 gives "Server[2]"; a null name gives "[2]".
  std::snprintf(out, sizeof out, "%s[%d]", name != nullptr ? name : "", number);
}
}  // namespace

bool IniFile::load(const char* path) {
  FILE* f = i4_open_regular_text(path);
  if (f == nullptr) return false;
  // Each header's section is inserted right after the previous one, the first right after the
  // file. A second load therefore puts its sections, in file order, ahead of those read before,
  // while keys before any header follow the file's existing keys.
  IniSection* section = this;
  // New entries go after the last entry of the current section.
  IniEntry* last = &head;
  while (last->next != nullptr) last = last->next;
  // fgets stops after kMaxLineLength characters, so the rest of a longer line comes back as a line
  // of its own.
  char line[kMaxLineLength + 1];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    line[std::strcspn(line, "\n")] = '\0';
    // Cuts at the first newline, then at the first carriage return, so a line ending in either
    // form loses it.
    line[std::strcspn(line, "\r")] = '\0';
    if (line[0] == '[') {
      // The last ']' closes the name, so "[a]b]" names section "a]b". Text after it is dropped,
      // and a header without one is skipped.
      char* close = std::strrchr(line + 1, ']');
      if (close == nullptr) continue;
      *close = '\0';
      auto* created = new IniSection();
      copyField(created->name, line + 1);
      created->prev = section;
      created->next = section->next;
      if (section->next != nullptr) section->next->prev = created;
      section->next = created;
      section = created;
      last = &created->head;
      continue;
    }
    if (line[0] == ';') continue;
    // The first '=' splits the line, so "a=b=c" gives key "a" and value "b=c".
    char* equals = std::strchr(line, '=');
    if (equals == nullptr) continue;
    *equals = '\0';
    auto* entry = new IniEntry();
    copyField(entry->key, line);
    copyField(entry->value, equals + 1);
    entry->prev = last;
    entry->next = last->next;
    if (last->next != nullptr) last->next->prev = entry;
    last->next = entry;
    last = entry;
  }
  std::fclose(f);
  return true;
}

const char* IniFile::find(const char* section, const char* key) const {
  // An empty key is refused so the empty head entry can never match. A null section stands for the
  // file's own section, whose name is empty.
  if (key == nullptr || *key == '\0') return nullptr;
  const IniSection* s = this;
  while (s != nullptr && i4_stricmp(s->name, section != nullptr ? section : "") != 0) s = s->next;
  if (s == nullptr) return nullptr;
  for (const IniEntry* e = s->head.next; e != nullptr; e = e->next)
    if (i4_stricmp(e->key, key) == 0) return e->value;
  return nullptr;
}

bool IniFile::getString(const char* section, const char* key, i4_string& out) const {
  const char* value = find(section, key);
  if (value == nullptr) return false;
  out = i4_string(value);
  return true;
}

bool IniFile::getInt(const char* section, const char* key, int& out) const {
  const char* value = find(section, key);
  if (value == nullptr) return false;
  long parsed = std::strtol(value, nullptr, 10);
  // strtol already clamps an overflow to the long range; these bounds fit a wider long into int,
  // so "99999999999" reads as INT_MAX where long has 64 bits.
  if (parsed > INT_MAX) parsed = INT_MAX;
  if (parsed < INT_MIN) parsed = INT_MIN;
  out = static_cast<int>(parsed);
  return true;
}

bool IniFile::getBool(const char* section, const char* key, bool& out) const {
  const char* value = find(section, key);
  if (value == nullptr) return false;
  out = i4_stricmp(value, "true") == 0;
  return true;
}

#define QVX_INI_NUMBERED(Getter, Type)                                                             \
  bool IniFile::Getter(const char* section, int sectionNumber, const char* key, Type& out) const { \
    char s[1100];                                                                                  \
    numbered(s, section, sectionNumber);                                                           \
    return Getter(s, key, out);                                                                    \
  }                                                                                                \
  bool IniFile::Getter(const char* section, const char* key, int keyNumber, Type& out) const {     \
    char k[1100];                                                                                  \
    numbered(k, key, keyNumber);                                                                   \
    return Getter(section, k, out);                                                                \
  }                                                                                                \
  bool IniFile::Getter(const char* section, int sectionNumber, const char* key, int keyNumber,     \
                       Type& out) const {                                                          \
    char s[1100];                                                                                  \
    char k[1100];                                                                                  \
    numbered(s, section, sectionNumber);                                                           \
    numbered(k, key, keyNumber);                                                                   \
    return Getter(s, k, out);                                                                      \
  }

QVX_INI_NUMBERED(getString, i4_string)
QVX_INI_NUMBERED(getInt, int)
QVX_INI_NUMBERED(getBool, bool)
