#pragma once
// The console's tabular view of a record list: a header of the first record's tag names, then one
// numbered row per record with the values of those tags. Lines are bounded; long values are cut.
#include <string>
#include <vector>

class Meta;
class MetaList;
class LL;

// A header line holds at most kHeaderLineSize - 1 characters, a row kRowLineSize - 1.
constexpr int kHeaderLineSize = 256;
constexpr int kRowLineSize = 512;
// Each name and each value is cut to this many characters.
constexpr int kMaxColumnText = 128;
constexpr int kMaxColumns = 256;

// Prints the header of the record and returns its columns (the tags' own names).
std::vector<std::string> printMetaHeader(Meta* record);
// Prints "(<index + 1>) " and the record's values of the columns, each followed by a tab.
void printMetaRow(Meta* record, const std::vector<std::string>& columns, int index);
// Header and rows of every record, "None." for an empty list, nothing for null.
void printMetaList(MetaList* list);
// "Meta Information:" and one line per tag, or "None." for null.
void printMetaInfo(Meta* record);

// The item at a 0-based position of a list whose lock the caller holds; null outside the list.
// Any position of a list of any length, not just a 16-bit one.
void* itemAt(const LL* list, int index);
