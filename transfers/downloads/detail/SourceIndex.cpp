/*
 * Keeps two multimaps, from address and from user hash to sources, plus the keys each source was
 * indexed under, so remove and update can erase the old entries even after the user record
 * changed. Without that saved copy, stale entries would survive.
 */
#include "transfers/downloads/detail/SourceIndex.h"

#include "transfers/downloads/FileSource.h"

namespace {

// Erases only the entry pointing at this source, so other sources under the same key stay; if none
// matches, nothing changes.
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

void SourceIndex::add(FileSource* source) {
  UserKeys keys = source->user().keys();
  if (keys.address) byAddress_.emplace(*keys.address, source);
  if (keys.hash) byHash_.emplace(*keys.hash, source);
  keys_[source] = keys;
}

void SourceIndex::unindex(FileSource* source, const UserKeys& keys) {
  if (keys.address) eraseEntry(byAddress_, *keys.address, source);
  if (keys.hash) eraseEntry(byHash_, *keys.hash, source);
}

void SourceIndex::remove(FileSource* source) {
  auto it = keys_.find(source);
  if (it == keys_.end()) return;
  unindex(source, it->second);
  keys_.erase(it);
}

// A source never added stays unindexed.
void SourceIndex::update(FileSource* source) {
  auto it = keys_.find(source);
  if (it == keys_.end()) return;
  unindex(source, it->second);
  keys_.erase(it);
  add(source);
}

// The address is tried before the hash.
FileSource* SourceIndex::find(const UserMeta& user) const {
  UserKeys keys = user.keys();
  if (keys.address) {
    if (auto it = byAddress_.find(*keys.address); it != byAddress_.end()) return it->second;
  }
  if (keys.hash) {
    if (auto it = byHash_.find(*keys.hash); it != byHash_.end()) return it->second;
  }
  return nullptr;
}
