#pragma once
// The sources of a download by the keys that make two user records the same user
// (UserMeta::keys): the address and the user hash. Lookups take a logarithmic number of steps,
// whatever addresses the users came with, so a flood of names costs no walk of the list per name.
#include <map>

#include "core/UserMeta.h"

class FileSource;

class SourceIndex {
 public:
  // Indexes the source under the keys its user has now.
  void add(FileSource* source);
  void remove(FileSource* source);
  // The source's user record changed (it took a peer's record): indexed under its keys anew.
  void update(FileSource* source);
  // A source that is the same user, or null.
  FileSource* find(const UserMeta& user) const;

 private:
  void unindex(FileSource* source, const UserKeys& keys);

  std::multimap<UserKeys::Address, FileSource*> byAddress_;
  std::multimap<UserKeys::Hash, FileSource*> byHash_;
  // Each source's keys as indexed, to find its entries again once its record has changed.
  std::map<FileSource*, UserKeys> keys_;
};
