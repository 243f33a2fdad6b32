#pragma once
// The upload pool on a loopback client: one shared file to serve and the client's peers wired to
// the pool (their upload messages and peer events).
#include <string>

#include "support/peer_client.h"
#include "transfers/uploads/UploadPool.h"

namespace peertest {

// One complete shared file at path under the 16-byte hash.
struct OneSharedFile : UploadFiles {
  std::string hash, path;
  bool findShared(const uint8_t* h, SharedFile* out) override;
  PartialFile* findPartial(const uint8_t*) override { return nullptr; }
  float socketUploadRate() override { return 0; }
};

void attachUploads(Client& c, UploadPool& uploads);

}  // namespace peertest
