#pragma once
// A typed, named value: the unit of every record and protocol. One encoding on disk and on the
// wire: type byte, u16 name length, name, value. A special tag carries a one-byte name, its id in
// the tag-name table; a nameless tag is written with the name "n".
#include <atomic>
#include <cstdint>
#include <cstring>

#include "foundation/BitField.h"
#include "foundation/Serializable.h"
#include "v4oru/string/string.h"

class i4_file;

// Type codes of the eight kinds.
namespace MetaTagType {
constexpr int Hash = 1;
constexpr int String = 2;
constexpr int Int = 3;
constexpr int Float = 4;
constexpr int Bool = 5;
constexpr int BoolArray = 6;
constexpr int Blob = 7;
constexpr int Int64 = 8;
}  // namespace MetaTagType

// Ids of the special tags (indexes of the tag-name table).
namespace TagId {
constexpr int Name = 1;
constexpr int Size = 2;
constexpr int Type = 3;
constexpr int Format = 4;
constexpr int CollectionType = 5;
constexpr int PartPath = 6;
constexpr int PartHash = 7;
constexpr int PartTrans = 8;
constexpr int GapStart = 9;
constexpr int GapEnd = 10;
constexpr int Description = 11;
constexpr int Ping = 12;
constexpr int History = 13;
constexpr int Pref = 14;
constexpr int Port = 15;
constexpr int IP = 16;
constexpr int Version = 17;
constexpr int TempFileName = 18;
constexpr int Priority = 19;
constexpr int State = 20;
constexpr int Availability = 21;
constexpr int QTime = 22;
constexpr int Parts = 23;
constexpr int Priority2 = 24;
}  // namespace TagId

// The smallest encoded tag: type byte, u16 name length (an empty name), a one-byte value.
constexpr int kMinTagBytes = 4;

// Limits on what a read may keep.
constexpr int kMaxTagNameLength = 100;
constexpr int kMaxTagStringLength = 128;
// A blob longer than this fails the tag on reading, whatever the stream holds.
constexpr uint32_t kMaxBlobLength = 16 * 1024 * 1024;

// One entry of the tag-name table. The display name may be replaced (refreshTagNames) while other
// threads read it: replaced texts are kept alive until exit.
struct MetaTagDef {
  uint32_t type;
  uint8_t flag;
  uint8_t flag2;
  std::atomic<const char*> name;
  char oneByteName[2];
};

constexpr int kTagDefCount = 25;
// The table entry of an id (0 to 24); null outside.
const MetaTagDef* getTagDef(int id);
// The one-byte name of a table id (null for an id outside 1 to 24).
const char* tagOneByteName(int id);
// Fills the table's display names with the built-in texts.
void initTagNames();
// Replaces the display name of one table id (1 to 24).
void setTagDisplayName(int id, const char* name);

// The value of a blob tag; the tag owns the bytes.
struct MetaBlob {
  int32_t length = 0;
  uint8_t* bytes = nullptr;
};

class MetaTag : public Serializable {
 public:
  explicit MetaTag(const char* name);
  ~MetaTag() override = default;
  MetaTag(const MetaTag&) = delete;
  MetaTag& operator=(const MetaTag&) = delete;

  // One form for disk and network.
  bool toNetwork(i4_file* stream) override { return toBytes(stream); }
  bool fromNetwork(i4_file* stream) override { return fromDisk(stream); }
  bool toBytes(i4_file* stream) override;
  // Reads the name and the value; the type byte has been read already.
  bool fromDisk(i4_file* stream) override;
  int getSize() override;

  virtual MetaTag* clone() const = 0;
  // The int, float, byte, 16 bytes or 8 bytes; a string tag's text (possibly null); a bool-array
  // tag's BitField; a blob tag's MetaBlob.
  virtual void* getValue() = 0;
  // A copy of what the pointer designates (the shapes of getValue).
  virtual void setValue(const void* value) = 0;
  // The value's text form cut to len - 1 characters; returns the buffer.
  virtual const char* toString(char* buffer, int len) = 0;

  uint8_t getType() const { return type_; }
  int getSpecialId() const { return specialId_; }
  void setSpecialId(int id) { specialId_ = id; }
  // The table's display name for a special tag, else the own name (null for a nameless tag).
  const char* getName() const;
  // The name the tag carries (a special tag's one-byte name); null for a nameless tag.
  const char* getOwnName() const { return name_.c_str(); }
  uint8_t tableFlag() const;
  uint8_t tableFlag2() const;

  // The kind of that type code; any other code prints an error and gives null.
  static MetaTag* makeTag(int type, const char* name, const void* value);
  // A special tag from the table; null for an entry without a type (id 0) or outside the table.
  static MetaTag* makeTagById(int id, const void* value);
  // Reads one tag; null on any failure (see the messages in the source).
  static MetaTag* fromStream(i4_file* stream);

