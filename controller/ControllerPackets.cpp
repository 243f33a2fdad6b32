/*
 * Each outgoing controller frame is built in three steps. First its exact byte length is computed
 * from the fields it will carry, opcode included. Next `start` allocates a TCPPacket of that
 * length and writes the opcode, and the fields follow in wire order. Last, `done` calls finish.
 * Length sums and writes both go through `wireLength` and the same clamped counts, so the reserved
 * size matches the bytes written. Lists longer than a u16 can count are cut to their first 65535
 * entries. `encodeBuildDate` packs a date text into the u32 that the information reply carries.
 */
#include "controller/ControllerPackets.h"

#include <cstdio>
#include <cstring>

#include "core/FileMeta.h"
#include "core/UserMeta.h"
#include "foundation/ListLock.h"
#include "foundation/MetaList.h"
#include "foundation/Serializable.h"

namespace {

// A wire string counts its bytes in a u16.
constexpr size_t kMaxWireString = 0xFFFF;
// Counted lists (172, 174, 197, 198) count in a u16 as well.
constexpr size_t kMaxWireCount = 0xFFFF;

// Null counts as empty. A longer text is cut to 65535, so a text of 70000 bytes counts 65535 and
// only that many bytes go out, the same figure the length sums add.
size_t wireLength(const char* text) {
  if (text == nullptr) return 0;
  size_t n = std::strlen(text);
  return n < kMaxWireString ? n : kMaxWireString;
}

// Writes a u16 count, then that many bytes. An empty or null text is just two zero count bytes,
// with no body and no read of the pointer.
void writeString(i4_file* file, const char* text) {
  size_t n = wireLength(text);
  file->write_16(static_cast<uint32_t>(n));
  if (n > 0) file->write(text, static_cast<int>(n));
}

// Copies the float's bit pattern rather than converting its value, so 1.0f goes as 0x3F800000
// through the same `write_32` as any u32 field. The `static_assert` stops the build where the two
// sizes differ.
void writeFloat(i4_file* file, float value) {
  uint32_t word;
  static_assert(sizeof word == sizeof value);
  std::memcpy(&word, &value, sizeof word);
  file->write_32(word);
}

// A packet for payloadLength bytes (opcode included), positioned after its opcode.
std::unique_ptr<TCPPacket> start(uint8_t opcode, size_t payloadLength) {
  // The length given by every caller counts the opcode byte this writes.
  auto packet = std::make_unique<TCPPacket>(static_cast<int>(payloadLength));
  packet->file()->write_8(opcode);
  return packet;
}

// The length field follows what was written, should a record's size and form ever disagree.
std::unique_ptr<TCPPacket> done(std::unique_ptr<TCPPacket> packet) {
  packet->finish();
  return packet;
}

}  // namespace

std::unique_ptr<TCPPacket> makeEmptyPacket(uint8_t opcode) {
  // One byte: the opcode alone.
  return done(start(opcode, 1));
}

std::unique_ptr<TCPPacket> makeTextPacket(uint8_t opcode, const char* text) {
  // Opcode, u16 count, text bytes: the text "hi" gives 1 + 2 + 2 = 5 bytes.
  auto packet = start(opcode, 1 + 2 + wireLength(text));
  writeString(packet->file(), text);
  return done(std::move(packet));
}

std::unique_ptr<TCPPacket> makeU32Packet(uint8_t opcode, uint32_t value) {
  auto packet = start(opcode, 1 + 4);
  packet->file()->write_32(value);
  return done(std::move(packet));
}

// Copies 16 bytes from `hash`, so the caller must pass at least 16 readable bytes.
std::unique_ptr<TCPPacket> makeHashPacket(uint8_t opcode, const uint8_t* hash) {
  auto packet = start(opcode, 1 + 16);
  packet->file()->write(hash, 16);
  return done(std::move(packet));
}

// Nine bytes: opcode and two u32s.
std::unique_ptr<TCPPacket> makeServerStatusPacket(uint32_t files, uint32_t users) {
  auto packet = start(ControllerOp::ServerStatus, 1 + 8);
  packet->file()->write_32(files);
  packet->file()->write_32(users);
  return done(std::move(packet));
}

