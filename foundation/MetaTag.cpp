/*
 * Implements the tag kinds and the table of special tags. Each entry of gTagDefs gives a special
 * id its type, two flags, a display name and a one-byte name. getName reads the display name
 * through an atomic pointer, while setTagDisplayName swaps in pooled text under a mutex.
 * fromStream reads the type byte, builds an empty tag of that kind with makeTag, then calls
 * readName and the kind's readValue. toBytes writes the type byte, the name and then writeValue.
 * Special tags round-trip because readName turns a one-byte name back into the id that makeTagById
 * wrote.
 */
#include "foundation/MetaTag.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/DecodeBudget.h"
#include "foundation/Hash.h"
#include "foundation/UIGateway.h"
#include "v4oru/error/error.h"
#include "v4oru/file/file.h"

namespace {

// Each entry's one-byte name is the character whose code is its own index, so readName can recover
// the id from the byte. Ids 19 and 24 share the display name "Priority", so only their one-byte
// names tell them apart.
MetaTagDef gTagDefs[kTagDefCount] = {
    {0, 0, 0, "", {0, 0}},
    {MetaTagType::String, 1, 0, "Name", {1, 0}},
    {MetaTagType::Int, 0, 0, "Size", {2, 0}},
    {MetaTagType::String, 0, 0, "Type", {3, 0}},
    {MetaTagType::String, 0, 0, "Format", {4, 0}},
    {MetaTagType::String, 1, 0, "Collection Type", {5, 0}},
    {MetaTagType::String, 0, 0, "Part path", {6, 0}},
    {MetaTagType::Hash, 0, 0, "Part Hash", {7, 0}},
    {MetaTagType::Int, 0, 0, "part trans", {8, 0}},
    {MetaTagType::Int, 0, 0, "gap start", {9, 0}},
    {MetaTagType::Int, 0, 0, "gap end", {10, 0}},
    {MetaTagType::String, 1, 0, "Description", {11, 0}},
    {MetaTagType::Int, 0, 0, "ping", {12, 0}},
    {MetaTagType::Int, 0, 0, "history", {13, 0}},
    {MetaTagType::Int, 0, 0, "pref", {14, 0}},
    {MetaTagType::Int, 0, 0, "Port", {15, 0}},
    {MetaTagType::Int, 0, 0, "IP", {16, 0}},
    {MetaTagType::Int, 0, 0, "Version", {17, 0}},
    {MetaTagType::String, 0, 0, "tempFileName", {18, 0}},
    {MetaTagType::Int, 0, 0, "Priority", {19, 0}},
    {MetaTagType::Int, 0, 0, "state", {20, 0}},
    {MetaTagType::Int, 0, 0, "Availability", {21, 0}},
    {MetaTagType::Int, 0, 0, "QTime", {22, 0}},
    {MetaTagType::Int, 0, 0, "parts", {23, 0}},
    {MetaTagType::Int, 0, 0, "Priority", {24, 0}},
};

// Kept in the same order as gTagDefs, because initTagNames copies entry by entry and any display
// names set earlier are discarded.
const char* const kBuiltInTagNames[kTagDefCount] = {"",
                                                    "Name",
                                                    "Size",
                                                    "Type",
                                                    "Format",
                                                    "Collection Type",
                                                    "Part path",
                                                    "Part Hash",
                                                    "part trans",
                                                    "gap start",
                                                    "gap end",
                                                    "Description",
                                                    "ping",
                                                    "history",
                                                    "pref",
                                                    "Port",
                                                    "IP",
                                                    "Version",
                                                    "tempFileName",
                                                    "Priority",
                                                    "state",
                                                    "Availability",
                                                    "QTime",
                                                    "parts",
                                                    "Priority"};

// Display names set at run time; never freed, since readers may still hold an older one. A name
// already pooled is used again, so switching between the same tables does not grow the pool.
i4_mutex& namePoolMutex() {
  // The mutex is heap-allocated and never destroyed, so it stays usable while the process ends.
  static auto* mutex = new i4_mutex();
  return *mutex;
}
std::deque<std::string>& namePool() {
  // Texts are only appended, and growing a std::deque at its end keeps references to its elements
  // valid, so each c_str() stored in the table stays valid.
  static auto* pool = new std::deque<std::string>();
  return *pool;
}

// Reads exactly n bytes; false when the stream delivers fewer.
bool readExact(i4_file* stream, void* buffer, int n) {
  auto* out = static_cast<uint8_t*>(buffer);
  int got = 0;
  while (got < n) {
    // A read may return fewer bytes than asked for, so the loop goes on until n bytes have
    // arrived; 0 or a negative result counts as failure.
    int r = stream->read(out + got, n - got);
    if (r <= 0) return false;
    got += r;
  }
  return true;
}

bool writeExact(i4_file* stream, const void* buffer, int n) {
  // Skipping the call for n == 0 lets an empty blob, whose bytes pointer is null, be written
  // without touching the stream.
  return n == 0 || stream->write(buffer, n) == n;
}

// The stream form of a string (u16 count, bytes) keeping at most max bytes; the rest is read and
// dropped. False when the count is the refused 0xFFFF or runs past the stream, before anything
// is allocated; a short count raises i4_err.
bool readCountedString(i4_file* stream, int max, i4_string* out) {
  uint16_t n = stream->read_16();
  // Checking against the remaining bytes before reading means a forged count fails at once instead
  // of reading on into the following data.
  if (n == 0xFFFF || n > remainingBytes(stream)) return false;
  // For example, n = 300 with max = 128 keeps 128 bytes and reads the other 172 into scratch.
  // Callers pass only 100 or 128, so keep always fits in kept.
  int keep = n < max ? n : max;
  char kept[kMaxTagStringLength > kMaxTagNameLength ? kMaxTagStringLength : kMaxTagNameLength];
  if (!readExact(stream, kept, keep)) return false;
  int skip = n - keep;
  char scratch[1024];
  while (skip > 0) {
    int piece = skip < static_cast<int>(sizeof scratch) ? skip : static_cast<int>(sizeof scratch);
    if (!readExact(stream, scratch, piece)) return false;
    skip -= piece;
  }
  *out = i4_string(kept, keep);
  return true;
}

const char* cutCopy(char* buffer, int len, const char* text) {
  // The buffer is returned unchanged when it is null or has no room; otherwise snprintf cuts the
  // text to len - 1 characters and terminates it.
  if (buffer == nullptr || len <= 0) return buffer;
  std::snprintf(buffer, static_cast<size_t>(len), "%s", text != nullptr ? text : "");
  return buffer;
}

// A string value is cut to this many characters.
i4_string cutString(const char* text) {
  // A null text stays null rather than becoming empty. A 200-character text keeps its first 128
  // characters.
  if (text == nullptr) return i4_string(static_cast<const char*>(nullptr));
  size_t n = std::strlen(text);
  if (n > static_cast<size_t>(kMaxTagStringLength)) n = kMaxTagStringLength;
  return i4_string(text, static_cast<int>(n));
}

}  // namespace

