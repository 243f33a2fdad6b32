/*
 * Builds and parses test bytes for the index-server formats. `WireWriter` appends little-endian
 * fields in chained calls, and every record, search-node, server-body and frame builder is
 * composed from those calls. `WireReader` consumes its own copy of the input in order: a short
 * read clears `ok_`, and every later read then yields zeros or empty strings. The `parse*`
 * functions therefore read a whole structure and check `atEnd` once, which requires both success
 * and every byte consumed. `md4Of` wraps the MD4 init, update and final calls.
 */
#include "support/fake_wire.h"

#include "foundation/Md4.h"

namespace testsupport {

namespace {

// Caps what a parsed body may make the reader loop over; a test body is far smaller.
constexpr uint32_t kMaxListCount = 100000;

// Lowest byte first: 0x01020304 gives 04 03 02 01.
std::string le32(uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return s;
}

}  // namespace

// The value is the u16 little-endian length followed by the text, so "ab" gives 2, 0, 'a', 'b'
// under type 2.
WireTag WireTag::string(const std::string& name, const std::string& text) {
  std::string value;
  value.push_back(static_cast<char>(text.size() & 0xFF));
  value.push_back(static_cast<char>((text.size() >> 8) & 0xFF));
  value += text;
  return WireTag{2, name, value};
}

WireTag WireTag::integer(const std::string& name, uint32_t v) {
  return WireTag{3, name, le32(v)};
}

std::optional<std::string> WireTag::text() const {
  // Strips the two length bytes without checking them against the rest of the value.
  if (type != 2 || value.size() < 2) return std::nullopt;
  return value.substr(2);
}

std::optional<uint32_t> WireTag::number() const {
  // Decodes through `WireReader`, so only a value of exactly four bytes yields a number.
  if (type != 3 || value.size() != 4) return std::nullopt;
  WireReader r(value);
  return r.u32();
}

const WireTag* findTag(const WireTags& tags, const std::string& name) {
  for (const auto& t : tags)
    if (t.name == name) return &t;
  return nullptr;
}

WireFile WireFile::make(const std::string& hash, const std::string& name, uint32_t size,
                        const std::string& type) {
  WireFile f;
  f.hash = hash;
  f.tags.push_back(WireTag::string(tagname::kName, name));
  f.tags.push_back(WireTag::integer(tagname::kSize, size));
  // Tags come in the order name, size, then type, and `name()` / `size()` read back the first
  // match of each.
  if (!type.empty()) f.tags.push_back(WireTag::string(tagname::kType, type));
  return f;
}

std::string WireFile::name() const {
  const WireTag* t = findTag(tags, tagname::kName);
  // Yields an empty string when the tag is missing or is not a string tag; `size()` likewise
  // yields 0.
  return t && t->text() ? *t->text() : std::string();
}

uint32_t WireFile::size() const {
  const WireTag* t = findTag(tags, tagname::kSize);
  return t && t->number() ? *t->number() : 0;
}

WireWriter& WireWriter::u8(uint8_t v) {
  out_.push_back(static_cast<char>(v));
  return *this;
}

WireWriter& WireWriter::u16(uint16_t v) {
  out_.push_back(static_cast<char>(v & 0xFF));
  out_.push_back(static_cast<char>(v >> 8));
  return *this;
}

WireWriter& WireWriter::u32(uint32_t v) {
  out_ += le32(v);
  return *this;
}

WireWriter& WireWriter::raw(const std::string& bytes) {
  out_ += bytes;
  return *this;
}

WireWriter& WireWriter::str(const std::string& text) {
  // The length is taken modulo 65536 by the cast to u16.
  return u16(static_cast<uint16_t>(text.size())).raw(text);
}

WireWriter& WireWriter::tag(const WireTag& t) {
  // The name is written with a u16 length; the value is copied as-is because it already holds its
  // type's encoding.
  return u8(t.type).str(t.name).raw(t.value);
}

WireWriter& WireWriter::tags(const WireTags& list) {
  u32(static_cast<uint32_t>(list.size()));
  for (const auto& t : list) tag(t);
  return *this;
}

WireWriter& WireWriter::file(const WireFile& f) {
  // A u32 zero and a u16 zero sit between the hash and the tags.
  return raw(f.hash).u32(0).u16(0).tags(f.tags);
}

WireWriter& WireWriter::user(const WireUser& u) {
  return raw(u.hash).u32(u.clientId).u16(u.port).tags(u.tags);
}

WireWriter& WireWriter::server(uint32_t ip, uint16_t port, const WireTags& list) {
  return raw(std::string(16, '\0')).u32(ip).u16(port).tags(list);
}

// Checks that n bytes remain without advancing. A failure is sticky: once `ok_` is false, every
// later `take` fails too. `pos_` only moves after a successful take, so `in_.size() - pos_` cannot
// wrap.
bool WireReader::take(size_t n) {
  if (!ok_ || in_.size() - pos_ < n) {
    ok_ = false;
    return false;
  }
  return true;
}

uint8_t WireReader::u8() {
  if (!take(1)) return 0;
  return static_cast<uint8_t>(in_[pos_++]);
}

uint16_t WireReader::u16() {
  uint16_t lo = u8();
  uint16_t hi = u8();
  return static_cast<uint16_t>(lo | (hi << 8));
}

uint32_t WireReader::u32() {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(u8()) << (8 * i);
  return v;
}

// On a short read, `pos_` stays where it was and the result is empty.
std::string WireReader::raw(size_t n) {
  if (!take(n)) return std::string();
  std::string s = in_.substr(pos_, n);
  pos_ += n;
  return s;
}

std::string WireReader::str() {
  return raw(u16());
}

// The value spans from just after the name to the final read position, so it keeps any length or
// count prefix. A type-6 tag with 10 bits reads 2 bytes after its u16, giving a 4-byte value; with
// 0 bits the value is just the two count bytes. An unknown type clears `ok_`.
WireTag WireReader::tag() {
  WireTag t;
  t.type = u8();
  t.name = str();
  size_t start = pos_;
  switch (t.type) {
    case 1:
      raw(16);
      break;
    case 2:
      raw(u16());
      break;
    case 3:
    case 4:
      raw(4);
      break;
    case 5:
      raw(1);
      break;
    case 6: {
      uint16_t bits = u16();
      if (bits) raw(bits / 8 + 1);
      break;
    }
    case 7:
      raw(u32());
      break;
    case 8:
      raw(8);
      break;
    default:
      ok_ = false;
  }
  // After a failure the value stays empty.
  if (ok_) t.value = in_.substr(start, pos_ - start);
  return t;
}

WireTags WireReader::tags() {
  WireTags list;
  uint32_t n = u32();
  // An oversized count fails before any allocation, and the loop stops at the first bad tag.
  if (n > kMaxListCount) ok_ = false;
  for (uint32_t i = 0; ok_ && i < n; ++i) list.push_back(tag());
  return list;
}

WireFile WireReader::file() {
  WireFile f;
  f.hash = raw(16);
  // The two fields that `WireWriter::file` writes as zeros are read and discarded.
  u32();
  u16();
  f.tags = tags();
  return f;
}

WireUser WireReader::user() {
  WireUser u;
  u.hash = raw(16);
  u.clientId = u32();
  u.port = u16();
  u.tags = tags();
  return u;
}

std::optional<WireUser> parseUser(const std::string& body) {
  WireReader r(body);
  WireUser u = r.user();
  // Yields nullopt for a short body and also for one with trailing bytes.
  if (!r.atEnd()) return std::nullopt;
  return u;
}

std::optional<std::vector<WireFile>> parseFileList(const std::string& body) {
  WireReader r(body);
  uint32_t n = r.u32();
  // The count cap stops a huge count from driving the loop; the `r.ok()` check ends it at the
  // first short record.
  if (n > kMaxListCount) return std::nullopt;
  std::vector<WireFile> files;
  for (uint32_t i = 0; r.ok() && i < n; ++i) files.push_back(r.file());
  if (!r.atEnd()) return std::nullopt;
  return files;
}

std::string serverMetFile(const std::vector<WireServerRecord>& servers) {
  WireWriter w;
  w.u8(0x0E).u32(static_cast<uint32_t>(servers.size()));
  for (const auto& s : servers) w.u32(s.ip).u16(s.port).tags(s.tags);
  return w.bytes();
}

std::optional<std::vector<WireServerRecord>> parseServerMet(const std::string& bytes) {
  WireReader r(bytes);
  // The header byte must be 0x0E; on an empty input the reader yields 0, so that input is rejected
  // too.
  if (r.u8() != 0x0E) return std::nullopt;
  uint32_t n = r.u32();
  if (n > kMaxListCount) return std::nullopt;
  std::vector<WireServerRecord> servers;
  for (uint32_t i = 0; r.ok() && i < n; ++i) {
    WireServerRecord s;
    s.ip = r.u32();
    s.port = r.u16();
    s.tags = r.tags();
    servers.push_back(std::move(s));
  }
  if (!r.atEnd()) return std::nullopt;
  return servers;
}

namespace searchbody {

std::string compound(uint8_t op, const std::string& left, const std::string& right) {
  // Prefix order: kind 0, the operator, then the already-encoded left and right subtrees.
  return WireWriter().u8(0).u8(op).raw(left).raw(right).bytes();
}

std::string text(const std::string& words) {
  return WireWriter().u8(1).str(words).bytes();
}

std::string strTag(const std::string& value, const std::string& tagName) {
  // The value comes before the tag name.
  return WireWriter().u8(2).str(value).str(tagName).bytes();
}

std::string intTag(uint32_t value, uint8_t op, const std::string& tagName) {
  return WireWriter().u8(3).u32(value).u8(op).str(tagName).bytes();
}

std::string matchAll() {
  return WireWriter().u8(4).bytes();
}

}  // namespace searchbody

namespace serverbody {

std::string serverList(const std::vector<WireServerAddress>& servers) {
  WireWriter w;
  // The count is the low byte of the list size.
  w.u8(static_cast<uint8_t>(servers.size()));
  for (const auto& s : servers) w.u32(s.ip).u16(s.port);
  return w.bytes();
}

std::string searchResults(const std::vector<WireFile>& files, bool more) {
  WireWriter w;
  w.u32(static_cast<uint32_t>(files.size()));
  for (const auto& f : files) w.file(f);
  // A trailing flag byte, 1 or 0, follows the records.
  w.u8(more ? 1 : 0);
  return w.bytes();
}

std::string status(uint32_t users, uint32_t files) {
  return WireWriter().u32(users).u32(files).bytes();
}

std::string callbackRequest(uint32_t ip, uint16_t port) {
  return WireWriter().u32(ip).u16(port).bytes();
}

std::string callbackFailed(uint32_t clientId) {
  return WireWriter().u32(clientId).bytes();
}

std::string message(const std::string& text) {
  return WireWriter().str(text).bytes();
}

std::string message3E(uint32_t value, const std::string& text) {
  return WireWriter().u32(value).str(text).bytes();
}

std::string userInfo(const std::optional<WireUser>& user) {
  WireWriter w;
  // A presence byte comes first, and the user record follows only when it is 1.
  w.u8(user ? 1 : 0);
  if (user) w.user(*user);
  return w.bytes();
}

std::string clientId(uint32_t id) {
  return WireWriter().u32(id).bytes();
}

std::string identification(uint32_t ip, uint16_t port, const WireTags& tags) {
  return WireWriter().server(ip, port, tags).bytes();
}

std::string sources(const std::string& hash, const std::vector<WireSource>& list) {
  WireWriter w;
  // The hash is written raw, followed by a one-byte count.
  w.raw(hash).u8(static_cast<uint8_t>(list.size()));
  for (const auto& s : list) w.u32(s.clientId).u16(s.port);
  return w.bytes();
}

std::string userResults(const std::vector<WireUser>& users) {
  WireWriter w;
  w.u32(static_cast<uint32_t>(users.size()));
  for (const auto& u : users) w.user(u);
  return w.bytes();
}

std::string pingAnswer(uint32_t challenge, uint32_t users, uint32_t files) {
  return WireWriter().u32(challenge).u32(users).u32(files).bytes();
}

}  // namespace serverbody

std::string wireFrame(uint8_t opcode, const std::string& body, uint8_t protocol) {
  // The length counts the opcode plus the body, so an empty body gives 01 00 00 00.
  return WireWriter()
      .u8(protocol)
      .u32(static_cast<uint32_t>(body.size() + 1))
      .u8(opcode)
      .raw(body)
      .bytes();
}

std::string wireDatagram(uint8_t opcode, const std::string& body, uint8_t protocol) {
  // Unlike `wireFrame`, this carries no length field.
  return WireWriter().u8(protocol).u8(opcode).raw(body).bytes();
}

std::string testHash(uint8_t seed) {
  std::string h(16, '\0');
  // Bytes seed, seed+1, …, seed+15, wrapping at 256.
  for (int i = 0; i < 16; ++i) h[static_cast<size_t>(i)] = static_cast<char>(seed + i);
  return h;
}

std::string md4Of(const std::string& bytes) {
  uint8_t digest[16];
  Md4Context context;
  md4Init(&context);
  md4Update(&context, bytes.data(), bytes.size());
  md4Final(digest, &context);
  return std::string(reinterpret_cast<char*>(digest), 16);
}

}  // namespace testsupport
