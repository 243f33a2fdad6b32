// Missing-range sets and range counters: the set operations as tables, the counter rule, and the
// stored form of a gap list.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support/capture_ui.h"
#include "transfers/partial/GapCounterList.h"
#include "transfers/partial/GapList.h"
#include "v4oru/file/file.h"
#include "v4oru/memory/malloc4.h"

namespace {

using Gaps = std::vector<std::pair<int64_t, int64_t>>;

// Copies the gaps in the list's own order, so a comparison also checks where a remainder or a
// joined gap ends up.
Gaps listOf(const GapList& list) {
  Gaps out;
  for (const Gap& g : list.gaps()) out.emplace_back(g.start, g.end);
  return out;
}

// Appends as given, without sorting, so a case can start from an unsorted list such as {{50, 60},
// {0, 10}}.
void load(GapList& list, const Gaps& gaps) {
  list.clear();
  for (auto [s, e] : gaps) list.append({s, e});
}

TEST(GapList, FillAndAddKeepTheSetAndItsOrder) {
  struct Op {
    char kind;  // 'f' fill, 'a' addGap
    int64_t start, end;
  };
  struct Case {
    const char* name;
    Gaps before;
    std::vector<Op> ops;
    Gaps after;
  };
  // Five times 2^30, so positions near it need more than 32 bits.
  const int64_t big = int64_t{5} << 30;
  const Case cases[] = {
      {"fill the whole gap", {{0, 1000}}, {{'f', 0, 1000}}, {}},
      {"split: remainder at the end", {{0, 1000}}, {{'f', 100, 200}}, {{0, 100}, {200, 1000}}},
      {"split then fill the head", {{0, 1000}}, {{'f', 100, 200}, {'f', 0, 100}}, {{200, 1000}}},
      {"fill over several gaps",
       {{0, 10}, {20, 30}, {40, 50}, {60, 70}},
       {{'f', 5, 45}},
       {{0, 5}, {45, 50}, {60, 70}}},
      {"remainder is not visited again",
       {{0, 100}, {200, 300}},
       {{'f', 50, 60}},
       {{0, 50}, {200, 300}, {60, 100}}},
      {"fill bytes that are not missing", {{10, 20}}, {{'f', 30, 40}, {'f', 5, 5}}, {{10, 20}}},
      {"add inside a gap changes nothing", {{0, 100}}, {{'a', 10, 20}}, {{0, 100}}},
      {"add touching two gaps joins them", {{0, 10}, {20, 30}}, {{'a', 10, 20}}, {{0, 30}}},
      {"add overlapping joins into the first", {{50, 60}, {0, 10}}, {{'a', 5, 55}}, {{0, 60}}},
      {"add covering a gap", {{40, 50}}, {{'a', 0, 100}}, {{0, 100}}},
      {"add apart appends", {{0, 10}}, {{'a', 20, 30}}, {{0, 10}, {20, 30}}},
      {"add an empty range", {{0, 10}}, {{'a', 20, 20}}, {{0, 10}}},
      {"beyond 4 GiB",
       {{0, big}},
       {{'f', big - 10, big}, {'a', big - 5, big}},
       {{0, big - 10}, {big - 5, big}}},
  };
  // Each case starts from a fresh list, and its ops run in order on that one list. Example
  // "remainder is not visited again": filling 50..60 in {0,100},{200,300} shrinks the first gap to
  // 0..50 and appends 60..100 after 200..300.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GapList list;
    load(list, c.before);
    for (const Op& op : c.ops) {
      if (op.kind == 'f')
        list.fill(op.start, op.end);
      else
        list.addGap(op.start, op.end);
    }
    EXPECT_EQ(listOf(list), c.after);
    // isComplete is expected to be true exactly when no gap is left, including after fills that
    // emptied the list.
    EXPECT_EQ(list.isComplete(), c.after.empty());
  }
}

