#include "support/upload_client.h"

namespace peertest {

bool OneSharedFile::findShared(const uint8_t* h, SharedFile* out) {
  if (std::string(reinterpret_cast<const char*>(h), 16) != hash) return false;
  *out = {path, "file.bin", 0};
  return true;
}

void attachUploads(Client& c, UploadPool& uploads) {
  c.serveWith([&](PeerServices& services) { services.uploads = &uploads; }, &uploads);
}

}  // namespace peertest
