// The decoders of the server link's messages, fed raw bytes written from the formats: what each
// reads, and how each answers a body cut short (refused, or the platform error) or one longer than
// its fields.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "servers/ServerMessages.h"
#include "support/fake_wire.h"
#include "support/fixed_fields.h"
#include "v4oru/error/error.h"
#include "v4oru/file/file.h"

namespace {

using testsupport::WireWriter;
namespace serverbody = testsupport::serverbody;

// Each case names one of three outcomes. Decoded means the decoder returned true. Refused means it
// returned false, having checked a length itself. ShortRead means an i4_err escaped the decoder,
// which the cases below expect when a fixed field is cut.
enum class Result { Decoded, Refused, ShortRead };

template <class Message>
Result decodeBytes(std::string bytes, Message* out) {
  // The bytes are taken by value, so the string that the in-memory file reads from lives for the
  // whole decode.
  i4_ram_file_class body(bytes.data(), static_cast<uint32_t>(bytes.size()), 0);
  try {
    return decodeServerMessage(&body, out) ? Result::Decoded : Result::Refused;
  } catch (const i4_err&) {
    return Result::ShortRead;
  }
}

// This is the same mapping as decodeBytes, for the source-entry list. That list has its own
// decoding function and fills a vector instead of a message.
Result decodeEntries(std::string bytes, std::vector<SourceEntry>* out) {
  i4_ram_file_class body(bytes.data(), static_cast<uint32_t>(bytes.size()), 0);
  try {
    return decodeSourceEntries(&body, out) ? Result::Decoded : Result::Refused;
  } catch (const i4_err&) {
    return Result::ShortRead;
  }
}

// This wraps decodeEntries in the one-argument form that the case table stores, and throws the
// decoded entries away.
Result decodeEntriesOf(const std::string& bytes) {
  std::vector<SourceEntry> entries;
  return decodeEntries(bytes, &entries);
}

// This builds the table's adaptor for any message type. Each call decodes into a freshly
// constructed Message, so no two cases share decoded state.
template <class Message>
std::function<Result(const std::string&)> as() {
  return [](const std::string& bytes) {
    Message message;
    return decodeBytes(bytes, &message);
  };
}

// This drops the last n bytes, so cut("abcd", 1) is "abc". n must not exceed bytes.size().
std::string cut(const std::string& bytes, size_t n) {
  return bytes.substr(0, bytes.size() - n);
}

// The one user here, with a single name tag, is shared by the user-results body and the 0x3F
// bodies. Cutting two bytes off its 0x3F body lands inside its tags, and that case expects
// Refused.
testsupport::WireUser someUser() {
  testsupport::WireUser user;
  user.hash = testsupport::testHash(3);
  user.clientId = 0x05060708;
  user.port = 4662;
  user.tags = {testsupport::WireTag::string(testsupport::tagname::kName, "someone")};
  return user;
}

// Each body is decoded whole, then cut. A cut inside a list or tag section is expected to be
// Refused by the decoder's own check. A cut inside a fixed field is expected to be a ShortRead
// from the read itself.
TEST(ServerMessages, EachDecoderTakesItsBodyAndAnswersAShortOne) {
  const std::string list = serverbody::serverList({{0x0100007F, 4661}, {0x0200007F, 4242}});
  const std::string results = serverbody::searchResults(
      {testsupport::WireFile::make(testsupport::testHash(1), "a.txt", 10)}, true);
  const std::string ident = serverbody::identification(
      0x0100007F, 4661, {testsupport::WireTag::string(testsupport::tagname::kName, "s")});
  const std::string users = serverbody::userResults({someUser()});
  // This body is the 16-byte file hash followed by the entry count and entries. The cases split it
  // with substr(16), so FoundSourcesHead and decodeSourceEntries each see only their own part.
  const std::string sources = serverbody::sources(testsupport::testHash(2), {{7, 8}, {9, 10}});
  struct Case {
    const char* name;
    std::function<Result(const std::string&)> decode;
    std::string body;
    Result result;
  };
  // The search-results cases show that the more byte comes last. Cutting 1 byte removes only that
  // byte (ShortRead). Cutting 3 bytes also reaches into the list, which is refused before the more
  // byte is read. "\x05" is one byte of a two-byte text length.
  const Case cases[] = {
      {"server list", as<ServerListMessage>(), list, Result::Decoded},
      {"server list cut in its entries", as<ServerListMessage>(), cut(list, 1), Result::Refused},
      {"server list without its count", as<ServerListMessage>(), "", Result::ShortRead},
      {"search results", as<SearchResultsMessage>(), results, Result::Decoded},
      {"search results without the more byte", as<SearchResultsMessage>(), cut(results, 1),
       Result::ShortRead},
      {"search results cut in the list", as<SearchResultsMessage>(), cut(results, 3),
       Result::Refused},
      {"status", as<StatusMessage>(), serverbody::status(1, 2), Result::Decoded},
      {"status cut", as<StatusMessage>(), cut(serverbody::status(1, 2), 1), Result::ShortRead},
      {"call-back request", as<CallbackRequestedMessage>(),
       serverbody::callbackRequest(0x01000000, 4662), Result::Decoded},
      {"call-back request cut", as<CallbackRequestedMessage>(),
       cut(serverbody::callbackRequest(0x01000000, 4662), 1), Result::ShortRead},
      {"call-back failed", as<CallbackFailedMessage>(), serverbody::callbackFailed(5),
       Result::Decoded},
      {"call-back failed cut", as<CallbackFailedMessage>(), cut(serverbody::callbackFailed(5), 1),
       Result::ShortRead},
      {"text", as<ServerTextMessage>(), serverbody::message("hello"), Result::Decoded},
      {"text shorter than its length", as<ServerTextMessage>(),
       cut(serverbody::message("hello"), 1), Result::ShortRead},
      {"text without its length", as<ServerTextMessage>(), "\x05", Result::ShortRead},
      {"0x3E", as<Reserved3EMessage>(), serverbody::message3E(1, "x"), Result::Decoded},
      {"0x3E without its text", as<Reserved3EMessage>(), WireWriter().u32(1).bytes(),
       Result::ShortRead},
      {"0x3F without a user", as<Reserved3FMessage>(), serverbody::userInfo(std::nullopt),
       Result::Decoded},
      {"0x3F with a user", as<Reserved3FMessage>(), serverbody::userInfo(someUser()),
       Result::Decoded},
      {"0x3F with a user cut short", as<Reserved3FMessage>(),
       cut(serverbody::userInfo(someUser()), 2), Result::Refused},
      {"0x3F empty", as<Reserved3FMessage>(), "", Result::ShortRead},
      {"client ID", as<IdChangeMessage>(), serverbody::clientId(9), Result::Decoded},
      {"client ID cut", as<IdChangeMessage>(), cut(serverbody::clientId(9), 1), Result::ShortRead},
      {"server record", as<ServerIdentMessage>(), ident, Result::Decoded},
      {"server record cut", as<ServerIdentMessage>(), cut(ident, 1), Result::Refused},
      {"sources' hash", as<FoundSourcesHead>(), sources, Result::Decoded},
      {"sources' hash alone", as<FoundSourcesHead>(), sources.substr(0, 16), Result::Decoded},
      {"sources' hash cut", as<FoundSourcesHead>(), sources.substr(0, 15), Result::ShortRead},
      {"source entries", decodeEntriesOf, sources.substr(16), Result::Decoded},
      {"source entries cut", decodeEntriesOf, cut(sources.substr(16), 1), Result::Refused},
      {"source entries without their count", decodeEntriesOf, "", Result::ShortRead},
      {"user results", as<UserResultsMessage>(), users, Result::Decoded},
      {"user results cut", as<UserResultsMessage>(), cut(users, 1), Result::Refused},
      // No maximum: newer servers append fields that this client does not read.
      {"status with fields appended", as<StatusMessage>(), serverbody::status(1, 2) + "more",
       Result::Decoded},
      {"client ID with fields appended", as<IdChangeMessage>(),
       serverbody::clientId(9) + std::string(8, '\0'), Result::Decoded},
  };
  // SCOPED_TRACE adds the case name to any failure, so a failing row can be told apart from the
  // others.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.decode(c.body), c.result);
  }
}

