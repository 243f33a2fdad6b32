// The decoders of what another client sends after the greeting, fed raw bytes written from the
// formats: the fixed fields checked first, what each decoder reads, and how each answers a body
// cut short, one whose counts the bytes cannot hold, and a data block longer than its range.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "support/fake_wire.h"
#include "support/fixed_fields.h"
#include "transfers/peers/Peer.h"
#include "transfers/peers/PeerMessages.h"
#include "v4oru/error/error.h"
#include "v4oru/file/file.h"

namespace {

using testsupport::WireWriter;

// TooShort: refused by the fixed-field check; Refused: by the decoder; ShortRead: the platform
// error from a read past the end.
enum class Result { Decoded, TooShort, Refused, ShortRead };

template <class Message>
Result decodeBytes(uint8_t opcode, std::string bytes, Message* out) {
  // The view covers exactly the test bytes, so any read past the end of the body runs off the end
  // of this view rather than into other data.
  i4_ram_file_class body(bytes.data(), static_cast<uint32_t>(bytes.size()), 0);
  // The fixed-field check runs first and, if it fails, the decoder is never called, so TooShort
  // cases show the check alone and never reach decodePeerMessage.
  if (!peerMessageFits(opcode, &body)) return Result::TooShort;
  // Only i4_err is caught, so any other exception from a decoder still fails the test instead of
  // being counted as a result.
  try {
    return decodePeerMessage(&body, out) ? Result::Decoded : Result::Refused;
  } catch (const i4_err&) {
    return Result::ShortRead;
  }
}

// Wrapping each message type in a std::function lets cases for different message types share one
// table and one loop.
template <class Message>
std::function<Result(uint8_t, const std::string&)> as() {
  // Each call builds a fresh Message, so no case sees fields left behind by an earlier one.
  return [](uint8_t opcode, const std::string& bytes) {
    Message message;
    return decodeBytes(opcode, bytes, &message);
  };
}

std::string hash(uint8_t seed) {
  return testsupport::testHash(seed);
}

// The 16-byte hash plus two 4-byte words make the 24 fixed bytes of the DataBlock row; the data
// run's length decides the case, e.g. block(10, 14, 4) carries 14 - 10 = 4 bytes and decodes,
// while 5 or 3 bytes are refused.
std::string block(uint32_t start, uint32_t end, size_t bytes) {
  return WireWriter().raw(hash(1)).u32(start).u32(end).raw(std::string(bytes, 'd')).bytes();
}

// The count and the number of records written are separate, so a count the remaining bytes cannot
// hold can be written, as fileList(1000, 1) does.
std::string fileList(uint32_t count, int records) {
  WireWriter w;
  w.u32(count);
  for (int i = 0; i < records; ++i) w.file(testsupport::WireFile::make(hash(5), "f.bin", 10));
  return w.bytes();
}

TEST(PeerMessages, EachDecoderTakesItsBodyAndRefusesBadOnes) {
  // 16 hash bytes plus six 4-byte words come to the 40 bytes of the PartRequest row, so cutting to
  // 39 drops below the fixed-field check.
  const std::string sixWords =
      WireWriter().raw(hash(2)).u32(0).u32(10).u32(20).u32(10).u32(20).u32(30).bytes();
  // The count matches the two names, so this body decodes; the same count-then-names layout with a
  // count of 1000 is refused below.
  const std::string names = WireWriter().u32(2).str("a").str("bc").bytes();
  struct Case {
    const char* name;
    uint8_t opcode;
    std::function<Result(uint8_t, const std::string&)> decode;
    std::string body;
    Result result;
  };
  // Refused and ShortRead come from the decoder itself, after the fixed-field check has passed,
  // whereas TooShort never reaches it. For example, DirectoryList has no row in the fixed-field
  // table, so an empty body passes the check and reading the count raises the platform error.
  // ChatText's 2 fixed bytes hold only the length, so a length of 5 with two bytes behind it is
  // also a ShortRead.
  const Case cases[] = {
      {"data block", PeerOp::DataBlock, as<DataBlockMessage>(), block(10, 14, 4), Result::Decoded},
      {"data block longer than its range", PeerOp::DataBlock, as<DataBlockMessage>(),
       block(10, 14, 5), Result::Refused},
      {"data block shorter than its range", PeerOp::DataBlock, as<DataBlockMessage>(),
       block(10, 14, 3), Result::Refused},
      {"data block ending before it starts", PeerOp::DataBlock, as<DataBlockMessage>(),
       block(14, 10, 0), Result::Refused},
      {"data block cut in its fields", PeerOp::DataBlock, as<DataBlockMessage>(),
       block(10, 14, 0).substr(0, 23), Result::TooShort},
      {"part request", PeerOp::PartRequest, as<PartRequest>(), sixWords, Result::Decoded},
      {"part request cut", PeerOp::PartRequest, as<PartRequest>(), sixWords.substr(0, 39),
       Result::TooShort},
      {"no such file", PeerOp::NoSuchFile, as<HashMessage>(), hash(3), Result::Decoded},
      {"upload request cut", PeerOp::UploadRequest, as<HashMessage>(), hash(3).substr(0, 15),
       Result::TooShort},
      {"client ID", PeerOp::ClientId, as<ClientIdMessage>(), WireWriter().u32(1).u32(2).bytes(),
       Result::Decoded},
      {"client ID cut", PeerOp::ClientId, as<ClientIdMessage>(), std::string(7, '\0'),
       Result::TooShort},
      {"chat", PeerOp::ChatText, as<ChatTextMessage>(), WireWriter().str("hi").bytes(),
       Result::Decoded},
      {"chat shorter than its length", PeerOp::ChatText, as<ChatTextMessage>(),
       WireWriter().u16(5).raw("ab").bytes(), Result::ShortRead},
      // A map of n bits takes n / 8 + 1 bytes.
      {"empty part map", PeerOp::PartMap, as<PartMapMessage>(), hash(4) + std::string(2, '\0'),
       Result::Decoded},
      {"part map", PeerOp::PartMap, as<PartMapMessage>(),
       WireWriter().raw(hash(4)).u16(16).u8(0xFF).u8(0x01).u8(0).bytes(), Result::Decoded},
      {"part map cut in its bits", PeerOp::PartMap, as<PartMapMessage>(),
       WireWriter().raw(hash(4)).u16(16).u8(0xFF).u8(0x01).bytes(), Result::Refused},
      {"hash set", PeerOp::HashSet, as<HashSetMessage>(),
       WireWriter().raw(hash(4)).u16(2).raw(hash(6)).raw(hash(7)).bytes(), Result::Decoded},
      {"hash set cut in its hashes", PeerOp::HashSet, as<HashSetMessage>(),
       WireWriter().raw(hash(4)).u16(2).raw(hash(6)).raw(hash(7).substr(0, 15)).bytes(),
       Result::Refused},
      {"file name", PeerOp::FileName, as<FileNameMessage>(),
       WireWriter().raw(hash(4)).str("x.bin").bytes(), Result::Decoded},
      {"file name without its length", PeerOp::FileName, as<FileNameMessage>(), hash(4) + "\x05",
       Result::TooShort},
      {"call-back address", PeerOp::CallbackAddress, as<CallbackAddressMessage>(),
       WireWriter().u32(1).u16(2).bytes(), Result::Decoded},
      {"call-back address cut", PeerOp::CallbackAddress, as<CallbackAddressMessage>(),
       WireWriter().u32(1).u8(2).bytes(), Result::TooShort},
      {"queue rank", PeerOp::QueueRank, as<QueueRankMessage>(), WireWriter().u32(3).bytes(),
       Result::Decoded},
      {"queue rank cut", PeerOp::QueueRank, as<QueueRankMessage>(), std::string(3, '\0'),
       Result::TooShort},
      {"directory files request", PeerOp::DirectoryFilesRequest, as<DirectoryFilesRequestMessage>(),
       WireWriter().str("docs").bytes(), Result::Decoded},
      {"directory files request cut", PeerOp::DirectoryFilesRequest,
       as<DirectoryFilesRequestMessage>(), "\x04", Result::TooShort},
      {"directory list", PeerOp::DirectoryList, as<DirectoryListMessage>(), names, Result::Decoded},
      {"directory list with more names than bytes", PeerOp::DirectoryList,
       as<DirectoryListMessage>(), WireWriter().u32(1000).str("a").bytes(), Result::Refused},
      {"directory list without its count", PeerOp::DirectoryList, as<DirectoryListMessage>(), "",
       Result::ShortRead},
      {"directory files", PeerOp::DirectoryFiles, as<DirectoryFilesMessage>(),
       WireWriter().str("docs").raw(fileList(1, 1)).bytes(), Result::Decoded},
      {"directory files with more records than bytes", PeerOp::DirectoryFiles,
       as<DirectoryFilesMessage>(), WireWriter().str("docs").raw(fileList(1000, 1)).bytes(),
       Result::Refused},
      {"directory files with a record cut", PeerOp::DirectoryFiles, as<DirectoryFilesMessage>(),
       WireWriter().str("docs").raw(fileList(1, 1).substr(0, 40)).bytes(), Result::Refused},
  };
  // EXPECT_EQ rather than ASSERT_EQ lets every case run even after one fails.
  for (const Case& c : cases) {
    // The trace puts the case name in any failure message, since all cases share one line.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.decode(c.opcode, c.body), c.result);
  }
}

// Each field is written with a distinct value, so a field read from the wrong place shows up as a
// wrong number.
TEST(PeerMessages, FieldsComeOutInTheirWireOrder) {
  PartRequest request;
  ASSERT_EQ(decodeBytes(PeerOp::PartRequest,
                        WireWriter().raw(hash(2)).u32(1).u32(2).u32(3).u32(4).u32(5).u32(6).bytes(),
                        &request),
            Result::Decoded);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(request.hash), 16), hash(2));
  // Words 1, 2, 3 land in starts and 4, 5, 6 in ends, so the three starts come before the three
  // ends on the wire rather than alternating.
  EXPECT_EQ(request.starts[2], 3U);
  EXPECT_EQ(request.ends[0], 4U);

  ClientIdMessage id;
  ASSERT_EQ(
      decodeBytes(PeerOp::ClientId, WireWriter().u32(0x01020304).u32(0x05060708).bytes(), &id),
      Result::Decoded);
  // The values written by WireWriter come back unchanged, so writer and decoder agree on byte
  // order.
  EXPECT_EQ(id.clientId, 0x01020304U);
  EXPECT_EQ(id.serverIp, 0x05060708U);

  DataBlockMessage data;
  // The range 100 to 103 needs exactly the 3 data bytes supplied.
  ASSERT_EQ(decodeBytes(PeerOp::DataBlock, block(100, 103, 3), &data), Result::Decoded);
  EXPECT_EQ(data.start, 100U);
  EXPECT_EQ(data.end, 103U);

  // Over-long texts keep their first characters; the fields after them are read in place.
  FileNameMessage name;
  ASSERT_EQ(decodeBytes(PeerOp::FileName,
                        WireWriter().raw(hash(4)).str(std::string(400, 'n')).bytes(), &name),
            Result::Decoded);
  // The 400-character name is clipped to Peer::kMaxFileNameLength, yet the message still decodes,
  // so the rest of the long text is passed over rather than refused.
  EXPECT_EQ(std::string(name.name.c_str()), std::string(Peer::kMaxFileNameLength, 'n'));

  // The second name sits after a 250-character first one, so reading "bc" intact shows the decoder
  // moved past the unkept part of the first name.
  DirectoryListMessage list;
  ASSERT_EQ(decodeBytes(PeerOp::DirectoryList,
                        WireWriter().u32(2).str(std::string(250, 'a')).str("bc").bytes(), &list),
            Result::Decoded);
  ASSERT_EQ(list.names.size(), 2U);
  // Stored names are clipped to Peer::kMaxTextLength, not to the file-name limit used above.
  EXPECT_EQ(list.names[0], std::string(Peer::kMaxTextLength, 'a'));
  EXPECT_EQ(list.names[1], "bc");
}

