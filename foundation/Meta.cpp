/*
 * Implements the tag record. tags_ holds MetaTag pointers that the record owns, and it deletes
 * them on clear, remove, replace and destruction. Writing goes through Serializable's list
 * helpers. Reading goes through readTags, which caps the tag count by the bytes left in the
 * stream, charges each tag to an open DecodeBudget, and hands each tag to the virtual addReadTag.
 * Lookups find the first tag whose own name matches exactly, and the id forms map an id to its
 * one-byte name. Setters write through a matching tag of the same kind, replace a matching tag of
 * another kind in its own cell, or append a new tag.
 */
#include "foundation/Meta.h"

#include <cstring>
#include <memory>

#include "foundation/DecodeBudget.h"
#include "foundation/UIGateway.h"
#include "v4oru/error/error.h"
#include "v4oru/file/file.h"

Meta::~Meta() {
  // The LL frees only its cells, so the tags themselves are deleted here.
  clearTags();
}

Meta& Meta::operator=(const Meta& other) {
  // copyFrom is virtual, so assignment also copies the fields of the subclass that *this belongs
  // to.
  if (this != &other) copyFrom(&other);
  return *this;
}

bool Meta::toNetwork(i4_file* stream) {
  // The last argument of saveList picks the network form (true) or the byte form (false).
  return Serializable::saveList(stream, &tags_, true);
}

bool Meta::toBytes(i4_file* stream) {
  return Serializable::saveList(stream, &tags_, false);
}

namespace {
// A tag from the stream, charged to the open decode budget; null when it cannot be read or the
// budget is spent.
MetaTag* readBudgetedTag(i4_file* stream) {
  // With no budget open, tags are read without any charge.
  if (!DecodeBudget::active()) return MetaTag::fromStream(stream);
  // A tag's charge covers the bytes it used, measured from the stream position before and after
  // the read.
  int64_t start = stream->tell();
  std::unique_ptr<MetaTag> tag(MetaTag::fromStream(stream));
  // A tag that would overspend the budget is deleted by the unique_ptr instead of being returned.
  if (!tag || !DecodeBudget::charge(DecodeBudget::kTagCost + stream->tell() - start))
    return nullptr;
  return tag.release();
}
}  // namespace

bool Meta::readTags(i4_file* stream, bool network) {
  try {
    uint32_t count = stream->read_32();
    // Every tag takes at least kMinTagBytes: a count beyond what the rest of the stream can hold
    // gets one read past the bytes that are there, which fails with the tag's own message. The
    // tags read before stay.
    uint64_t fits = static_cast<uint64_t>(remainingBytes(stream)) / kMinTagBytes;
    // Example: if fits is 3 and count is 1000, tries is 4. Three reads can succeed, the fourth has
    // to run past the data, and no later index gets a read at all.
    uint64_t tries = count <= fits ? count : fits + 1;
    for (uint64_t i = 0; i < count; ++i) {
      MetaTag* tag = i < tries ? readBudgetedTag(stream) : nullptr;
      if (tag == nullptr) {
        if (network)
          getUIGateway()->debug("ERROR: Meta::fromNetwork()\n");
        else
          getUIGateway()->print("ERROR: Meta::fromDisk()\n");
        return false;
      }
      // Tags added before a later failure stay in the record.
      addReadTag(tag);
    }
    return true;
  } catch (const i4_err&) {
    return false;
  }
}

bool Meta::fromNetwork(i4_file* stream) {
  // The budget lasts for this read only. fromNetwork does not clear first, so the tags read are
  // appended.
  DecodeBudget budget(stream);
  return readTags(stream, true);
}

bool Meta::fromDisk(i4_file* stream) {
  clearTags();
  return readTags(stream, false);
}

int Meta::getSize() {
  return Serializable::listSize(&tags_);
}

void Meta::copyFrom(const Meta* other) {
  // Copying itself would delete the tags it is about to clone.
  if (other == nullptr || other == this) return;
  clearTags();
  LLNode* cursor = nullptr;
  // Clones, so the two records never share a tag.
  while (void* item = LL::next(&other->tags_, cursor))
    tags_.append(static_cast<MetaTag*>(item)->clone());
}

MetaTag* Meta::findTag(const char* name) const {
  if (name == nullptr) return nullptr;
  LLNode* cursor = nullptr;
  while (void* item = LL::next(&tags_, cursor)) {
    auto* tag = static_cast<MetaTag*>(item);
    const char* own = tag->getOwnName();
    // strcmp makes the match exact and case-sensitive; tags with no own name are skipped.
    if (own != nullptr && std::strcmp(own, name) == 0) return tag;
  }
  return nullptr;
}

void Meta::addTag(MetaTag* tag) {
  if (tag != nullptr) tags_.append(tag);
}

bool Meta::addTagIfMissing(const char* name, int type) {
  if (findTag(name) != nullptr) return false;
  // The new tag gets a null value from makeTag.
  addTag(MetaTag::makeTag(type, name, nullptr));
  return true;
}

void Meta::removeTag(const char* name) {
  MetaTag* tag = findTag(name);
  if (tag == nullptr) return;
  tags_.remove(tag);
  // remove() unlinks only the cell; the record owns the tag, so it deletes it here.
  delete tag;
}