const MetaTagDef* getTagDef(int id) {
  // Unlike tagOneByteName, this accepts id 0, the entry with no type.
  if (id < 0 || id >= kTagDefCount) return nullptr;
  return &gTagDefs[id];
}

const char* tagOneByteName(int id) {
  if (id < 1 || id >= kTagDefCount) return nullptr;
  return gTagDefs[id].oneByteName;
}

void initTagNames() {
  // Stores pointers to literals only. Pooled texts replaced here stay in the pool.
  for (int id = 0; id < kTagDefCount; ++id) gTagDefs[id].name.store(kBuiltInTagNames[id]);
}

void setTagDisplayName(int id, const char* name) {
  if (id < 1 || id >= kTagDefCount) return;
  // A null name becomes an empty display name.
  std::string_view text = name != nullptr ? name : "";
  ScopedLock lock(&namePoolMutex());
  std::deque<std::string>& pool = namePool();
  // The search is linear, so switching back to a name used before reuses its pooled copy instead
  // of adding another.
  auto pooled = std::find(pool.begin(), pool.end(), text);
  if (pooled == pool.end()) pooled = pool.emplace(pool.end(), text);
  // The pool entry is complete before its pointer is published, so readers that load the pointer
  // without the mutex see the whole text.
  gTagDefs[id].name.store(pooled->c_str());
}

// ---- MetaTag ----

MetaTag::MetaTag(const char* name) : name_(name) {}

MetaTag::MetaTag(const char* name, uint8_t type) : name_(name), type_(type) {}

void MetaTag::copyBaseTo(MetaTag* other) const {
  // Only the name and special id are copied; each clone passes the value to its own constructor,
  // and that constructor sets the type.
  other->name_ = name_;
  other->specialId_ = specialId_;
}

const char* MetaTag::getName() const {
  // A special id outside 1 to 24 falls back to the tag's own name. A name byte of 0x90 becomes
  // -112 in readName and lands here.
  if (specialId_ >= 1 && specialId_ < kTagDefCount) return gTagDefs[specialId_].name.load();
  return name_.c_str();
}

