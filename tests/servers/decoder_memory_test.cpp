// What one maximal frame body can make each record decoder keep in memory: the body packed with
// the smallest items the decoder accepts, which cost the most per byte.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/FileList.h"
#include "core/UserList.h"
#include "foundation/Meta.h"
#include "foundation/MetaList.h"
#include "foundation/MetaTag.h"
#include "foundation/Packet.h"
#include "servers/ServerList.h"
#include "support/capture_ui.h"
#include "support/heap_usage.h"
#include "v4oru/file/file.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A body of kMaxFrameLength bytes: a u32 count, then as many copies of the item as fit.
Bytes maximalBody(const Bytes& item) {
  size_t n = (kMaxFrameLength - 4) / item.size();
  Bytes body;
  body.reserve(kMaxFrameLength);
  for (int i = 0; i < 4; ++i) body.push_back(static_cast<uint8_t>(n >> (8 * i)));
  for (size_t i = 0; i < n; ++i) body.insert(body.end(), item.begin(), item.end());
  body.resize(kMaxFrameLength, 0);
  return body;
}

// Heap bytes the list holds after decoding, then empties it.
template <class List>
size_t listCost(i4_file* in, size_t before) {
  List list;
  list.fromNetwork(in);
  size_t cost = testsupport::liveHeapBytes() - before;
  list.clear();
  return cost;
}

TEST(DecoderMemory, AMaximalFrameCostsAtMostFourTimesItsSize) {
  initTagNames();
  testsupport::CaptureUI ui;
  const Bytes emptyTagList = {0, 0, 0, 0};
  // Hash, client ID or reserved field, port or date, an empty tag list.
  const Bytes emptyRecord(26, 0);
  struct Case {
    const char* name;
    Bytes item;
    std::function<size_t(i4_file*, size_t)> decode;
  };
  const Case cases[] = {
      {"record of nameless bool tags",
       {5, 0, 0, 1},
       [](i4_file* in, size_t before) {
         Meta record;
         record.fromNetwork(in);
         return testsupport::liveHeapBytes() - before;
       }},
      {"record list of empty records", emptyTagList, listCost<MetaList>},
      {"file list", emptyRecord, listCost<FileList>},
      {"user list", emptyRecord, listCost<UserList>},
      {"server list", emptyRecord, listCost<ExServerList>},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes body = maximalBody(c.item);
    i4_ram_file_class in(body.data(), static_cast<uint32_t>(body.size()), 0);
    size_t cost = c.decode(&in, testsupport::liveHeapBytes());
    EXPECT_LE(cost, 4u * kMaxFrameLength) << cost / (1024 * 1024) << " MiB";
  }
}

}  // namespace
