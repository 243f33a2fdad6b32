#pragma once
// A record made of tags; file, user and server records put fields of their own in front of the
// tag list. Tag names compare as exact, case-sensitive texts with a tag's own name (a special
// tag's own name is its one-byte name).
#include <cstdint>

#include "foundation/LL.h"
#include "foundation/MetaTag.h"
#include "foundation/Serializable.h"

class Meta : public Serializable {
 public:
  Meta() = default;
  ~Meta() override;
  Meta(const Meta&) = delete;
  Meta& operator=(const Meta& other);

  // The tag list: u32 count, then the tags.
  bool toNetwork(i4_file* stream) override;
  bool toBytes(i4_file* stream) override;
  // Appends the tags read to those already there.
  bool fromNetwork(i4_file* stream) override;
  // Replaces the tags by those read.
  bool fromDisk(i4_file* stream) override;
  int getSize() override;

  // Replaces the tags by clones of the other record's; null does nothing. Subclasses copy their
  // own fields too.
  virtual void copyFrom(const Meta* other);

  LL* getTagList() { return &tags_; }
  const LL* getTagList() const { return &tags_; }
  // The first tag whose own name equals the text; nameless tags never match.
  MetaTag* findTag(const char* name) const;
  MetaTag* findTagById(int id) const { return findTag(tagOneByteName(id)); }
  // The record owns the tag from then on; null adds nothing.
  void addTag(MetaTag* tag);
  bool addTagIfMissing(const char* name, int type);
  void removeTag(const char* name);
  void removeTagById(int id);
  void clearTags();

  // The value must have the shape of the tag's kind (see MetaTag::getValue): setTag and
  // setTagById, which know the kind, are the safe way to set a tag of a record from outside.
  bool setTagValue(const char* name, const void* value);
  // A tag of that name and another kind is replaced in place by one of the given kind.
  void setTag(const char* name, const void* value, int type);
  void setTagById(int id, const void* value);

  void* getTagValue(const char* name) const;
  void* getTagValueById(int id) const;
  // The value of an int tag, the raw four bytes of a float tag, the low 32 bits of a 64-bit tag;
  // 0 for a missing tag and for every other kind.
  int getTagInt(const char* name) const;
  // Sets out for a tag of those three kinds and returns true; otherwise false, out untouched.
  bool getTagInt(const char* name, int& out) const;
  int getTagIntById(int id) const;
  // The value of a float tag, the raw four bytes of an int tag, the low 32 bits of a 64-bit tag
  // taken as a float; 0 otherwise.
  float getTagFloat(const char* name) const;
  // The tag's text form, or the empty text when it is missing.
  void getTagString(const char* name, char* buffer, int len) const;
  void getTagStringById(int id, char* buffer, int len) const;
  // The text of the "Name" tag (table id 1) when it is a string tag; null otherwise.
  const char* getName() const;

  // One user message "<display name>: <text>" per tag.
  void print() const;

 protected:
  // Reads count and tags after the record's own fields; `network` picks the message channel.
  bool readTags(i4_file* stream, bool network);
  // Takes each tag a read made (appends it). A record that keeps only some deletes the others.
  virtual void addReadTag(MetaTag* tag) { tags_.append(tag); }

  LL tags_;

 private:
  // Sets the first tag of the name to the value of the given kind; false when there is none.
  bool setTypedValue(const char* name, const void* value, int type);
};
