#pragma once
// Byte-level writer and reader for the index-server formats, written from the formats themselves
// (little-endian integers, u16-length strings, typed tags, file / user / server records) and not
// from the client's encoders, so that a test comparing the two cannot agree with a bug in either.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// One-byte names of the tag-name table entries the server formats use.
namespace tagname {
inline const std::string kName("\x01", 1);
inline const std::string kSize("\x02", 1);
inline const std::string kType("\x03", 1);
inline const std::string kFormat("\x04", 1);
inline const std::string kDescription("\x0B", 1);
inline const std::string kPort("\x0F", 1);
inline const std::string kVersion("\x11", 1);
}  // namespace tagname

// One tag as it travels: type code, name (a one-byte name for table tags), value bytes in the
// value encoding of the type.
struct WireTag {
  uint8_t type = 0;
  std::string name;
  std::string value;

  static WireTag string(const std::string& name, const std::string& text);
  static WireTag integer(const std::string& name, uint32_t value);
  // The text of a string tag (type 2); nullopt for other kinds.
  std::optional<std::string> text() const;
  // The value of an int tag (type 3); nullopt for other kinds.
  std::optional<uint32_t> number() const;
};

using WireTags = std::vector<WireTag>;
// The first tag of that name, or null.
const WireTag* findTag(const WireTags& tags, const std::string& name);

// A file record in network form: hash16, u32 0, u16 0, tags.
struct WireFile {
  std::string hash;  // 16 bytes
  WireTags tags;

  // A record with name, size and (when not empty) type tags.
  static WireFile make(const std::string& hash, const std::string& name, uint32_t size,
                       const std::string& type = "");
  std::string name() const;
  uint32_t size() const;
};

// A user record in network form: hash16, u32 client ID, u16 port, tags.
struct WireUser {
  std::string hash;  // 16 bytes
  uint32_t clientId = 0;
  uint16_t port = 0;
  WireTags tags;
};

// A server address pair as the server list (0x32) carries it.
struct WireServerAddress {
  uint32_t ip = 0;  // octets in memory order, as the wire carries them
  uint16_t port = 0;
};

// A source entry as 0x42 / 155 carry it.
struct WireSource {
  uint32_t clientId = 0;
  uint16_t port = 0;
};

// Appends little-endian fields to a byte string.
class WireWriter {
 public:
  WireWriter& u8(uint8_t v);
  WireWriter& u16(uint16_t v);
  WireWriter& u32(uint32_t v);
  WireWriter& raw(const std::string& bytes);
  // u16 length, then the bytes.
  WireWriter& str(const std::string& text);
  WireWriter& tag(const WireTag& t);
  // u32 count, then the tags.
  WireWriter& tags(const WireTags& list);
  WireWriter& file(const WireFile& f);
  WireWriter& user(const WireUser& u);
  // 16 reserved zero bytes, u32 IP, u16 port, tags.
  WireWriter& server(uint32_t ip, uint16_t port, const WireTags& list);
  const std::string& bytes() const { return out_; }

 private:
  std::string out_;
};

// Reads little-endian fields from a byte string; any read past the end clears ok() and yields
// zeros, so a parser can read a whole structure and check once at the end.
class WireReader {
 public:
  explicit WireReader(const std::string& bytes) : in_(bytes) {}
  uint8_t u8();
  uint16_t u16();
  uint32_t u32();
  std::string raw(size_t n);
  std::string str();
  WireTag tag();
  WireTags tags();
  WireFile file();
  WireUser user();
  bool ok() const { return ok_; }
  size_t remaining() const { return ok_ ? in_.size() - pos_ : 0; }
  bool atEnd() const { return ok_ && pos_ == in_.size(); }

 private:
  bool take(size_t n);
  std::string in_;
  size_t pos_ = 0;
  bool ok_ = true;
};

// Parsers of whole bodies; nullopt unless the body is exactly one well-formed structure.
std::optional<WireUser> parseUser(const std::string& body);
// u32 count, then file records (the publish body, 0x15).
std::optional<std::vector<WireFile>> parseFileList(const std::string& body);

// A server record in disk form (server.met, tempServer.met): u32 IP, u16 port, tags.
struct WireServerRecord {
  uint32_t ip = 0;
  uint16_t port = 0;
  WireTags tags;
};
// The record-list file: byte 0x0E, u32 count, the records.
std::string serverMetFile(const std::vector<WireServerRecord>& servers);
std::optional<std::vector<WireServerRecord>> parseServerMet(const std::string& bytes);

// The search encoding, node by node (prefix order), for checking the bytes of 0x16 / 152.
namespace searchbody {
std::string compound(uint8_t op, const std::string& left, const std::string& right);  // kind 0
std::string text(const std::string& words);                                           // kind 1
std::string strTag(const std::string& value, const std::string& tagName);             // kind 2
std::string intTag(uint32_t value, uint8_t op, const std::string& tagName);           // kind 3
std::string matchAll();                                                               // kind 4
}  // namespace searchbody

// Body builders for the server-to-client opcodes (the opcode byte not included).
namespace serverbody {
std::string serverList(const std::vector<WireServerAddress>& servers);              // 0x32
std::string searchResults(const std::vector<WireFile>& files, bool more);           // 0x33
std::string status(uint32_t users, uint32_t files);                                 // 0x34
std::string callbackRequest(uint32_t ip, uint16_t port);                            // 0x35
std::string callbackFailed(uint32_t clientId);                                      // 0x36, 158
std::string message(const std::string& text);                                       // 0x38
std::string message3E(uint32_t value, const std::string& text);                     // 0x3E
std::string userInfo(const std::optional<WireUser>& user);                          // 0x3F
std::string clientId(uint32_t id);                                                  // 0x40
std::string identification(uint32_t ip, uint16_t port, const WireTags& tags);       // 0x41
std::string sources(const std::string& hash, const std::vector<WireSource>& list);  // 0x42, 155
std::string userResults(const std::vector<WireUser>& users);                        // 0x43
std::string pingAnswer(uint32_t challenge, uint32_t users, uint32_t files);         // 151
}  // namespace serverbody

// A TCP frame: protocol byte, u32 length of opcode + body, opcode, body.
std::string wireFrame(uint8_t opcode, const std::string& body, uint8_t protocol = 0xE3);
// A datagram: protocol byte, opcode, body.
std::string wireDatagram(uint8_t opcode, const std::string& body, uint8_t protocol = 0xE3);

// 16 bytes from a short seed, for test hashes.
std::string testHash(uint8_t seed);

// The 16-byte MD4 digest of some bytes, for expected part and file hashes.
std::string md4Of(const std::string& bytes);

}  // namespace testsupport
