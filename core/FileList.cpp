/*
 * Looks up FileMeta records in the list by hash, or by size, date and name, and copies matches
 * into a MetaList; each call holds the list lock through its walk.
 */
#include "core/FileList.h"

#include "core/Search.h"
#include "foundation/Hash.h"
#include "foundation/ListLock.h"
#include "foundation/TypedList.h"
#include "v4oru/string/string.h"

// True means a record with that hash is already listed and this one was not appended; null gives
// false.
bool FileList::addUnique(FileMeta* record) {
  if (record == nullptr) return false;
  ListLock hold(&list_);
  LLNode* cursor = nullptr;
  while (void* item = LL::next(&list_, cursor)) {
    if (hashEqual(static_cast<FileMeta*>(item)->hash, record->hash)) return true;
  }
  list_.LL::append(record);
  return false;
}

FileMeta* FileList::findByHash(const uint8_t* hash) {
  ListLock hold(&list_);
  for (FileMeta* file : ListView<FileMeta>(&list_)) {
    if (hashEqual(file->hash, hash)) return file;
  }
  return nullptr;
}

FileMeta* FileList::findKnownFile(uint32_t size, uint32_t date, const char* name) {
  ListLock hold(&list_);
  for (FileMeta* file : ListView<FileMeta>(&list_)) {
    // Size and date are checked first; a null name on either side never matches.
    if (file->date != date || file->getFileSize() != size) continue;
    const char* own = file->getFileName();
    if (own != nullptr && name != nullptr && i4_strcmp(own, name) == 0) return file;
  }
  return nullptr;
}

// A null search takes every file; a max of 0 or less takes all, while max 3 stops after the third.
void FileList::collectMatches(Search* search, MetaList* destination, int max) {
  if (destination == nullptr) return;
  ListLock hold(&list_);
  int taken = 0;
  for (FileMeta* file : ListView<FileMeta>(&list_)) {
    if (search != nullptr && !search->matches(file)) continue;
    destination->add(file);
    if (max > 0 && ++taken >= max) break;
  }
}

void FileList::collectByHash(const uint8_t* hash, MetaList* destination) {
  if (destination == nullptr) return;
  ListLock hold(&list_);
  for (FileMeta* file : ListView<FileMeta>(&list_)) {
    if (hashEqual(file->hash, hash)) destination->add(file);
  }
}