// The three queries read the same gaps over the same range. Example "the nearer gap listed last":
// gaps 50..150 and 20..30 in 10..100 give 50 + 10 = 60 missing bytes, and 20 as the first missing
// byte, though that gap is listed second.
TEST(GapList, QueriesOverRanges) {
  struct Case {
    const char* name;
    Gaps gaps;
    int64_t start, end;
    bool overlaps;
    int64_t missing;
    // The first missing byte from start on, or end.
    int64_t presentUntil;
  };
  // An empty range at a gap's start or end counts as overlapping, while a non-empty range that
  // only touches a gap (0..5 against 5..9) does not.
  const Case cases[] = {
      {"empty range at a gap's end", {{0, 5}}, 5, 5, true, 0, 5},
      {"empty range at a gap's start", {{5, 9}}, 5, 5, true, 0, 5},
      {"range that only touches", {{5, 9}}, 0, 5, false, 0, 5},
      {"two gaps in part", {{0, 5}, {50, 150}}, 0, 100, true, 55, 0},
      {"the nearer gap listed last", {{50, 150}, {20, 30}}, 10, 100, true, 60, 20},
      {"gap inside the range", {{20, 30}}, 0, 100, true, 10, 20},
      {"range inside a gap", {{0, 100}}, 20, 30, true, 10, 20},
      {"gap before the range", {{0, 10}}, 10, 100, false, 0, 100},
      {"no gaps", {}, 0, 100, false, 0, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GapList list;
    load(list, c.gaps);
    EXPECT_EQ(list.overlaps(c.start, c.end), c.overlaps);
    EXPECT_EQ(list.missingBytesIn(c.start, c.end), c.missing);
    EXPECT_EQ(list.presentUntil(c.start, c.end), c.presentUntil);
  }
}

// Every change below runs on the same list, one after another, and is judged only by whether
// reopenCount moved during that call.
TEST(GapList, EveryChangeButAFillCountsAsReopening) {
  GapList list;
  list.append({0, 1000});
  GapList other;
  other.append({0, 10});
  // A stored form that readFrom accepts, used by the "readFrom" step.
  uint8_t stored[] = {1, 0, 5, 0, 0, 0, 9, 0, 0, 0};
  i4_ram_file_class form(stored, sizeof stored, 0);
  struct Step {
    const char* name;
    std::function<void()> change;
    bool reopens;
  };
  const Step steps[] = {
      {"fill", [&] { list.fill(0, 500); }, false},
      {"addGap", [&] { list.addGap(0, 100); }, true},
      {"append",
       [&] {
         list.append({600, 700});
       },
       true},
      {"assign", [&] { list.assign(other); }, true},
      {"copyTo", [&] { other.copyTo(list); }, true},
      {"invert", [&] { list.invert(1000); }, true},
      {"readFrom", [&] { ASSERT_TRUE(list.readFrom(&form)); }, true},
      {"clear", [&] { list.clear(); }, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const uint64_t before = list.reopenCount();
    step.change();
    EXPECT_EQ(list.reopenCount() != before, step.reopens);
  }
}

TEST(GapList, InvertAssignAndFirstOverlap) {
  GapList list;
  load(list, {{200, 300}, {0, 100}});
  GapList copy;
  copy.assign(list);
  copy.invert(1000);
  // Inverting over 0..1000 gives the present ranges in ascending order, even though the source
  // list was unsorted.
  EXPECT_EQ(listOf(copy), (Gaps{{100, 200}, {300, 1000}}));
  EXPECT_EQ(listOf(list), (Gaps{{200, 300}, {0, 100}}));

  Gap out{-1, -1};
  // 0..100 is listed after 200..300 and also meets 50..250, but the first listed gap wins, clipped
  // to the range as 200..250.
  EXPECT_TRUE(list.firstOverlap(50, 250, out));
  EXPECT_EQ(out.start, 200);
  EXPECT_EQ(out.end, 250);
  EXPECT_TRUE(list.firstOverlap(150, 400, out));  // a gap strictly inside the range counts
  EXPECT_EQ(out.start, 200);
  EXPECT_EQ(out.end, 300);
  // 100..200 only touches both gaps, so there is no overlap.
  EXPECT_FALSE(list.firstOverlap(100, 200, out));

  GapList empty;
  // Inverting an empty list over a size of zero leaves nothing missing.
  empty.invert(0);
  EXPECT_TRUE(empty.isComplete());
}

TEST(GapList, StoredFormRoundTripsAndRefusesBadInput) {
  GapList list;
  load(list, {{10, 20}, {0x7FFFFFF0, 0xFFFFFFFF}});
  i4_ram_file_class out(nullptr, 0, 64);
  ASSERT_TRUE(list.writeTo(&out));
  auto* data = static_cast<uint8_t*>(out.get_data());
  std::vector<uint8_t> bytes(data, data + out.size());
  // The test owns the buffer that get_data returns, so it frees it once the bytes are copied.
  i4_free(data);
  // The bytes match the loaded gaps in their order: the count, then each gap's start and end as
  // four bytes, low byte first.
  const std::vector<uint8_t> expected = {2, 0,    10,   0,    0,    0,    20,   0,    0,
                                         0, 0xF0, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(bytes, expected);

  GapList back;
  i4_ram_file_class in(bytes.data(), static_cast<uint32_t>(bytes.size()), 0);
  ASSERT_TRUE(back.readFrom(&in));
  EXPECT_EQ(listOf(back), listOf(list));

  struct Bad {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  // Each input must fail to read.
  const Bad bad[] = {
      {"count beyond the bytes", {0xFF, 0xFF, 1, 0, 0, 0, 2, 0, 0, 0}},
      {"reversed gap", {1, 0, 9, 0, 0, 0, 2, 0, 0, 0}},
      {"no count", {1}},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    std::vector<uint8_t> copy = b.bytes;
    i4_ram_file_class badIn(copy.data(), static_cast<uint32_t>(copy.size()), 0);
    EXPECT_FALSE(back.readFrom(&badIn));
    // A failed read leaves the list as it was before the call.
    EXPECT_EQ(listOf(back), listOf(list));
  }

  GapList huge;
  huge.append({0, int64_t{5} << 30});
  i4_ram_file_class refused(nullptr, 0, 64);
  // An end of 5 GiB does not fit the stored four-byte field, so writeTo refuses and leaves the
  // output empty.
  EXPECT_FALSE(huge.writeTo(&refused));
  EXPECT_EQ(refused.size(), 0);
  i4_free(refused.get_data());
}

TEST(GapCounter, CounterRule) {
  struct Case {
    int count, delta, after;
  };
  // The rule is fixed by these rows. A delta of -2000 takes any count to 0 (5 → 0). A count of
  // 2000 ignores smaller deltas. +1000 adds below 1000 (2 → 1002) but not at 1000 or 1001. No row
  // goes below 0 (0 - 1 stays 0).
  const Case cases[] = {
      {1000, -1, 1000}, {2000, 1, 2000},  {2000, -1, 2000},   {2000, -1000, 2000},
      {2000, -2000, 0}, {3, 2000, 2000},  {1001, 1000, 1001}, {1000, 1000, 1000},
      {0, -1, 0},       {2, 1000, 1002},  {1002, -1000, 2},   {5, -2000, 0},
      {0, 1, 1},        {1000, -1000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.count) + " " + std::to_string(c.delta));
    GapCounter counter(0, 10, c.count);
    counter.applyDelta(c.delta);
    EXPECT_EQ(counter.count, c.after);
  }
}

TEST(GapCounter, BadValuesAreReportedAndKept) {
  testsupport::CaptureUI ui;
  // The end lies before the start and the count is negative. The constructor reports this but
  // keeps the values as passed.
  GapCounter counter(10, 5, -1);
  EXPECT_EQ(ui.out, "Bad GapCounter");
  EXPECT_EQ(counter.start, 10);
  EXPECT_EQ(counter.count, -1);
}

using Counters = std::vector<std::tuple<int64_t, int64_t, int>>;

Counters countersOf(const GapCounterList& list) {
  Counters out;
  for (const GapCounter& c : list.counters()) out.emplace_back(c.start, c.end, c.count);
  return out;
}

TEST(GapCounterList, ApplySplitsClipsAndMerges) {
  struct Op {
    int64_t start, end;
    int delta;
  };
  struct Case {
    const char* name;
    std::vector<Op> ops;
    Counters after;
  };
  const Case cases[] = {
      {"request in the middle", {{10, 20, 1000}}, {{0, 10, 0}, {10, 20, 1000}, {20, 100, 0}}},
      {"request and give up merge back", {{10, 20, 1000}, {10, 20, -1000}}, {{0, 100, 0}}},
      {"at the start", {{0, 30, 1}}, {{0, 30, 1}, {30, 100, 0}}},
      {"over several counters",
       {{10, 20, 1000}, {40, 50, 2000}, {0, 60, 1}},
       {{0, 10, 1}, {10, 20, 1001}, {20, 40, 1}, {40, 50, 2000}, {50, 60, 1}, {60, 100, 0}}},
      {"end beyond the file is cut", {{90, 500, 2000}}, {{0, 90, 0}, {90, 100, 2000}}},
      {"start at the file size", {{100, 200, 1}}, {{0, 100, 0}}},
      {"reversed range", {{50, 40, 1}}, {{0, 100, 0}}},
      {"received, then the part fails",
       {{0, 100, 2000}, {30, 60, -2000}},
       {{0, 30, 2000}, {30, 60, 0}, {60, 100, 2000}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GapCounterList list;
    list.reset(100);
    for (const Op& op : c.ops) list.apply(op.start, op.end, op.delta);
    EXPECT_EQ(countersOf(list), c.after);
  }
}

TEST(GapCounterList, PositionsBeyond4GiB) {
  // The size is well past 4 GiB, so a counter's start and end must hold 64-bit positions.
  const int64_t size = int64_t{5000} * 1000 * 1000;
  GapCounterList list;
  list.reset(size);
  // The end, one past the size, is cut to the size; the requested tail gets count 1000.
  list.markRequested(size - 184320, size + 1);
  EXPECT_EQ(countersOf(list), (Counters{{0, size - 184320, 0}, {size - 184320, size, 1000}}));
}

}  // namespace
