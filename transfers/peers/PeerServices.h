#pragma once
// What the peer protocol hands on to the parts of the transfers that own each message's meaning:
// the download pool, the upload pool, the friend list, the chat pool and the shared files. Each is
// a small interface that the owning class implements; a null one ignores what it would receive.
// Everything here runs on the task thread.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class BitField;
class FileList;
class FileMeta;
class Peer;
class PeerHandle;
class UserMeta;
class i4_file;

// The download pool's side: each hash operation finds the download of that file hash (ignoring
// the call when there is none) and passes the event to it.
class PeerDownloads {
 public:
  virtual ~PeerDownloads() = default;

  // 0x46: data holds exactly end - start bytes, the block [start, end) of the file.
  virtual void blockReceived(const uint8_t* hash, uint32_t start, uint32_t end, i4_file* data,
                             Peer* peer) = 0;
  // 0x48.
  virtual void fileNotFound(const uint8_t* hash, Peer* peer) = 0;
  // Size in bytes of the download's file, or -1 when there is no download of that hash; used to
  // widen an empty part map to one of every part.
  virtual int64_t fileSize(const uint8_t* hash) = 0;
  // 0x50, the map already widened.
  virtual void partMapReceived(const uint8_t* hash, Peer* peer, BitField* map) = 0;
  // 0x52 from that peer: the stream is positioned at the part hashes (u16 count, count x 16
  // bytes), which were checked to fit it.
  virtual void hashSetReceived(const uint8_t* hash, i4_file* partHashes, Peer* peer) = 0;
  // 0x59.
  virtual void fileNameReceived(const uint8_t* hash, const char* name, Peer* peer) = 0;
  // 0x5B: the sender offers itself as a source.
  virtual void addSource(const uint8_t* hash, UserMeta* user) = 0;
  // 0x55: the user granted an upload slot. The offer holds one use of the peer, given back when
  // the pool is done with it.
  virtual void offerConnection(PeerHandle offer) = 0;
  // 0x57.
  virtual void outOfParts(Peer* peer) = 0;
  // 0x5C.
  virtual void queueRank(Peer* peer, uint32_t rank) = 0;
  // The part map of a download shared while incomplete; false when there is none (the answer is
  // then the empty map, every part).
  virtual bool sharedPartMap(const uint8_t* hash, BitField* out) = 0;
};

// Three byte ranges [starts[i], ends[i]) of one file, as a part request carries them.
struct PartRequest {
  uint8_t hash[16];
  uint32_t starts[3];
  uint32_t ends[3];
};

// The upload pool's side.
class PeerUploads {
 public:
  virtual ~PeerUploads() = default;
  // 0x47.
  virtual void requestParts(Peer* peer, const PartRequest& request) = 0;
  // 0x56: the user ended the transfer on that connection.
  virtual void connectionClosed(Peer* peer) = 0;
  // 0x49: the user has the whole of that file.
  virtual void transferFinished(Peer* peer, const uint8_t* hash) = 0;
  // 0x54: the user asks for a place in the upload queue for that file.
  virtual void queueUser(Peer* peer, const uint8_t* hash) = 0;
};

// The friend list's side.
class PeerFriends {
 public:
  virtual ~PeerFriends() = default;
  virtual bool isFriend(UserMeta* user) = 0;
  // Whether that user lets us view its files (1) or not (0).
  virtual void setAllows(UserMeta* user, int allows) = 0;
  // 0x5F.
  virtual void storeDirectories(UserMeta* user, std::vector<std::string> names) = 0;
  // 0x60.
  virtual void storeFiles(UserMeta* user, const char* directory,
                          std::unique_ptr<FileList> files) = 0;
};

// The chat pool's side.
class PeerChat {
 public:
  virtual ~PeerChat() = default;
  // 0x4E; false refuses the text (the sender is told with 0x53).
  virtual bool onMessage(UserMeta* user, const char* text) = 0;
  // 0x53: the user refused our chat.
  virtual void chatRefused(UserMeta* user) = 0;
};

// Who may view our shared files (the transfer option frAllow).
namespace ViewPermission {
constexpr int Everyone = 0;
constexpr int FriendsOnly = 1;
constexpr int Nobody = 2;
}  // namespace ViewPermission

// What a peer may be told about one shared file, copied while the shared list is held: the
// completion thread gives a record its finished path or deletes it (a corrupt download) while
// the task thread answers, so an answer is written from this copy, never from the record.
struct SharedFileFacts {
  std::string name;
  // On disk in full (the record has a path); otherwise a download shared while incomplete, whose
  // part map the download pool gives.
  bool complete = false;
  // In part order; empty for a one-part file.
  std::vector<std::array<uint8_t, 16>> partHashes;
};

// The facts of a record; the caller holds what guards it.
void copySharedFileFacts(const FileMeta& file, SharedFileFacts* out);

// The shared files and the transfer options the protocol reads.
class PeerShares {
 public:
  virtual ~PeerShares() = default;
  // Every shared file (complete, or shared while downloading: those have no path). Records change
  // on other threads: walk them only under the list's lock and keep copies, not pointers.
  virtual FileList* getSharedFiles() = 0;
  // The facts of the shared file of that hash; false when none is shared.
  virtual bool sharedFileFacts(const uint8_t* hash, SharedFileFacts* out) = 0;
  // The shared directories in the order of the share list.
  virtual std::vector<std::string> listShareDirectories() = 0;
  // The file list of a shared directory ("!Incomplete Files" names the shared downloads), or
  // null.
  virtual FileList* findShareDirectory(const char* name) = 0;
  // ViewPermission; any other value answers nobody.
  virtual int viewPermission() = 0;
  // The own listening port.
  virtual int listenPort() = 0;
};

struct PeerServices {
  PeerDownloads* downloads = nullptr;
  PeerUploads* uploads = nullptr;
  PeerFriends* friends = nullptr;
  PeerChat* chat = nullptr;
  PeerShares* shares = nullptr;
};
