#include "support/upload_client.h"

namespace peertest {

bool OneSharedFile::findShared(const uint8_t* h, SharedFile* out) {
  if (std::string(reinterpret_cast<const char*>(h), 16) != hash) return false;
  *out = {path, "file.bin", 0};
  return true;
}

void attachUploads(Client& c, UploadPool& uploads) {
  PeerSetup setup;
  setup.options = &c.b.options;
  setup.pool = c.pool.get();
  setup.connector = c.connector.get();
  setup.services = c.b.services.services();
  setup.services.uploads = &uploads;
  c.b.list.configure(setup);
  c.b.list.addListener(&uploads);
}

}  // namespace peertest
