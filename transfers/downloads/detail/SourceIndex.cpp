#include "transfers/downloads/detail/SourceIndex.h"

#include <algorithm>

#include "core/UserMeta.h"
#include "foundation/Hash.h"
#include "transfers/downloads/FileSource.h"

namespace {

template <typename Map, typename Key>
void eraseEntry(Map& map, const Key& key, FileSource* source) {
  auto [first, last] = map.equal_range(key);
  for (auto it = first; it != last; ++it) {
    if (it->second == source) {
      map.erase(it);
      return;
    }
  }
}

}  // namespace

SourceIndex::Names SourceIndex::namesOf(const UserMeta& user) {
  Names names;
  if (isHighId(user.clientId)) {
    // Without a port a high ID names no listener, only its hash tells users apart.
    names.hasAddress = user.port != 0;
    names.address = {user.clientId, user.port, 0, 0};
  } else {
    names.hasAddress = true;
    names.address = {user.clientId, user.port, user.serverIp, user.serverPort};
  }
  names.hasHash = !hashIsZero(user.hash);
  std::copy(user.hash, user.hash + 16, names.hash.begin());
  return names;
}

void SourceIndex::add(FileSource* source) {
  Names names = namesOf(source->user());
  if (names.hasAddress) byAddress_.emplace(names.address, source);
  if (names.hasHash) byHash_.emplace(names.hash, source);
  names_[source] = names;
}

void SourceIndex::unindex(FileSource* source, const Names& names) {
  if (names.hasAddress) eraseEntry(byAddress_, names.address, source);
  if (names.hasHash) eraseEntry(byHash_, names.hash, source);
}

void SourceIndex::remove(FileSource* source) {
  auto it = names_.find(source);
  if (it == names_.end()) return;
  unindex(source, it->second);
  names_.erase(it);
}

void SourceIndex::update(FileSource* source) {
  auto it = names_.find(source);
  if (it == names_.end()) return;
  unindex(source, it->second);
  names_.erase(it);
  add(source);
}

FileSource* SourceIndex::find(const UserMeta& user) const {
  Names names = namesOf(user);
  if (names.hasAddress) {
    if (auto it = byAddress_.find(names.address); it != byAddress_.end()) return it->second;
  }
  if (names.hasHash) {
    if (auto it = byHash_.find(names.hash); it != byHash_.end()) return it->second;
  }
  return nullptr;
}
