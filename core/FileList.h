#pragma once
// The locked list of file records. Every look-up holds the list's lock for its whole walk.
#include <cstdint>

#include "core/FileMeta.h"
#include "foundation/MetaList.h"

class Search;

class FileList : public MetaList {
 public:
  FileList() = default;

  Meta* createItem() override { return new FileMeta(); }
  // When a record with the same hash is listed: true, and the record stays the caller's.
  // Otherwise the list takes it and the result is false. One hold of the lock for both steps.
  virtual bool addUnique(FileMeta* record);

  // The first record with that hash, or null.
  FileMeta* findByHash(const uint8_t* hash);
  // The first record with that date, that size tag (missing counts as 0) and a name tag equal to
  // name byte for byte.
  FileMeta* findKnownFile(uint32_t size, uint32_t date, const char* name);
  // Appends to destination every record the search matches (a search without a root, or a null
  // search, matches all), in list order, at most max of them (0: no limit). The records are
  // shared, not copied. Locks this list, then the destination for each append.
  void collectMatches(Search* search, MetaList* destination, int max);
  // Appends every record with that hash to destination, shared the same way.
  void collectByHash(const uint8_t* hash, MetaList* destination);
};