// The fixed-field table, row by row: a body of exactly its fixed fields passes the check before the
// decoder runs, one byte less is refused; a message without fixed fields passes empty.
TEST(FixedFieldTable, EachRowAcceptsItsLengthAndRefusesOneByteLess) {
  // Each number is the fixed-field length, e.g. FileName's 18 is a 16-byte hash plus a 2-byte text
  // length, which is why the hash followed by a single length byte is TooShort in the cases above.
  testsupport::expectFixedFields(&peerMessageFits,
                                 {{PeerOp::DataBlock, 24},
                                  {PeerOp::PartRequest, 40},
                                  {PeerOp::NoSuchFile, 16},
                                  {PeerOp::TransferFinished, 16},
                                  {PeerOp::ClientId, 8},
                                  {PeerOp::ChatText, 2},
                                  {PeerOp::PartMapRequest, 16},
                                  {PeerOp::PartMap, 18},
                                  {PeerOp::HashSetRequest, 16},
                                  {PeerOp::HashSet, 18},
                                  {PeerOp::UploadRequest, 16},
                                  {PeerOp::FileNameRequest, 16},
                                  {PeerOp::FileName, 18},
                                  {PeerOp::CallbackAddress, 6},
                                  {PeerOp::SourceOffer, 16},
                                  {PeerOp::QueueRank, 4},
                                  {PeerOp::DirectoryFilesRequest, 2}},
                                 {PeerOp::OutOfDate});
}

}  // namespace