std::unique_ptr<TCPPacket> makeRecordPacket(uint8_t opcode, Serializable* record) {
  // Relies on `getSize` matching what `toNetwork` writes; `done`'s finish sets the length field
  // from what was written.
  auto packet = start(opcode, 1 + static_cast<size_t>(record->getSize()));
  record->toNetwork(packet->file());
  return done(std::move(packet));
}

std::unique_ptr<TCPPacket> makeRecordListPacket(uint8_t opcode, MetaList* list, int trailing) {
  // The default of -1, or any value past 255, sends no trailing byte; 187 with trailing 1 gets one
  // more byte.
  bool withTrailing = trailing >= 0 && trailing <= 0xFF;
  // The lock is held from measuring to saving, so the size and the written items come from the
  // same hold of the list.
  ListLock hold(list->getList());
  LL* items = list->getList();
  auto packet = start(
      opcode, 1 + static_cast<size_t>(Serializable::listSize(items)) + (withTrailing ? 1 : 0));
  Serializable::saveList(packet->file(), items, true);
  if (withTrailing) packet->file()->write_8(static_cast<uint32_t>(trailing));
  return done(std::move(packet));
}

std::unique_ptr<TCPPacket> makeDownloadAddedPacket(FileMeta* record, uint8_t priority) {
  // The path is counted twice in the length: once in the record's size as the record writes it,
  // and again as the wire string after the priority byte.
  const char* path = record->path.c_str();
  auto packet = start(ControllerOp::DownloadAdded,
                      1 + static_cast<size_t>(record->getSize()) + 1 + 2 + wireLength(path));
  record->toNetwork(packet->file());
  packet->file()->write_8(priority);
  writeString(packet->file(), path);
  return done(std::move(packet));
}

std::unique_ptr<TCPPacket> makeUploadAddedPacket(const std::string& fileName, UserMeta* user) {
  auto packet = start(ControllerOp::UploadAdded,
                      1 + 2 + wireLength(fileName.c_str()) + static_cast<size_t>(user->getSize()));
  writeString(packet->file(), fileName.c_str());
  user->toNetwork(packet->file());
  return done(std::move(packet));
}

std::unique_ptr<TCPPacket> makeShareDirsPacket(const std::vector<std::string>& directories) {
  // Only the first 65535 directories are counted and written; any more are dropped, so the u16
  // count matches the entries.
  size_t n = directories.size() < kMaxWireCount ? directories.size() : kMaxWireCount;
  size_t length = 1 + 2;
  for (size_t i = 0; i < n; ++i) length += 2 + wireLength(directories[i].c_str());
  auto packet = start(ControllerOp::ShareDirsReply, length);
  packet->file()->write_16(static_cast<uint32_t>(n));
  for (size_t i = 0; i < n; ++i) writeString(packet->file(), directories[i].c_str());
  return done(std::move(packet));
}

std::unique_ptr<TCPPacket> makeAvailabilityPacket(const uint8_t* hash,
                                                  const std::vector<ProgressRange>& ranges) {
  size_t n = ranges.size() < kMaxWireCount ? ranges.size() : kMaxWireCount;
  // Each range is 10 bytes (u32 start, u32 end, u16 counter); three ranges give 1 + 16 + 2 + 30 =
  // 49.
  auto packet = start(ControllerOp::AvailabilityReply, 1 + 16 + 2 + n * 10);
  i4_file* file = packet->file();
  file->write(hash, 16);
  file->write_16(static_cast<uint32_t>(n));
  for (size_t i = 0; i < n; ++i) {
    file->write_32(ranges[i].start);
    file->write_32(ranges[i].end);
    file->write_16(ranges[i].counter);
  }
  return done(std::move(packet));
}

std::unique_ptr<TCPPacket> makeStatsPacket(const DiskFigures& disk, uint32_t ownId,
                                           int connections) {
  // 21 bytes: opcode, three floats, u32 id, u16 connections and a u16 written as zero.
  auto packet = start(ControllerOp::StatsReply, 1 + 12 + 4 + 2 + 2);
  i4_file* file = packet->file();
  writeFloat(file, disk.tempFreeMiB);
  writeFloat(file, disk.incomingFreeMiB);
  writeFloat(file, disk.neededMiB);
  file->write_32(ownId);
  // Only the low 16 bits go: 70000 connections are sent as 4464.
  file->write_16(static_cast<uint32_t>(connections) & 0xFFFF);
  file->write_16(0);
  return done(std::move(packet));
}

