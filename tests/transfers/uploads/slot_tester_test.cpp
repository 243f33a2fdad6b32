// The slot tester as a state machine over elapsed time and rate figures: when it adds a slot,
// keeps or removes it, test-drops one and resumes or removes it, and how uploads starting or
// ending cut a test short.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "transfers/uploads/SlotTester.h"

namespace {

// Slots are numbered pointers that are never dereferenced.
UploadSlot* slot(int n) {
  // Offsetting by 0x1000 keeps every fake slot away from null; name() subtracts the same offset,
  // so slot(10) is reported as "10".
  return reinterpret_cast<UploadSlot*>(static_cast<uintptr_t>(0x1000 + n));
}

// Records each host call as a string so a case can compare the whole sequence at the end, while
// figures, rate and limit are what the tester reads back.
struct FakePool : SlotTesterHost {
  Figures figures;
  float rate = 0;
  float limit = 100;
  // Added slots are numbered from 10 while pauseTestSlot always yields slot 1, so "remove 10"
  // means the first added slot and "remove 1" the test-dropped one.
  int nextSlot = 10;
  std::vector<std::string> actions;

  Figures slotFigures() override { return figures; }
  float currentRate() override { return rate; }
  float uploadLimit() override { return limit; }
  UploadSlot* addTestSlot() override {
    actions.push_back("add");
    return slot(nextSlot++);
  }
  UploadSlot* pauseTestSlot() override {
    actions.push_back("pause");
    return slot(1);
  }
  void removeSlot(UploadSlot* s) override { actions.push_back("remove " + name(s)); }
  void resumeSlot(UploadSlot* s) override { actions.push_back("resume " + name(s)); }
  static std::string name(UploadSlot* s) {
    return std::to_string(reinterpret_cast<uintptr_t>(s) - 0x1000);
  }
};

// One step of a script: the current total rate, the elapsed ms, then an upload event, and the
// state expected afterwards.
struct Step {
  int ms;
  float rate;
  char event;  // 's' upload started, 'e' ended, ' ' none
  int state;
};

// total, slots and anyFree fill Figures in that order when a case starts; limit becomes
// uploadLimit().
struct Case {
  const char* name;
  float total;
  int slots;
  bool anyFree;
  float limit;
  std::vector<Step> steps;
  std::vector<std::string> actions;
};

TEST(SlotTester, AddsKeepsDropsAndCoolsDownByElapsedTime) {
  using S = SlotTester;
  // Worked example from the kept and removed cases: the rate was 50 when the slot was added, and
  // 50 / 0.9 is about 55.6, so 60 keeps the slot and 55 removes it. With limit 20, 19.5 (97.5%)
  // triggers a test drop while 18.5 (92.5%) is left alone; four slots need 4 × 0.5 = 2.0 in total,
  // so 1.5 adds nothing.
  const Case cases[] = {
      {"a free slot changes nothing", 50, 2, true, 100, {{5001, 0, ' ', S::kIdle}}, {}},
      {"evaluation waits for more than 5000 ms",
       50,
       2,
       false,
       100,
       {{5000, 0, ' ', S::kIdle}, {1, 0, ' ', S::kAdding}},
       {"add"}},
      {"added slot kept when the rate grew past snapshot / 0.9",
       50,
       2,
       false,
       100,
       {{5001, 50, ' ', S::kAdding},
        {1000, 50, 's', S::kTestingAdded},
        {30000, 60, ' ', S::kTestingAdded},
        {1, 60, ' ', S::kIdle}},
       {"add"}},
      {"added slot removed when the rate did not grow",
       50,
       2,
       false,
       100,
       {{5001, 50, 's', S::kTestingAdded},
        {30001, 55, ' ', S::kCooldown},
        {29999, 55, ' ', S::kCooldown},
        {1, 55, ' ', S::kIdle}},
       {"add", "remove 10"}},
      {"an upload ending during the test ends it in the cooldown and the slot stays",
       50,
       2,
       false,
       100,
       {{5001, 50, 's', S::kTestingAdded},
        {100, 50, 'e', S::kCooldown},
        {60001, 50, ' ', S::kIdle}},
       {"add"}},
      {"more than 3 slots need 0.5 per slot to add",
       1.5f,
       4,
       false,
       100,
       {{5001, 0, ' ', S::kIdle}},
       {}},
      {"test drop of a full line removes the slot when the rate holds",
       19.5f,
       5,
       false,
       20,
       {{5001, 19.5f, ' ', S::kTestDrop},
        {45000, 19, ' ', S::kTestDrop},
        {1, 19, ' ', S::kCooldown}},
       {"pause", "remove 1"}},
      {"test drop resumes the slot when the rate fell",
       19.5f,
       5,
       false,
       20,
       {{5001, 19.5f, ' ', S::kTestDrop}, {45001, 17, ' ', S::kCooldown}},
       {"pause", "resume 1"}},
      {"an upload starting during a test drop resumes the slot",
       19.5f,
       5,
       false,
       20,
       {{5001, 19.5f, ' ', S::kTestDrop}, {10, 19, 's', S::kCooldown}},
       {"pause", "resume 1"}},
      {"many slots between 90% and 95% of the limit are left alone",
       18.5f,
       5,
       false,
       20,
       {{5001, 18.5f, ' ', S::kIdle}},
       {}},
  };
  // Each case gets a fresh pool and tester, so no state or recorded action carries over between
  // cases.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePool pool;
    pool.figures = {c.total, c.slots, c.anyFree};
    pool.limit = c.limit;
    SlotTester tester(pool);
    for (const Step& step : c.steps) {
      // The rate is set before step() so the tester sees it during that step, and the upload event
      // follows the elapsed time, which is why 's' after a 5001 ms step turns kAdding into
      // kTestingAdded.
      pool.rate = step.rate;
      tester.step(step.ms);
      if (step.event == 's') tester.uploadStarted();
      if (step.event == 'e') tester.uploadEnded();
      EXPECT_EQ(tester.state(), step.state) << "after " << step.ms << " ms";
    }
    // Checked after all steps, so an extra or missing host call fails the case even when every
    // state matched.
    EXPECT_EQ(pool.actions, c.actions);
  }
}

}  // namespace