void Meta::removeTagById(int id) {
  removeTag(tagOneByteName(id));
}

void Meta::clearTags() {
  LLNode* cursor = nullptr;
  while (void* item = LL::next(&tags_, cursor)) delete static_cast<MetaTag*>(item);
  tags_.clear();
}

bool Meta::setTagValue(const char* name, const void* value) {
  MetaTag* tag = findTag(name);
  if (tag == nullptr) return false;
  tag->setValue(value);
  return true;
}

bool Meta::setTypedValue(const char* name, const void* value, int type) {
  LLNode* cursor = nullptr;
  while (void* item = LL::next(&tags_, cursor)) {
    auto* tag = static_cast<MetaTag*>(item);
    const char* own = tag->getOwnName();
    // Only the first tag with the name is looked at; later tags with the same name are left
    // untouched.
    if (own == nullptr || name == nullptr || std::strcmp(own, name) != 0) continue;
    if (tag->getType() == type) {
      tag->setValue(value);
      return true;
    }
    // A record read from a file or a peer may hold the name with another kind; its value has
    // another shape, so the tag is replaced in place rather than written through.
    if (type < MetaTagType::Hash || type > MetaTagType::Int64) return true;
    MetaTag* fresh = MetaTag::makeTag(type, own, value);
    // The replacement keeps the old special id, and its list position stays the same.
    fresh->setSpecialId(tag->getSpecialId());
    // cursor is the cell LL::next just returned, so the tag is swapped without relinking any cell.
    cursor->item = fresh;
    delete tag;
    return true;
  }
  return false;
}

void Meta::setTag(const char* name, const void* value, int type) {
  if (setTypedValue(name, value, type)) return;
  // Tags of unknown kinds are never appended.
  if (type < MetaTagType::Hash || type > MetaTagType::Int64) return;
  addTag(MetaTag::makeTag(type, name, value));
}

void Meta::setTagById(int id, const void* value) {
  if (id < 1 || id >= kTagDefCount) return;
  // The kind comes from the tag table, so a tag of the same name but another kind is replaced by
  // one of the table's kind.
  if (setTypedValue(tagOneByteName(id), value, static_cast<int>(getTagDef(id)->type))) return;
  addTag(MetaTag::makeTagById(id, value));
}

void* Meta::getTagValue(const char* name) const {
  MetaTag* tag = findTag(name);
  return tag != nullptr ? tag->getValue() : nullptr;
}

void* Meta::getTagValueById(int id) const {
  return getTagValue(tagOneByteName(id));
}

namespace {
// The 32 bits that int, float and 64-bit tags hold; false for other kinds.
bool numericBits(MetaTag* tag, uint32_t* bits) {
  if (tag == nullptr) return false;
  switch (tag->getType()) {
    case MetaTagType::Int:
    case MetaTagType::Float:
      // Int and Float tags both copy their raw four bytes, so reading one kind as the other
      // reinterprets the bits rather than converting the value.
      std::memcpy(bits, tag->getValue(), 4);
      return true;
    case MetaTagType::Int64: {
      int64_t v;
      std::memcpy(&v, tag->getValue(), 8);
      *bits = static_cast<uint32_t>(v);
      return true;
    }
    default:
      return false;
  }
}
}  // namespace

int Meta::getTagInt(const char* name) const {
  // Stays 0 when the tag is missing or is not one of the numeric kinds.
  int value = 0;
  getTagInt(name, value);
  return value;
}

bool Meta::getTagInt(const char* name, int& out) const {
  uint32_t bits;
  if (!numericBits(findTag(name), &bits)) return false;
  out = static_cast<int>(bits);
  return true;
}

int Meta::getTagIntById(int id) const {
  return getTagInt(tagOneByteName(id));
}

float Meta::getTagFloat(const char* name) const {
  uint32_t bits;
  if (!numericBits(findTag(name), &bits)) return 0;
  float value;
  std::memcpy(&value, &bits, 4);
  return value;
}

void Meta::getTagString(const char* name, char* buffer, int len) const {
  // A null buffer or a length of zero or less leaves nothing written.
  if (buffer == nullptr || len <= 0) return;
  MetaTag* tag = findTag(name);
  if (tag == nullptr)
    buffer[0] = '\0';
  else
    tag->toString(buffer, len);
}

void Meta::getTagStringById(int id, char* buffer, int len) const {
  getTagString(tagOneByteName(id), buffer, len);
}

const char* Meta::getName() const {
  MetaTag* tag = findTag(tagOneByteName(TagId::Name));
  if (tag == nullptr || tag->getType() != MetaTagType::String) return nullptr;
  return static_cast<const char*>(tag->getValue());
}

void Meta::print() const {
  LLNode* cursor = nullptr;
  while (void* item = LL::next(&tags_, cursor)) {
    auto* tag = static_cast<MetaTag*>(item);
    char text[256];
    tag->toString(text, 255);
    const char* name = tag->getName();
    // Tags with no display name print with an empty name.
    getUIGateway()->message("%s: %s", name != nullptr ? name : "", text);
  }
}