std::unique_ptr<TCPPacket> makeDownloadStatusPacket(const std::vector<DownloadStatusRow>& rows) {
  size_t n = rows.size() < kMaxWireCount ? rows.size() : kMaxWireCount;
  // Each row is 13 bytes: u16 index, u8 status, float speed, u32 transferred, u8 availability, u8
  // sources.
  auto packet = start(ControllerOp::DownloadStatusList, 1 + 2 + n * 13);
  i4_file* file = packet->file();
  file->write_16(static_cast<uint32_t>(n));
  for (size_t i = 0; i < n; ++i) {
    // The index is the row's place in `rows`, not an identifier of the download.
    file->write_16(static_cast<uint32_t>(i));
    file->write_8(rows[i].status);
    writeFloat(file, rows[i].speed);
    file->write_32(rows[i].transferred);
    file->write_8(rows[i].availability);
    file->write_8(rows[i].sources);
  }
  return done(std::move(packet));
}

std::unique_ptr<TCPPacket> makeUploadStatusPacket(const std::vector<float>& rates) {
  size_t n = rates.size() < kMaxWireCount ? rates.size() : kMaxWireCount;
  // Six bytes per row: a u16 index and a float rate.
  auto packet = start(ControllerOp::UploadStatusList, 1 + 2 + n * 6);
  i4_file* file = packet->file();
  file->write_16(static_cast<uint32_t>(n));
  for (size_t i = 0; i < n; ++i) {
    file->write_16(static_cast<uint32_t>(i));
    writeFloat(file, rates[i]);
  }
  return done(std::move(packet));
}

std::unique_ptr<TCPPacket> makeInfoPacket(const ClientInfo& info) {
  const char* user = info.userName.c_str();
  const char* temp = info.transfers.tempDir.c_str();
  const char* incoming = info.transfers.incomingDir.c_str();
  // 45 fixed bytes with the opcode, then the three texts.
  auto packet = start(ControllerOp::InfoReply,
                      45 + wireLength(user) + wireLength(temp) + wireLength(incoming));
  i4_file* file = packet->file();
  file->write_16(kClientVersion);
  writeFloat(file, info.maxDownload);
  writeFloat(file, info.maxUpload);
  file->write_16(static_cast<uint32_t>(info.transfers.port) & 0xFFFF);
  // `maxCon` goes twice: here cut to 16 bits, and further on as a full u32. 70000 is sent as 4464
  // here and as 70000 there.
  file->write_16(static_cast<uint32_t>(info.maxCon) & 0xFFFF);
  writeString(file, user);
  writeString(file, temp);
  writeString(file, incoming);
  file->write_8(0);
  file->write_8(0);
  file->write_8(0);
  file->write_8(static_cast<uint32_t>(info.transfers.pmAllow) & 0xFF);
  file->write_8(static_cast<uint32_t>(info.transfers.saveCor) & 0xFF);
  file->write_8(static_cast<uint32_t>(info.transfers.verifyCancel) & 0xFF);
  file->write_16(static_cast<uint32_t>(info.adminDoorPort) & 0xFFFF);
  file->write_32(static_cast<uint32_t>(info.maxCon));
  file->write_32(info.buildDate);
  writeFloat(file, info.lineDown);
  file->write_32(info.processId);
  return done(std::move(packet));
}

// The month name must match one of the twelve entries exactly, case included. Mar is the third, so
// it adds 3 * 256 = 768; day 14 adds 14; each year past 2000 adds 65536.
uint32_t encodeBuildDate(const char* text) {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (text == nullptr) return 0;
  char month[8] = {};
  unsigned day = 0;
  unsigned year = 0;
  // The width of 7 keeps a long month word within the zeroed 8-byte buffer. Fewer than three
  // fields read gives 0.
  if (std::sscanf(text, "%7s %u %u", month, &day, &year) != 3) return 0;
  unsigned number = 0;
  for (unsigned i = 0; i < 12; ++i) {
    if (std::strcmp(month, kMonths[i]) == 0) number = i + 1;
  }
  // The year bound keeps `year - 2000` within 16 bits, so the sum fits a u32. The day is checked
  // only against 1 to 31, not against its month.
  if (number == 0 || year < 2000 || year > 2000 + 0xFFFF || day < 1 || day > 31) return 0;
  return (year - 2000) * 65536 + number * 256 + day;
}
