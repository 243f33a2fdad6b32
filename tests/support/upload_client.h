#pragma once
// The upload pool on a loopback client: one shared file to serve and the client's peers wired to
// the pool (their upload messages and peer events).
#include <memory>
#include <string>
#include <utility>

#include "support/peer_client.h"
#include "transfers/uploads/UploadPool.h"

namespace peertest {

// One complete shared file at path under the 16-byte hash.
struct OneSharedFile : UploadFiles {
  OneSharedFile() = default;
  OneSharedFile(std::string h, std::string p) : hash(std::move(h)), path(std::move(p)) {}
  std::string hash, path;
  bool findShared(const uint8_t* h, SharedFile* out) override;
  PartialFile* findPartial(const uint8_t*) override { return nullptr; }
  float socketUploadRate() override { return socketRate; }
  float socketRate = 0;
};

void attachUploads(Client& c, UploadPool& uploads);

// An upload pool serving the file at path under hash, wired to the client, and a fake downloader
// greeted on the client under userHash.
struct ServedDownloader {
  ServedDownloader(Client& c, const std::string& path, const std::string& hash, uint8_t userHash);
  // Asks for an upload slot (0x54) and runs the pool until the downloader hears back: the first
  // frame it received, false when none came in time.
  bool askSlot(PeerFrame* answer);

  Client& client;
  OneSharedFile files;
  UploadPool uploads;
  std::unique_ptr<FakePeer> fake;
};

}  // namespace peertest
