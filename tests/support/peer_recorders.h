#pragma once
// Recording stand-ins for what the peer protocol feeds: the download pool, the upload pool, the
// friend list, the chat pool, the shared files, the peer-event listeners and the network gateway.
// Each call is logged as one line of text, so tests compare what happened with a list.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/FileList.h"
#include "core/NetworkGateway.h"
#include "transfers/peers/PeerEventHandler.h"
#include "transfers/peers/PeerHandle.h"
#include "transfers/peers/PeerServices.h"

namespace testsupport {

// A thread-safe list of event lines.
class EventLog {
 public:
  void add(const std::string& line);
  std::vector<std::string> take();
  std::vector<std::string> lines() const;
  bool contains(const std::string& line) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// "name:added <peer name>", "name:removed <peer name>", "name:failed <ip> <port>".
class RecordingListener : public PeerEventHandler {
 public:
  RecordingListener(EventLog& log, std::string name) : log_(log), name_(std::move(name)) {}
  void peerAdded(Peer* peer) override;
  void peerRemoved(Peer* peer) override;
  // "name:replaced <from name>"; a held peer's use moves to the replacing one.
  void peerReplaced(Peer* from, Peer* to) override;
  void connectFailed(uint32_t ip, int port) override;
  // Takes a use of every peer added (and keeps it), like a source that holds its connection.
  bool holdPeers = false;
  // The peers held (task thread), forgotten when removed.
  std::vector<Peer*> held;

 private:
  EventLog& log_;
  std::string name_;
};

// Every service with the hash shown as its first byte in hex ("block 1f 0 3 abc").
class RecordingServices : public PeerDownloads,
                          public PeerUploads,
                          public PeerFriends,
                          public PeerChat,
                          public PeerShares {
 public:
  explicit RecordingServices(EventLog& log) : log_(log) {}
  ~RecordingServices() override;
  PeerServices services();

  void blockReceived(const uint8_t* hash, uint32_t start, uint32_t end, i4_file* data,
                     Peer* peer) override;
  void fileNotFound(const uint8_t* hash, Peer* peer) override;
  int64_t fileSize(const uint8_t* hash) override;
  void partMapReceived(const uint8_t* hash, Peer* peer, BitField* map) override;
  void hashSetReceived(const uint8_t* hash, i4_file* partHashes, Peer* peer) override;
  void fileNameReceived(const uint8_t* hash, const char* name, Peer* peer) override;
  void addSource(const uint8_t* hash, UserMeta* user) override;
  void offerConnection(PeerHandle offer) override;
  void outOfParts(Peer* peer) override;
  void queueRank(Peer* peer, uint32_t rank) override;
  bool sharedPartMap(const uint8_t* hash, BitField* out) override;

  void requestParts(Peer* peer, const PartRequest& request) override;
  void connectionClosed(Peer* peer) override;
  void transferFinished(Peer* peer, const uint8_t* hash) override;
  void queueUser(Peer* peer, const uint8_t* hash) override;

  bool isFriend(UserMeta* user) override;
  void setAllows(UserMeta* user, int allows) override;
  void storeDirectories(UserMeta* user, std::vector<std::string> names) override;
  void storeFiles(UserMeta* user, const char* directory, std::unique_ptr<FileList> files) override;

  bool onMessage(UserMeta* user, const char* text) override;
  void chatRefused(UserMeta* user) override;

  FileList* getSharedFiles() override { return &shared; }
  bool sharedFileFacts(const uint8_t* hash, SharedFileFacts* out) override;
  std::vector<std::string> listShareDirectories() override;
  FileList* findShareDirectory(const char* name) override;
  int viewPermission() override { return permission; }
  int listenPort() override { return port; }

  // Shares one file into `shared` (and into the directory, when given): hash filled with the
  // byte, a name, a size tag, part hashes filled with 0xA0 + i, and a path unless incomplete.
  FileMeta* share(uint8_t hashByte, const char* name, int size, int parts, bool complete,
                  const char* directory = nullptr);

  // Download file sizes by first hash byte; other hashes have no download.
  std::map<uint8_t, int64_t> downloadSizes;
  // Part maps of incomplete shared downloads by first hash byte.
  std::map<uint8_t, std::string> partMaps;
  std::vector<std::string> directoryOrder;
  std::map<std::string, std::unique_ptr<FileList>> directories;
  FileList shared;
  int permission = ViewPermission::Everyone;
  bool friendly = false;
  bool acceptChat = true;
  int port = 0;
  // Peers offered with 0x55, each holding its use.
  std::vector<PeerHandle> offered;

 private:
  EventLog& log_;
};

// A network gateway with no server side behind it: no call-back, no source requests, nothing
// published; the addresses are the option store's.
class NoServerSide : public NetworkGateway {
 public:
  using NetworkGateway::NetworkGateway;
  void start() override {}
  void stop() override {}
  DownloadSources* createDownloadSources() override { return nullptr; }
};

// A gateway whose call-back answer is set by the test; it counts the requests.
class RecordingNetworkGateway : public NetworkGateway {
 public:
  using NetworkGateway::NetworkGateway;
  void start() override {}
  void stop() override {}
  bool requestCallback(UserMeta* user) override;
  DownloadSources* createDownloadSources() override { return nullptr; }
  uint32_t getServerIp() override { return serverIp; }
  int getServerPort() override { return serverPort; }
  bool answer = true;
  std::atomic<int> requests{0};
  uint32_t serverIp = 0;
  int serverPort = 0;
};

}  // namespace testsupport
