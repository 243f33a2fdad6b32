#pragma once
// The record interface: every stored or transmitted object writes itself to and reads itself from
// a stream in a network form and a disk form (the same unless a class says otherwise).
#include <cstdint>

class i4_file;
class LL;
class LLsafe;

class Serializable {
 public:
  virtual ~Serializable() = default;
  virtual bool toNetwork(i4_file* stream) = 0;
  virtual bool fromNetwork(i4_file* stream) = 0;
  virtual bool toBytes(i4_file* stream) = 0;
  virtual bool fromDisk(i4_file* stream) = 0;
  // Bytes of the network form.
  virtual int getSize() = 0;

  // A record list: u32 count, then each record's disk (or network) form, all under the list's
  // lock. A failing record is reported and skipped; the result is then false.
  static bool saveList(i4_file* stream, LLsafe* list, bool network);
  // A tag list: u32 count, then each tag; stops at the first failing tag.
  static bool saveList(i4_file* stream, LL* list, bool network);
  // 4 plus the sizes of the items (Serializable objects).
  static int listSize(LL* list);
};
