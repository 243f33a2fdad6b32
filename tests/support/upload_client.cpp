/*
 * Wires an upload pool serving one file to a loopback client, and drives a fake downloader's slot
 * request until it gets an answer.
 */
#include "support/upload_client.h"

namespace peertest {

bool OneSharedFile::findShared(const uint8_t* h, SharedFile* out) {
  // Only the exact 16-byte hash matches; the file found is served as file.bin.
  if (std::string(reinterpret_cast<const char*>(h), 16) != hash) return false;
  *out = {path, "file.bin", 0};
  return true;
}

void attachUploads(Client& c, UploadPool& uploads) {
  c.serveWith([&](PeerServices& services) { services.uploads = &uploads; }, &uploads);
}

ServedDownloader::ServedDownloader(Client& c, const std::string& path, const std::string& hash,
                                   uint8_t userHash)
    : client(c), files(hash, path), uploads(c.b.list, files, c.b.options) {
  attachUploads(c, uploads);
  fake = greet(c, userHash);
}

bool ServedDownloader::askSlot(PeerFrame* answer) {
  fake->sendPacket(0x54, files.hash);
  return client.until([&] {
    uploads.run(0);
    return fake->poll(answer);
  });
}

}  // namespace peertest
