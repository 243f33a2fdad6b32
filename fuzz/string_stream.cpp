// Feeds bytes to the stream-form readers: counted strings (whole, with a maximum, fixed) and the
// little-endian integer readers, as a record decoder would mix them.
#include <cstddef>
#include <cstdint>

#include "v4oru/error/error.h"
#include "v4oru/file/file.h"
#include "v4oru/string/string.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0x100000) return 0;
  i4_ram_file_class file(const_cast<uint8_t*>(data), static_cast<uint32_t>(size), 0);
  try {
    while (file.tell() < file.size()) {
      switch (file.read_8() % 5) {
        case 0:
          i4_string::read(&file);
          break;
        case 1:
          i4_string::read_max(file.read_8(), &file);
          break;
        case 2:
          i4_string::read_fixed(&file, file.read_8());
          break;
        case 3:
          file.read_32();
          break;
        default:
          file.read_16();
          break;
      }
    }
  } catch (const i4_err&) {
  }
  return 0;
}
