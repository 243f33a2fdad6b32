// A progress record (<n>.part.met) read from arbitrary bytes and resumed: the record reader, the
// gap tags and the progress tags must turn any input into a clean failure or a sane file.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/FileMeta.h"
#include "support/recording_transfer_host.h"
#include "transfers/partial/GapList.h"
#include "transfers/partial/PartialFile.h"
#include "v4oru/file/file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 20) return 0;
  std::vector<uint8_t> bytes(data, data + size);
  {
    i4_ram_file_class in(bytes.data(), static_cast<uint32_t>(bytes.size()), 0);
    GapList gaps;
    gaps.readFrom(&in);
  }
  i4_ram_file_class in(bytes.data(), static_cast<uint32_t>(bytes.size()), 0);
  FileMeta record;
  if (!readProgressRecord(&in, record)) return 0;
  testsupport::RecordingOwner owner;
  // A temp directory that does not exist: nothing is ever opened or written.
  testsupport::RecordingPartialServices services("/nonexistent/quorvex-fuzz",
                                                 "/nonexistent/quorvex-fuzz");
  PartialFile file(&owner, &services);
  file.loadFromInfo(record);
  // The gaps a record leaves must lie inside the file and never overlap.
  int64_t missing = file.missingBytesIn(0, file.getSize());
  if (missing < 0 || missing > file.getSize()) __builtin_trap();
  int64_t sum = 0;
  for (const Gap& g : file.gaps()) {
    if (g.start < 0 || g.end > file.getSize() || g.end <= g.start) __builtin_trap();
    sum += g.end - g.start;
  }
  if (sum != missing) __builtin_trap();
  return 0;
}
