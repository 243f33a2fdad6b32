#pragma once
// The sources of a download by the names that make two user records the same user
// (UserMeta::isSameUser): the address (client ID and port for a high ID; with the server's address
// for a low ID) and the user hash. Lookups take a logarithmic number of steps, whatever addresses
// the users came with, so a flood of names costs no walk of the list per name.
#include <array>
#include <cstdint>
#include <map>
#include <tuple>

class FileSource;
class UserMeta;

class SourceIndex {
 public:
  // Indexes the source under the names its user has now.
  void add(FileSource* source);
  void remove(FileSource* source);
  // The source's user record changed (it took a peer's record): indexed under its names anew.
  void update(FileSource* source);
  // A source that is the same user, or null.
  FileSource* find(const UserMeta& user) const;

 private:
  using Address = std::tuple<uint32_t, uint16_t, uint32_t, uint16_t>;
  using UserHash = std::array<uint8_t, 16>;
  struct Names {
    bool hasAddress = false;
    Address address;
    bool hasHash = false;
    UserHash hash = {};
  };
  static Names namesOf(const UserMeta& user);
  void unindex(FileSource* source, const Names& names);

  std::multimap<Address, FileSource*> byAddress_;
  std::multimap<UserHash, FileSource*> byHash_;
  // Each source's names as indexed, to find its entries again once its record has changed.
  std::map<FileSource*, Names> names_;
};
