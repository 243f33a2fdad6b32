// The MP3 and AVI readers over arbitrary bytes: any input gives a clean result, never a read
// outside the bytes, a huge allocation or an arithmetic fault in the figures derived from it.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/FileMeta.h"
#include "transfers/importers/AVIImporter.h"
#include "transfers/importers/MP3Info.h"
#include "v4oru/file/file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 20) return 0;
  std::vector<uint8_t> bytes(data, data + size);
  {
    i4_ram_file_class in(bytes.data(), static_cast<uint32_t>(bytes.size()), 0);
    MP3Info info;
    if (info.read(&in, "fuzz.mp3") == 0) {
      if (info.getBitrate() < 0 || info.getLengthSeconds() < 0) __builtin_trap();
      (void)info.getFrameCount();
      (void)info.getLengthString();
      (void)info.getVersionString();
      (void)info.id3Tag().getGenreName();
    }
  }
  i4_ram_file_class in(bytes.data(), static_cast<uint32_t>(bytes.size()), 0);
  AviVideo video;
  if (AVIImporter::readHeaderList(&in, video)) (void)AVIImporter::lengthText(video);
  return 0;
}