uint8_t MetaTag::tableFlag() const {
  if (specialId_ >= 1 && specialId_ < kTagDefCount) return gTagDefs[specialId_].flag;
  // A tag that is not special reports 1 for both flags.
  return 1;
}

uint8_t MetaTag::tableFlag2() const {
  if (specialId_ >= 1 && specialId_ < kTagDefCount) return gTagDefs[specialId_].flag2;
  return 1;
}

// The 3 is the type byte plus the u16 name length; a nameless tag counts the 1 byte of "n". A Size
// tag comes to 3 + 1 + 4 = 8 bytes.
int MetaTag::getSize() {
  int nameLength = name_.c_str() != nullptr ? static_cast<int>(i4_strlen(name_.c_str())) : 1;
  return 3 + nameLength + valueSize();
}

bool MetaTag::toBytes(i4_file* stream) {
  try {
    // Only the type byte and name writes are covered by the catch; each kind's writeValue handles
    // its own failures.
    if (stream->write_8(type_) != 1) return false;
    i4_string::write(name_.c_str() != nullptr ? name_.c_str() : "n", stream);
  } catch (const i4_err&) {
    getUIGateway()->debug("**I4 error in MetaTag::toBytes()\n");
    return false;
  }
  return writeValue(stream);
}

bool MetaTag::readName(i4_file* stream) {
  // The id is reset first, so a failed read leaves the tag not special.
  specialId_ = 0;
  i4_string name;
  try {
    if (!readCountedString(stream, kMaxTagNameLength, &name)) return false;
  } catch (const i4_err&) {
    return false;
  }
  const char* text = name.c_str();
  // "n" stands for a nameless tag, so a tag really named "n" reads back without a name.
  if (i4_strcmp(text, "n") == 0) {
    name_ = i4_string(static_cast<const char*>(nullptr));
    return true;
  }
  // Any name shorter than two characters sets the special id from its byte, even outside the
  // table; getName and tableFlag check the range.
  if (i4_strlen(text) < 2) specialId_ = static_cast<int8_t>(static_cast<uint8_t>(text[0]));
  name_ = name;
  return true;
}

bool MetaTag::fromDisk(i4_file* stream) {
  if (!readName(stream)) return false;
  return readValue(stream);
}

MetaTag* MetaTag::makeTag(int type, const char* name, const void* value) {
  switch (type) {
    case MetaTagType::Hash:
      return new MetaTag128(name, value);
    case MetaTagType::String:
      return new MetaTagString(name, value);
    case MetaTagType::Int:
      return new MetaTagInt(name, value);
    case MetaTagType::Float:
      return new MetaTagFloat(name, value);
    case MetaTagType::Bool:
      return new MetaTagBool(name, value);
    case MetaTagType::BoolArray:
      return new MetaTagBoolArray(name, value);
    case MetaTagType::Blob:
      return new MetaTagBlob(name, value);
    case MetaTagType::Int64:
      return new MetaTag64(name, value);
    default:
      getUIGateway()->print("ERROR: unknown type MetaTag::makeTag() %d\n", type);
      return nullptr;
  }
}

MetaTag* MetaTag::makeTagById(int id, const void* value) {
  const MetaTagDef* def = getTagDef(id);
  // An unknown id or id 0 reaches makeTag with type 0, which prints the unknown-type error and
  // gives null.
  MetaTag* tag = makeTag(def != nullptr ? static_cast<int>(def->type) : 0,
                         def != nullptr ? def->oneByteName : nullptr, value);
  if (tag != nullptr) tag->specialId_ = id;
  return tag;
}

MetaTag* MetaTag::fromStream(i4_file* stream) {
  try {
    int type = stream->read_8();
    // The unique_ptr deletes the half-read tag on every early return and when i4_err is thrown.
    std::unique_ptr<MetaTag> tag(makeTag(type, nullptr, nullptr));
    if (!tag) {
      getUIGateway()->print("error in tag from bytes\n");
      return nullptr;
    }
    if (!tag->readName(stream)) {
      getUIGateway()->print("error in tag from bytes\n");
      return nullptr;
    }
    // A value that ends early or does not fit the stream fails the tag without a message.
    if (!tag->readValue(stream)) return nullptr;
    return tag.release();
  } catch (const i4_err&) {
    return nullptr;
  }
}

// ---- MetaTag128 ----

MetaTag128::MetaTag128(const char* name, const void* value) : MetaTag(name, MetaTagType::Hash) {
  // A null value leaves the 16 bytes zeroed by their member initializer.
  if (value != nullptr) hashCopy(value_, static_cast<const uint8_t*>(value));
}