// The second entry of each list is checked, so a decoder that failed to step past the first
// entry's bytes would show up here.
TEST(ServerMessages, FieldsComeOutInTheirWireOrder) {
  ServerListMessage list;
  ASSERT_EQ(decodeBytes(serverbody::serverList({{0x0100007F, 4661}, {0x0200007F, 4242}}), &list),
            Result::Decoded);
  ASSERT_EQ(list.addresses.size(), 2U);
  EXPECT_EQ(list.addresses[1].ip, 0x0200007FU);
  EXPECT_EQ(list.addresses[1].port, 4242);

  StatusMessage status;
  ASSERT_EQ(decodeBytes(serverbody::status(1000, 2000), &status), Result::Decoded);
  EXPECT_EQ(status.users, 1000U);
  EXPECT_EQ(status.files, 2000U);

  CallbackRequestedMessage request;
  ASSERT_EQ(decodeBytes(serverbody::callbackRequest(0x04030201, 4662), &request), Result::Decoded);
  EXPECT_EQ(request.ip, 0x04030201U);
  EXPECT_EQ(request.port, 4662);

  SearchResultsMessage results;
  // An empty result list with the more flag set still decodes to a list object, whose size is 0.
  ASSERT_EQ(decodeBytes(serverbody::searchResults({}, true), &results), Result::Decoded);
  EXPECT_TRUE(results.more);
  EXPECT_EQ(results.list->getList()->size(), 0);

  // substr(16) skips the hash and leaves the count and the two entries. 0x0A0B0C0D is used because
  // its four distinct bytes expose any byte-order error.
  std::vector<SourceEntry> entries;
  ASSERT_EQ(
      decodeEntries(
          serverbody::sources(testsupport::testHash(2), {{7, 8}, {0x0A0B0C0D, 10}}).substr(16),
          &entries),
      Result::Decoded);
  ASSERT_EQ(entries.size(), 2U);
  EXPECT_EQ(entries[1].clientId, 0x0A0B0C0DU);
  EXPECT_EQ(entries[1].port, 10);

  // A long text keeps its first characters and the rest is skipped.
  ServerTextMessage text;
  ASSERT_EQ(decodeBytes(serverbody::message(std::string(300, 'a')), &text), Result::Decoded);
  EXPECT_EQ(std::string(text.text.c_str()), std::string(kMaxServerText, 'a'));
}

// The fixed-field table, row by row: a body of exactly its fixed fields passes the check before the
// decoder runs, one byte less is refused; a message without fixed fields passes empty.
TEST(FixedFieldTable, EachRowAcceptsItsLengthAndRefusesOneByteLess) {
  // Each row pairs an op with the smallest body length that serverMessageFits accepts. The numbers
  // follow from the cases above. Status is 8 bytes for two 4-byte figures. CallbackRequested is 6,
  // a 4-byte IP plus a 2-byte port. Reserved3E is 6, the u32 plus a 2-byte text length.
  // FoundSources is 16, the hash. The ops in the last list have no fixed fields.
  testsupport::expectFixedFields(
      &serverMessageFits,
      {{ServerOp::ServerList, 1},
       {ServerOp::Status, 8},
       {ServerOp::CallbackRequested, 6},
       {ServerOp::CallbackFailed, 4},
       {ServerOp::Message, 2},
       {ServerOp::Reserved3E, 6},
       {ServerOp::Reserved3F, 1},
       {ServerOp::IdChange, 4},
       {ServerOp::FoundSources, 16}},
      {ServerOp::OutOfDate, ServerOp::SearchResults, ServerOp::ServerIdent, ServerOp::UserResults});
}

}  // namespace
