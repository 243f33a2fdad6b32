/*
 * step drives the state machine by elapsed time. It evaluates every 5 s when idle, judges an added
 * slot after 30 s of testing, and judges a paused one after 45 s. It then waits 60 s in cooldown.
 * uploadStarted moves kAdding into the test; any other upload start or end cuts a running test
 * short into cooldown.
 */
#include "transfers/uploads/SlotTester.h"

void SlotTester::step(int ms) {
  elapsed_ += ms;
  switch (state_) {
    case kIdle:
    case kAdding:
      // In kAdding, evaluate returns at once, so this only restarts the count until uploadStarted.
      if (elapsed_ > kEvaluateMs) {
        elapsed_ = 0;
        evaluate();
      }
      break;
    case kTestingAdded:
      if (elapsed_ <= kAddedTestMs) break;
      // With a snapshot of 100, the slot stays only when the rate is above 111.1.
      if (host_.currentRate() * 0.9f > snapshot_) {
        // The slot stays; elapsed is kept, so the next step evaluates at once.
        state_ = kIdle;
        subject_ = nullptr;
      } else {
        state_ = kCooldown;
        removeSubject();
      }
      break;
    case kTestDrop:
      if (elapsed_ <= kDropTestMs) break;
      state_ = kCooldown;
      // With a snapshot of 100, a rate of 96 (100.8) removes the paused slot, and a rate of 95
      // (99.75) resumes it.
      if (host_.currentRate() * 1.05f > snapshot_) {
        removeSubject();
      } else {
        host_.resumeSlot(subject_);
        subject_ = nullptr;
      }
      break;
    case kCooldown:
      if (elapsed_ > kCooldownMs) {
        state_ = kIdle;
        elapsed_ = 0;
      }
      break;
  }
}

void SlotTester::evaluate() {
  if (state_ != kIdle) return;
  SlotTesterHost::Figures f = host_.slotFigures();
  if (f.anyFree || f.slots == 0) return;
  float limit = host_.uploadLimit();
  float perSlot = f.total / static_cast<float>(f.slots);
  // Limit 100, total 80, 4 slots: 90 > 80, so a slot is added. Total 98, 20 slots (4.9 each): 98 >
  // 95, so one is test-dropped.
  if (limit * 0.9f > f.total && (f.slots <= 3 || perSlot >= 0.5f)) {
    addSlot();
  } else if (f.total > limit * 0.95f && f.slots > 3 && perSlot < 5.0f) {
    testDrop();
  }
}

void SlotTester::addSlot() {
  elapsed_ = 0;
  state_ = kAdding;
  subject_ = host_.addTestSlot();
}

void SlotTester::testDrop() {
  elapsed_ = 0;
  state_ = kTestDrop;
  snapshot_ = host_.currentRate();
  subject_ = host_.pauseTestSlot();
}

void SlotTester::removeSubject() {
  UploadSlot* slot = subject_;
  subject_ = nullptr;
  if (slot) host_.removeSlot(slot);
}

void SlotTester::uploadStarted() {
  if (state_ == kAdding) {
    state_ = kTestingAdded;
    elapsed_ = 0;
    snapshot_ = host_.currentRate();
  } else {
    uploadEnded();
  }
}

void SlotTester::uploadEnded() {
  if (state_ == kTestingAdded) {
    state_ = kCooldown;
    elapsed_ = 0;
    subject_ = nullptr;
  } else if (state_ == kTestDrop) {
    state_ = kCooldown;
    elapsed_ = 0;
    UploadSlot* slot = subject_;
    subject_ = nullptr;
    if (slot) host_.resumeSlot(slot);
  }
}

void SlotTester::reset() {
  state_ = kIdle;
  elapsed_ = 0;
  subject_ = nullptr;
}