MetaTag* MetaTag128::clone() const {
  // The clone is built without a name; copyBaseTo then gives it this tag's name and id.
  auto* tag = new MetaTag128(nullptr, value_);
  copyBaseTo(tag);
  return tag;
}

void MetaTag128::setValue(const void* value) {
  // A null value clears the hash instead of keeping the old one.
  if (value != nullptr)
    hashCopy(value_, static_cast<const uint8_t*>(value));
  else
    hashClear(value_);
}

const char* MetaTag128::toString(char* buffer, int len) {
  i4_string hex = hashToHex(value_);
  return cutCopy(buffer, len, hex.c_str());
}

bool MetaTag128::writeValue(i4_file* stream) {
  // The 16 raw bytes, with no length prefix.
  return writeExact(stream, value_, 16);
}

bool MetaTag128::readValue(i4_file* stream) {
  return hashRead(value_, stream);
}

// ---- MetaTagString ----

MetaTagString::MetaTagString(const char* name, const void* value)
    : MetaTag(name, MetaTagType::String), value_(cutString(static_cast<const char*>(value))) {}

MetaTag* MetaTagString::clone() const {
  // The text is already at most 128 characters, so cutString keeps it unchanged.
  auto* tag = new MetaTagString(nullptr, value_.c_str());
  copyBaseTo(tag);
  return tag;
}

void MetaTagString::setValue(const void* value) {
  value_ = cutString(static_cast<const char*>(value));
}

const char* MetaTagString::toString(char* buffer, int len) {
  return cutCopy(buffer, len, value_.c_str());
}

int MetaTagString::valueSize() const {
  // The 2 is the u16 length written before the text.
  return 2 + static_cast<int>(i4_strlen(value_.c_str()));
}

bool MetaTagString::writeValue(i4_file* stream) {
  try {
    i4_string::write(value_.c_str(), stream);
  } catch (const i4_err&) {
    getUIGateway()->debug("**I4 error in MetaTagString::toBytes()\n");
    return false;
  }
  return true;
}

bool MetaTagString::readValue(i4_file* stream) {
  // Unlike readName, this does not catch i4_err. A short stream propagates to fromStream, which
  // catches it, or out of fromDisk.
  return readCountedString(stream, kMaxTagStringLength, &value_);
}

// ---- MetaTagInt ----

template <>
const char* MetaTagInt::toString(char* buffer, int len) {
  // Sixteen bytes hold "-2147483648" and any "%u" value.
  char text[16];
  // A file size is an unsigned 32-bit number: from 2 GiB on, "%d" would show it negative.
  if (getSpecialId() == TagId::Size)
    std::snprintf(text, sizeof text, "%u", static_cast<uint32_t>(value_));
  else
    std::snprintf(text, sizeof text, "%d", value_);
  return cutCopy(buffer, len, text);
}

template <>
bool MetaTagInt::writeValue(i4_file* stream) {
  return stream->write_32(static_cast<uint32_t>(value_)) == 4;
}

template <>
bool MetaTagInt::readValue(i4_file* stream) {
  // Always true: a short stream is reported by read_32 raising i4_err, not by this result.
  value_ = static_cast<int32_t>(stream->read_32());
  return true;
}

// ---- MetaTagFloat ----

template <>
const char* MetaTagFloat::toString(char* buffer, int len) {
  // The largest float prints with 39 integer digits plus sign, point and six decimals, 47
  // characters, which fits.
  char text[64];
  std::snprintf(text, sizeof text, "%f", static_cast<double>(value_));
  return cutCopy(buffer, len, text);
}

template <>
bool MetaTagFloat::writeValue(i4_file* stream) {
  uint32_t bits;
  // memcpy moves the float's bit pattern into an integer without breaking aliasing rules.
  std::memcpy(&bits, &value_, 4);
  return stream->write_32(bits) == 4;
}

template <>
bool MetaTagFloat::readValue(i4_file* stream) {
  uint8_t bytes[4];
  if (!readExact(stream, bytes, 4)) return false;
  // The bytes are put together least significant first, so the result does not depend on the
  // host's byte order.
  uint32_t bits = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
                  static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
  std::memcpy(&value_, &bits, 4);
  return true;
}

// ---- MetaTagBool ----

template <>
const char* MetaTagBool::toString(char* buffer, int len) {
  // The value is always 0 or 1, because assign and readValue both map any non-zero byte to 1.
  return cutCopy(buffer, len, value_ != 0 ? "true" : "false");
}

template <>
bool MetaTagBool::writeValue(i4_file* stream) {
  return stream->write_8(value_) == 1;
}