 protected:
  MetaTag(const char* name, uint8_t type);
  // Copies the name and special id into a clone.
  void copyBaseTo(MetaTag* other) const;
  virtual int valueSize() const = 0;
  // False when the value could not be written in full.
  virtual bool writeValue(i4_file* stream) = 0;
  // False when the value does not fit the stream; stream errors raise i4_err.
  virtual bool readValue(i4_file* stream) = 0;
  // Reads the name part; false (and a message from fromStream) when it cannot be read.
  bool readName(i4_file* stream);

  int specialId_ = 0;
  i4_string name_;
  uint8_t type_ = 0;
};

class MetaTag128 : public MetaTag {
 public:
  MetaTag128(const char* name, const void* value);
  MetaTag* clone() const override;
  void* getValue() override { return value_; }
  void setValue(const void* value) override;
  const char* toString(char* buffer, int len) override;

 protected:
  int valueSize() const override { return 16; }
  bool writeValue(i4_file* stream) override;
  bool readValue(i4_file* stream) override;

 private:
  uint8_t value_[16] = {};
};

class MetaTagString : public MetaTag {
 public:
  MetaTagString(const char* name, const void* value);
  MetaTag* clone() const override;
  void* getValue() override { return const_cast<char*>(value_.c_str()); }
  void setValue(const void* value) override;
  const char* toString(char* buffer, int len) override;

 protected:
  int valueSize() const override;
  bool writeValue(i4_file* stream) override;
  bool readValue(i4_file* stream) override;

 private:
  i4_string value_{static_cast<const char*>(nullptr)};
};

class MetaTagBoolArray : public MetaTag {
 public:
  MetaTagBoolArray(const char* name, const void* value);
  MetaTag* clone() const override;
  void* getValue() override { return &value_; }
  void setValue(const void* value) override;
  const char* toString(char* buffer, int len) override;

 protected:
  int valueSize() const override { return value_.saveSize(); }
  bool writeValue(i4_file* stream) override;
  bool readValue(i4_file* stream) override;

 private:
  BitField value_;
};

class MetaTagBlob : public MetaTag {
 public:
  MetaTagBlob(const char* name, const void* value);
  ~MetaTagBlob() override;
  MetaTag* clone() const override;
  void* getValue() override { return &value_; }
  void setValue(const void* value) override;
  const char* toString(char* buffer, int len) override;

 protected:
  int valueSize() const override { return 4 + value_.length; }
  bool writeValue(i4_file* stream) override;
  bool readValue(i4_file* stream) override;

 private:
  MetaBlob value_;
};

// A tag holding one number of type T: the numeric kinds share this shape and differ only in their
// text and wire forms, defined per kind in the source.
template <typename T, int Type>
class MetaTagScalar final : public MetaTag {
 public:
  MetaTagScalar(const char* name, const void* value) : MetaTag(name, Type) { assign(value); }
  MetaTag* clone() const override {
    auto* tag = new MetaTagScalar(nullptr, &value_);
    copyBaseTo(tag);
    return tag;
  }
  void* getValue() override { return &value_; }
  void setValue(const void* value) override { assign(value); }
  const char* toString(char* buffer, int len) override;

 protected:
  int valueSize() const override { return static_cast<int>(sizeof(T)); }
  bool writeValue(i4_file* stream) override;
  bool readValue(i4_file* stream) override;

 private:
  // A copy of the T that value points at; 0 for null.
  void assign(const void* value) {
    value_ = 0;
    if (value != nullptr) std::memcpy(&value_, value, sizeof value_);
  }

  T value_ = 0;
};

using MetaTagInt = MetaTagScalar<int32_t, MetaTagType::Int>;
using MetaTagFloat = MetaTagScalar<float, MetaTagType::Float>;
// One byte, always 0 or 1.
using MetaTagBool = MetaTagScalar<uint8_t, MetaTagType::Bool>;
using MetaTag64 = MetaTagScalar<int64_t, MetaTagType::Int64>;

template <>
inline void MetaTagBool::assign(const void* value) {
  value_ = value != nullptr && *static_cast<const uint8_t*>(value) != 0 ? 1 : 0;
}

// The per-kind forms, defined in the source.
template <>
const char* MetaTagInt::toString(char* buffer, int len);
template <>
bool MetaTagInt::writeValue(i4_file* stream);
template <>
bool MetaTagInt::readValue(i4_file* stream);
template <>
const char* MetaTagFloat::toString(char* buffer, int len);
template <>
bool MetaTagFloat::writeValue(i4_file* stream);
template <>
bool MetaTagFloat::readValue(i4_file* stream);
template <>
const char* MetaTagBool::toString(char* buffer, int len);
template <>
bool MetaTagBool::writeValue(i4_file* stream);
template <>
bool MetaTagBool::readValue(i4_file* stream);
template <>
const char* MetaTag64::toString(char* buffer, int len);
template <>
bool MetaTag64::writeValue(i4_file* stream);
template <>
bool MetaTag64::readValue(i4_file* stream);
