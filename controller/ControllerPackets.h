#pragma once
// The packets the client sends to a remote controller, each built as one frame of its final
// length: texts and events (56, 171, 180 to 190, 193, 195) and the replies and status lists (170,
// 172 to 175, 197 to 199). Strings go as u16 length and bytes, floats as their four IEEE bytes,
// records in their network forms.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "controller/TransferAccess.h"
#include "foundation/Packet.h"

class MetaList;
class Serializable;
class FileMeta;
class UserMeta;

namespace ControllerOp {
// Requests.
inline constexpr uint8_t Login = 100;
inline constexpr uint8_t Stop = 101;
inline constexpr uint8_t Command = 102;
inline constexpr uint8_t ConnectServer = 200;
inline constexpr uint8_t DisconnectServer = 201;
inline constexpr uint8_t Search = 202;
inline constexpr uint8_t SearchNextServer = 203;
inline constexpr uint8_t MoreResults = 204;
inline constexpr uint8_t SearchUsers = 205;
inline constexpr uint8_t SearchUsersNextServer = 206;
inline constexpr uint8_t DownloadResult = 207;
inline constexpr uint8_t PauseDownload = 208;
inline constexpr uint8_t ResumeDownload = 209;
inline constexpr uint8_t CancelDownload = 210;
inline constexpr uint8_t DownloadPriority = 211;
inline constexpr uint8_t Nothing212 = 212;
inline constexpr uint8_t ServerList = 213;
inline constexpr uint8_t Nothing214 = 214;
inline constexpr uint8_t ShareDirs = 215;
inline constexpr uint8_t Nothing216 = 216;
inline constexpr uint8_t DownloadStatusOn = 217;
inline constexpr uint8_t DownloadStatusOff = 218;
inline constexpr uint8_t UploadStatusOn = 219;
inline constexpr uint8_t UploadStatusOff = 220;
inline constexpr uint8_t RemoveServer = 221;
inline constexpr uint8_t AddServer = 222;
inline constexpr uint8_t ServerPriority = 223;
inline constexpr uint8_t SharedFiles = 224;
inline constexpr uint8_t Info = 225;
inline constexpr uint8_t DownloadRecord = 226;
inline constexpr uint8_t Availability = 227;
inline constexpr uint8_t Stats = 228;
// Packets to the controller.
inline constexpr uint8_t Text = 56;
inline constexpr uint8_t ServerListReply = 170;
inline constexpr uint8_t FriendsChanged = 171;
inline constexpr uint8_t ShareDirsReply = 172;
inline constexpr uint8_t SharedFilesReply = 173;
inline constexpr uint8_t AvailabilityReply = 174;
inline constexpr uint8_t StatsReply = 175;
inline constexpr uint8_t UserMessage = 180;
inline constexpr uint8_t PrintedText = 181;
inline constexpr uint8_t ServerConnected = 182;
inline constexpr uint8_t ServerDisconnected = 183;
inline constexpr uint8_t ServerStatus = 184;
inline constexpr uint8_t SearchingServer = 185;
inline constexpr uint8_t SearchResult = 186;
inline constexpr uint8_t SearchResults = 187;
inline constexpr uint8_t DownloadAdded = 188;
inline constexpr uint8_t DownloadRemoved = 189;
inline constexpr uint8_t UploadAdded = 190;
inline constexpr uint8_t UploadRemoved = 193;
inline constexpr uint8_t HashingStatus = 195;
inline constexpr uint8_t DownloadStatusList = 197;
inline constexpr uint8_t UploadStatusList = 198;
inline constexpr uint8_t InfoReply = 199;
}  // namespace ControllerOp

// The client's version number as pref.met and the information reply carry it.
constexpr uint16_t kClientVersion = 1045;

// The fields of the information reply (199) that are not fixed.
struct ClientInfo {
  float maxDownload = 0;
  float maxUpload = 0;
  TransferSettings transfers;
  int maxCon = 0;
  std::string userName;
  int adminDoorPort = 0;
  uint32_t buildDate = 0;
  float lineDown = 0;
  uint32_t processId = 0;
};

// An opcode alone.
std::unique_ptr<TCPPacket> makeEmptyPacket(uint8_t opcode);
// The opcode and one wire string (null counts as empty; a longer text than a u16 can count is
// cut).
std::unique_ptr<TCPPacket> makeTextPacket(uint8_t opcode, const char* text);
std::unique_ptr<TCPPacket> makeU32Packet(uint8_t opcode, uint32_t value);
std::unique_ptr<TCPPacket> makeHashPacket(uint8_t opcode, const uint8_t* hash);
// 184: u32 files, u32 users.
std::unique_ptr<TCPPacket> makeServerStatusPacket(uint32_t files, uint32_t users);
// The opcode and one record's network form.
std::unique_ptr<TCPPacket> makeRecordPacket(uint8_t opcode, Serializable* record);
// The opcode and the list's network form taken under its lock, then the trailing byte when it is
// 0 to 255 (the more-results flag of 187).
std::unique_ptr<TCPPacket> makeRecordListPacket(uint8_t opcode, MetaList* list, int trailing = -1);
// 188: the record, the priority, the record's path.
std::unique_ptr<TCPPacket> makeDownloadAddedPacket(FileMeta* record, uint8_t priority);
// 190: the file name, the peer's network form.
std::unique_ptr<TCPPacket> makeUploadAddedPacket(const std::string& fileName, UserMeta* user);
// 172.
std::unique_ptr<TCPPacket> makeShareDirsPacket(const std::vector<std::string>& directories);
// 174.
std::unique_ptr<TCPPacket> makeAvailabilityPacket(const uint8_t* hash,
                                                  const std::vector<ProgressRange>& ranges);
// 175.
std::unique_ptr<TCPPacket> makeStatsPacket(const DiskFigures& disk, uint32_t ownId,
                                           int connections);
// 197 and 198.
std::unique_ptr<TCPPacket> makeDownloadStatusPacket(const std::vector<DownloadStatusRow>& rows);
std::unique_ptr<TCPPacket> makeUploadStatusPacket(const std::vector<float>& rates);
// 199.
std::unique_ptr<TCPPacket> makeInfoPacket(const ClientInfo& info);

// A build date text "Mmm d yyyy" as (year - 2000) * 65536 + month * 256 + day; 0 when the text is
// not three such fields, the year is before 2000 or the day is not 1 to 31.
uint32_t encodeBuildDate(const char* text);