template <>
bool MetaTagBool::readValue(i4_file* stream) {
  value_ = stream->read_8() != 0 ? 1 : 0;
  return true;
}

// ---- MetaTagBoolArray ----

MetaTagBoolArray::MetaTagBoolArray(const char* name, const void* value)
    : MetaTag(name, MetaTagType::BoolArray) {
  // A null value leaves a default BitField.
  if (value != nullptr) value_.copy(static_cast<const BitField*>(value));
}

MetaTag* MetaTagBoolArray::clone() const {
  auto* tag = new MetaTagBoolArray(nullptr, &value_);
  copyBaseTo(tag);
  return tag;
}

void MetaTagBoolArray::setValue(const void* value) {
  value_.copy(static_cast<const BitField*>(value));
}

const char* MetaTagBoolArray::toString(char* buffer, int len) {
  return cutCopy(buffer, len, "");
}

bool MetaTagBoolArray::writeValue(i4_file* stream) {
  return value_.save(stream);
}

bool MetaTagBoolArray::readValue(i4_file* stream) {
  return value_.load(stream);
}

// ---- MetaTagBlob ----

MetaTagBlob::MetaTagBlob(const char* name, const void* value) : MetaTag(name, MetaTagType::Blob) {
  // value_ starts null with length 0, so the delete[] inside setValue is harmless on first use.
  setValue(value);
}

MetaTagBlob::~MetaTagBlob() {
  delete[] value_.bytes;
}

MetaTag* MetaTagBlob::clone() const {
  auto* tag = new MetaTagBlob(nullptr, &value_);
  copyBaseTo(tag);
  return tag;
}

void MetaTagBlob::setValue(const void* value) {
  const auto* blob = static_cast<const MetaBlob*>(value);
  uint8_t* bytes = nullptr;
  int32_t length = 0;
  // A null blob, a null bytes pointer or a length of 0 or less all give an empty value.
  if (blob != nullptr && blob->length > 0 && blob->bytes != nullptr) {
    length = blob->length;
    bytes = new uint8_t[static_cast<size_t>(length)];
    std::memcpy(bytes, blob->bytes, static_cast<size_t>(length));
  }
  // The new copy is made before the old bytes are freed, so passing this tag's own getValue()
  // still works.
  delete[] value_.bytes;
  value_.bytes = bytes;
  value_.length = length;
}

const char* MetaTagBlob::toString(char* buffer, int len) {
  return cutCopy(buffer, len, "");
}

bool MetaTagBlob::writeValue(i4_file* stream) {
  // Length first, then the bytes; for an empty blob writeExact writes nothing.
  if (stream->write_32(static_cast<uint32_t>(value_.length)) != 4) return false;
  return writeExact(stream, value_.bytes, value_.length);
}

bool MetaTagBlob::readValue(i4_file* stream) {
  uint32_t length = stream->read_32();
  // The limit and the remaining-bytes check come before allocation. For example, a 20 MiB length
  // fails here without reading anything.
  if (length > kMaxBlobLength || length > static_cast<uint64_t>(remainingBytes(stream)))
    return false;
  // At least one byte is allocated, so a zero length still gets a valid buffer to pass to
  // readExact.
  auto bytes = std::make_unique<uint8_t[]>(length > 0 ? length : 1);
  if (!readExact(stream, bytes.get(), static_cast<int>(length))) return false;
  // The old value is replaced only after the whole blob is read, so a failed read keeps the
  // previous bytes.
  delete[] value_.bytes;
  value_.bytes = length > 0 ? bytes.release() : nullptr;
  value_.length = static_cast<int32_t>(length);
  return true;
}

// ---- MetaTag64 ----

template <>
const char* MetaTag64::toString(char* buffer, int len) {
  char text[32];
  std::snprintf(text, sizeof text, "%" PRId64, value_);
  return cutCopy(buffer, len, text);
}

template <>
bool MetaTag64::writeValue(i4_file* stream) {
  uint8_t bytes[8];
  uint64_t v = static_cast<uint64_t>(value_);
  // Least significant byte first: 0x0102 is written as 02 01 followed by six zeros.
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(v >> (8 * i));
  return writeExact(stream, bytes, 8);
}

template <>
bool MetaTag64::readValue(i4_file* stream) {
  uint8_t bytes[8];
  if (!readExact(stream, bytes, 8)) return false;
  uint64_t v = 0;
  // The reverse of writeValue: byte i supplies bits 8i to 8i+7.
  for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(bytes[i]) << (8 * i);
  value_ = static_cast<int64_t>(v);
  return true;
}
