#pragma once
// A locked list of records. Disk form: byte 0x0E, u32 count, the records' disk forms; network
// form: u32 count, the records' network forms. The holder owns the records: clear() deletes them,
// the destructor does not.
//
// Lock order for operations on two lists: the list operated on first, then the other.
#include <cstdint>

#include "foundation/LL.h"
#include "foundation/Meta.h"
#include "foundation/Serializable.h"

class MetaList : public Serializable {
 public:
  // The leading byte of the disk form.
  static constexpr uint8_t kDiskMarker = 0x0E;

  MetaList() = default;
  ~MetaList() override = default;
  MetaList(const MetaList&) = delete;
  MetaList& operator=(const MetaList&) = delete;

  bool toNetwork(i4_file* stream) override;
  bool toBytes(i4_file* stream) override;
  // Both append the records read to those already there. fromDisk lets stream errors (i4_err)
  // through; fromNetwork turns them into false.
  bool fromNetwork(i4_file* stream) override;
  bool fromDisk(i4_file* stream) override;
  // Bytes of the network form; the caller keeps the list unchanged meanwhile.
  int getSize() override;

  // A new empty record of the list's kind.
  virtual Meta* createItem();
  // Takes each record fromDisk and fromNetwork read (appends it). A list that keeps only some
  // deletes the others.
  virtual void addRead(Meta* record) { list_.append(record); }
  // Reads the file's records into the list; false when it cannot be opened, a record fails or
  // bytes follow the counted records. Only a regular file is read. A file that does not load whole
  // is kept aside (SafeSave's keepAside) and a user message names the copy; the records read before
  // the damage stay.
  virtual bool load(const char* path);
  // Writes the list to a temporary file beside path and renames it into place; false (the old
  // file intact) on any failure.
  virtual bool save(const char* path);
  // Replaces this list's records by copies of the other's; null does nothing.
  virtual void copyFrom(MetaList* other);
  // Removes from this list every record the other list holds (nothing is deleted).
  virtual void removeAll(MetaList* other);

  LLsafe* getList() { return &list_; }
  void lock() { list_.lock(); }
  void unlock() { list_.unlock(); }
  Meta* getAt(uint16_t index) { return static_cast<Meta*>(list_.getAt(index)); }
  void add(Meta* record) { list_.append(record); }
  // Shares the other list's records (not copies); the other list is read without its lock.
  void addAll(MetaList* other);
  // Deletes every record and empties the list.
  void clear();
  // Empties the list without deleting the records.
  void clearList() { list_.clear(); }
  // "\nMeta (<i>)" and the record's tags for every record.
  void print();

 protected:
  LLsafe list_;
};
