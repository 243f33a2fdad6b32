// The decoders of the controller's requests, fed raw bytes written from the formats: what each
// reads, and how each answers a body cut short (the platform error) or one longer than its fields.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "controller/ControllerMessages.h"
#include "controller/ControllerPackets.h"
#include "core/Search.h"
#include "foundation/RefHandle.h"
#include "support/fake_wire.h"
#include "support/fixed_fields.h"
#include "v4oru/error/error.h"
#include "v4oru/file/file.h"

namespace {

using testsupport::WireWriter;

// False when the decoder raised the platform error.
template <class Request>
bool decodes(uint8_t opcode, std::string bytes, Request* out) {
  // The body reads straight from the string's buffer, so `bytes` is taken by value and stays alive
  // for as long as the decoder reads from `body`.
  i4_ram_file_class body(bytes.data(), static_cast<uint32_t>(bytes.size()), 0);
  try {
    // Chooses the decoder by opcode and fills `*out`. A body that ends inside a field throws
    // `i4_err`, which becomes false here; any other exception is left for gtest to report.
    decodeControllerRequest(opcode, &body, out);
    return true;
  } catch (const i4_err&) {
    return false;
  }
}

// Gives decoders of different request structs one signature, so the table below can hold them all
// in one Case array; each call decodes into a freshly built request.
template <class Request>
std::function<bool(uint8_t, const std::string&)> as() {
  return [](uint8_t opcode, const std::string& bytes) {
    Request request;
    return decodes(opcode, bytes, &request);
  };
}

// The same seed always gives the same 16-byte hash, so a hash sent in a request can be compared
// with the one built again later.
std::string hash(uint8_t seed) {
  return testsupport::testHash(seed);
}

// A single wire file record: hash seed 4, name "a.txt", size 10. The cut cases keep only its first
// 20 bytes, which ends it inside the record.
std::string record() {
  return WireWriter().file(testsupport::WireFile::make(hash(4), "a.txt", 10)).bytes();
}

TEST(ControllerMessages, EachDecoderTakesItsBodyAndRaisesTheErrorOnAShortOne) {
  const std::string login = WireWriter().str("admin").str("secret").bytes();
  const std::string address = WireWriter().u32(0x0100007F).u16(4661).bytes();
  struct Case {
    const char* name;
    uint8_t opcode;
    std::function<bool(uint8_t, const std::string&)> decode;
    std::string body;
    bool decoded;
  };
  // Each row pairs an opcode with the request type its decoder fills. `decoded` is false where the
  // body stops inside a field the decoder must read. Extra bytes after the last field, as in the
  // 216 row, are left unread and still decode.
  const Case cases[] = {
      {"login", ControllerOp::Login, as<LoginRequest>(), login, true},
      {"login without its password", ControllerOp::Login, as<LoginRequest>(),
       WireWriter().str("admin").bytes(), false},
      {"login with a password cut", ControllerOp::Login, as<LoginRequest>(),
       login.substr(0, login.size() - 1), false},
      {"command", ControllerOp::Command, as<CommandRequest>(), WireWriter().str("vd").bytes(),
       true},
      {"command cut", ControllerOp::Command, as<CommandRequest>(), "\x02", false},
      {"download a result", ControllerOp::DownloadResult, as<HashRequest>(), hash(1), true},
      {"pause with a hash cut", ControllerOp::PauseDownload, as<HashRequest>(),
       hash(1).substr(0, 15), false},
      {"availability with a hash cut", ControllerOp::Availability, as<HashRequest>(),
       hash(1).substr(0, 15), false},
      {"priority", ControllerOp::DownloadPriority, as<DownloadPriorityRequest>(), hash(1) + "\x02",
       true},
      {"priority without its byte", ControllerOp::DownloadPriority, as<DownloadPriorityRequest>(),
       hash(1), false},
      {"216 with bytes after its count", ControllerOp::Nothing216, as<CountRequest>(),
       WireWriter().u16(3).raw("anything").bytes(), true},
      {"216 cut", ControllerOp::Nothing216, as<CountRequest>(), "\x03", false},
      {"download record", ControllerOp::DownloadRecord, as<DownloadRecordRequest>(), record(),
       true},
      // An unreadable record drops the request, not the connection.
      {"download record cut", ControllerOp::DownloadRecord, as<DownloadRecordRequest>(),
       record().substr(0, 20), true},
      {"connect to a server", ControllerOp::ConnectServer, as<ServerAddressRequest>(), address,
       true},
      {"connect with a port cut", ControllerOp::ConnectServer, as<ServerAddressRequest>(),
       address.substr(0, 5), false},
      {"add a server with a port cut", ControllerOp::AddServer, as<ServerAddressRequest>(),
       address.substr(0, 5), false},
      {"server priority", ControllerOp::ServerPriority, as<ServerPriorityRequest>(),
       address + "\xFE", true},
      {"server priority without its byte", ControllerOp::ServerPriority,
       as<ServerPriorityRequest>(), address, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only checks whether decoding got through without the platform error; the values read are
    // checked in the next test.
    EXPECT_EQ(c.decode(c.opcode, c.body), c.decoded);
  }
}

TEST(ControllerMessages, FieldsComeOutInTheirWireOrder) {
  LoginRequest login;
  ASSERT_TRUE(
      decodes(ControllerOp::Login, WireWriter().str("admin").str("secret").bytes(), &login));
  EXPECT_STREQ(login.name.c_str(), "admin");
  EXPECT_STREQ(login.password.c_str(), "secret");

  HashRequest cancel;
  ASSERT_TRUE(decodes(ControllerOp::CancelDownload, hash(7), &cancel));
  EXPECT_EQ(cancel.opcode, ControllerOp::CancelDownload);
  // The 16 raw hash bytes are compared as a string of fixed length, so a zero byte inside the hash
  // still counts.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(cancel.hash), 16), hash(7));

  DownloadPriorityRequest priority;
  ASSERT_TRUE(decodes(ControllerOp::DownloadPriority, hash(7) + "\xFE", &priority));
  // Download priorities are unsigned: 254 is no priority at all, not -2.
  EXPECT_EQ(priority.priority, 254);

  ServerPriorityRequest server;
  // The trailing 0xFE comes back as -2 because server priorities are signed, unlike the download
  // priority above, where the same byte reads as 254.
  ASSERT_TRUE(decodes(ControllerOp::ServerPriority,
                      WireWriter().u32(0x04030201).u16(4242).u8(0xFE).bytes(), &server));
  EXPECT_EQ(server.ip, 0x04030201U);
  EXPECT_EQ(server.port, 4242);
  EXPECT_EQ(server.priority, -2);

  DownloadRecordRequest download;
  ASSERT_TRUE(decodes(ControllerOp::DownloadRecord, record(), &download));
  // The decoder builds the record itself; asserting it is not null keeps the name check from
  // dereferencing null.
  ASSERT_NE(download.record, nullptr);
  EXPECT_STREQ(download.record->getFileName(), "a.txt");
}

TEST(ControllerMessages, ASearchIsReadIntoTheGivenSearch) {
  Ref<Search> search = makeRef<Search>();
  std::string good = testsupport::searchbody::text("abc");
  i4_ram_file_class body(good.data(), static_cast<uint32_t>(good.size()), 0);
  // The expression is read into the search passed in, and a size over 0 shows it was read.
  EXPECT_TRUE(decodeSearchRequest(&body, search.get()));
  EXPECT_GT(search->networkSize(), 0);

  // An unreadable expression leaves the search empty, so a later "next server" sends nothing old.
  std::string bad = good.substr(0, good.size() - 1);
  // The same body without its last byte, so the expression ends early.
  i4_ram_file_class cut(bad.data(), static_cast<uint32_t>(bad.size()), 0);
  EXPECT_FALSE(decodeSearchRequest(&cut, search.get()));
  EXPECT_EQ(search->networkSize(), 0);
}

// The fixed-field table, row by row: a body of exactly its fixed fields passes the check before the
// decoder runs, one byte less is refused; a message without fixed fields passes empty.
TEST(FixedFieldTable, EachRowAcceptsItsLengthAndRefusesOneByteLess) {
  // The arguments are the fit check, rows of opcode and fixed length, then opcodes that have no
  // fixed fields. The lengths add up from the formats: Login 4 is two 2-byte string lengths,
  // DownloadPriority 17 is a 16-byte hash plus one byte, and ServerPriority 7 is a 4-byte address,
  // a 2-byte port and one byte.
  testsupport::expectFixedFields(&controllerRequestFits,
                                 {{ControllerOp::Login, 4},
                                  {ControllerOp::Command, 2},
                                  {ControllerOp::DownloadResult, 16},
                                  {ControllerOp::PauseDownload, 16},
                                  {ControllerOp::ResumeDownload, 16},
                                  {ControllerOp::CancelDownload, 16},
                                  {ControllerOp::DownloadPriority, 17},
                                  {ControllerOp::Nothing216, 2},
                                  {ControllerOp::Availability, 16},
                                  {ControllerOp::ConnectServer, 6},
                                  {ControllerOp::RemoveServer, 6},
                                  {ControllerOp::AddServer, 6},
                                  {ControllerOp::ServerPriority, 7}},
                                 {ControllerOp::Stop, ControllerOp::Search,
                                  ControllerOp::DownloadRecord, ControllerOp::ServerList});
}

}  // namespace
