// Part selection: the order of the parts, the blocks picked for sources with different part
// maps, and the source counters.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <vector>

#include "foundation/BitField.h"
#include "foundation/FileHash.h"
#include "foundation/TaskThread.h"
#include "transfers/partial/DLProgress.h"
#include "transfers/partial/GapList.h"

namespace {

constexpr int64_t P = kPartSize;
constexpr int64_t kBlock = 184320;

BitField mapOf(int count, std::initializer_list<int> parts) {
  BitField map(count);
  for (int i : parts) map.set(i, true);
  return map;
}

std::vector<int64_t> startsOf(const DLProgress& progress) {
  std::vector<int64_t> out;
  for (const auto& e : progress.partOrder()) out.push_back(e.start);
  return out;
}

int countAt(const DLProgress& progress, int64_t position) {
  for (const GapCounter& c : progress.counters())
    if (c.start <= position && position < c.end) return c.count;
  return -1;
}

TEST(DLProgress, NewDownloadHasOneEntryPerPartInRandomOrder) {
  TaskThreadScope taskThread;  // the test runs the slices by hand
  const int64_t size = 2 * P + 5;
  GapList missing;
  missing.append({0, size});
  std::set<std::vector<int64_t>> orders;
  for (int round = 0; round < 40; ++round) {
    DLProgress progress;
    progress.rebuild(&missing, size);
    ASSERT_EQ(progress.counters().size(), 1u);
    EXPECT_EQ(progress.counters()[0].end, size);
    EXPECT_EQ(progress.counters()[0].count, 0);
    auto starts = startsOf(progress);
    EXPECT_EQ(std::set<int64_t>(starts.begin(), starts.end()), (std::set<int64_t>{0, P, 2 * P}));
    orders.insert(starts);
  }
  EXPECT_GT(orders.size(), 1u);

  // A size that is a multiple of the part size: the empty last part gets no entry.
  GapList exact;
  exact.append({0, 2 * P});
  DLProgress progress;
  progress.rebuild(&exact, 2 * P);
  EXPECT_EQ(progress.partOrder().size(), 2u);
}

TEST(DLProgress, ResumedDownloadSortsByReceivedThenBySources) {
  TaskThreadScope taskThread;  // the test runs the slices by hand
  const int64_t size = 3 * P;
  GapList missing;
  missing.append({P / 2, P});      // part 0 half received
  missing.append({2 * P, 3 * P});  // part 2 nothing; part 1 complete
  DLProgress progress;
  progress.rebuild(&missing, size);
  EXPECT_EQ(startsOf(progress), (std::vector<int64_t>{0, 2 * P}));
  EXPECT_EQ(countAt(progress, 0), 2000);
  EXPECT_EQ(countAt(progress, P + 10), 2000);
  EXPECT_EQ(countAt(progress, P / 2), 0);

  // Equal received bytes: the part fewer sources have comes first.
  GapList none;
  none.append({0, size});
  DLProgress equal;
  equal.rebuild(&none, size);
  BitField two = mapOf(3, {0, 1});
  BitField one = mapOf(3, {0});
  equal.addSourceParts(&two);
  equal.addSourceParts(&one);
  EXPECT_EQ(startsOf(equal), (std::vector<int64_t>{2 * P, P, 0}));
  EXPECT_EQ(countAt(equal, 10), 2);
  EXPECT_EQ(countAt(equal, P + 10), 1);
  equal.removeSourceParts(&two);
  EXPECT_EQ(countAt(equal, 10), 1);
  EXPECT_EQ(countAt(equal, P + 10), 0);
  std::vector<int> sources;
  for (const auto& e : equal.partOrder()) sources.push_back(e.sources);
  EXPECT_EQ(sources, (std::vector<int>{0, 0, 1}));
}

TEST(DLProgress, PickBlockTakesTheSourcesBestPartInBlocks) {
  TaskThreadScope taskThread;  // the test runs the slices by hand
  const int64_t size = 2 * P + 300000;
  GapList missing;
  missing.append({0, size});
  DLProgress progress;
  progress.rebuild(&missing, size);
  BitField onlyLast = mapOf(3, {2});

  int64_t s1 = 0, e1 = 0, s2 = 0, e2 = 0;
  ASSERT_TRUE(progress.pickBlock(&onlyLast, s1, e1));
  EXPECT_EQ(s1, 2 * P);
  EXPECT_EQ(e1, 2 * P + kBlock);
  EXPECT_GE(countAt(progress, s1), 1000);
  ASSERT_TRUE(progress.pickBlock(&onlyLast, s2, e2));
  EXPECT_EQ(s2, e1);
  EXPECT_EQ(e2, size);
  int64_t s3 = 0, e3 = 0;
  EXPECT_FALSE(progress.pickBlock(&onlyLast, s3, e3));

  // A request given up makes the range free again.
  progress.unmarkRequested(s1, e1);
  ASSERT_TRUE(progress.pickBlock(&onlyLast, s3, e3));
  EXPECT_EQ(s3, s1);

  BitField empty;
  EXPECT_FALSE(progress.pickBlock(&empty, s3, e3));
  EXPECT_FALSE(progress.pickBlock(nullptr, s3, e3));
}

TEST(DLProgress, OversizedPartMapNeverTouchesCountersBeyondTheFile) {
  TaskThreadScope taskThread;   // the test runs the slices by hand
  const int64_t size = P + 10;  // two parts
  GapList missing;
  missing.append({0, size});
  DLProgress progress;
  progress.rebuild(&missing, size);
  BitField huge(BitField::kMaxCount);
  huge.setAll(true);
  progress.addSourceParts(&huge);
  auto counters = progress.counters();
  ASSERT_EQ(counters.size(), 1u);
  EXPECT_EQ(counters[0].end, size);
  EXPECT_EQ(counters[0].count, 1);
  progress.removeSourceParts(&huge);
  EXPECT_EQ(progress.counters()[0].count, 0);
  EXPECT_FLOAT_EQ(progress.getAvailability(), 0.0f);
}

TEST(DLProgress, LastPartOfAFileBeyond4GiBIsRequested) {
  TaskThreadScope taskThread;  // the test runs the slices by hand
  const int64_t size = int64_t{5000} * 1000 * 1000;
  const int parts = static_cast<int>(size / P + 1);
  GapList missing;
  missing.append({0, size});
  DLProgress progress;
  progress.rebuild(&missing, size);
  EXPECT_EQ(progress.partOrder().size(), static_cast<size_t>(parts));
  BitField last = mapOf(parts, {parts - 1});
  progress.addSourceParts(&last);
  int64_t start = 0, end = 0;
  ASSERT_TRUE(progress.pickBlock(&last, start, end));
  EXPECT_EQ(start, (parts - 1) * P);
  EXPECT_GT(start, int64_t{1} << 32);
  EXPECT_EQ(end, start + kBlock);
  EXPECT_EQ(countAt(progress, start), 1001);
}

}  // namespace
