// Feeds bytes to the readers of file, user and server records and of their lists; the first byte
// picks the reader. A record that reads must write again without failing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "core/FileList.h"
#include "core/FileMeta.h"
#include "core/UserList.h"
#include "core/UserMeta.h"
#include "servers/ServerList.h"
#include "servers/ServerMeta.h"
#include "v4oru/error/error.h"
#include "v4oru/file/file.h"
#include "v4oru/memory/malloc4.h"

namespace {

// Writes the record back in the form it was read from. Any failure aborts, so the fuzzer reports a
// record that reads but cannot be written. The written bytes are released with i4_free.
void rewrite(Serializable* record, bool disk) {
  i4_ram_file_class out(nullptr, 0, 1024);
  bool ok = disk ? record->toBytes(&out) : record->toNetwork(&out);
  if (!ok) std::abort();
  i4_free(out.get_data());
}

void readRecord(Meta* record, i4_file* in, bool disk) {
  // The record is deleted on return, and a failed read skips the rewrite.
  std::unique_ptr<Meta> owned(record);
  bool ok = disk ? record->fromDisk(in) : record->fromNetwork(in);
  if (ok) rewrite(record, disk);
}

void readList(MetaList* list, i4_file* in, bool disk) {
  try {
    // A reader that raises i4_err is caught and its result is ignored. Whatever part was read is
    // still written back, so a half-read list must stay writable.
    bool ok = disk ? list->fromDisk(in) : list->fromNetwork(in);
    (void)ok;
  } catch (const i4_err&) {
  }
  rewrite(list, disk);
  list->clear();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Inputs over 1 << 20 = 1048576 bytes are skipped. The first byte picks the reader, and the rest
  // is the stream.
  if (size < 1 || size > 1 << 20) return 0;
  i4_ram_file_class in(const_cast<uint8_t*>(data + 1), static_cast<uint32_t>(size - 1), 0);
  // For example, 13 % 10 = 3 reads a UserMeta in network form, and 9, 19 and so on fall to the
  // default case.
  switch (data[0] % 10) {
    case 0:
      readRecord(new FileMeta(), &in, true);
      break;
    case 1:
      readRecord(new FileMeta(), &in, false);
      break;
    case 2:
      readRecord(new UserMeta(), &in, true);
      break;
    case 3:
      readRecord(new UserMeta(), &in, false);
      break;
    case 4:
      readRecord(new ExServer(), &in, true);
      break;
    case 5:
      readRecord(new ExServer(), &in, false);
      break;
    case 6: {
      FileList list;
      readList(&list, &in, false);
      break;
    }
    case 7: {
      UserList list;
      readList(&list, &in, true);
      break;
    }
    case 8: {
      ExServerList list;
      readList(&list, &in, true);
      break;
    }
    default: {
      ExServerList list;
      readList(&list, &in, false);
      break;
    }
  }
  return 0;
}
