#pragma once
// Tunes the number of upload slots from the measured upload rate: adds a slot while bandwidth is
// left and keeps it when the rate grew with it; test-drops (pauses) one when many slots only
// share a nearly full line and removes it when the rate holds without it. A state machine driven
// by elapsed milliseconds; the pool it tunes is reached through SlotTesterHost.
class UploadSlot;

class SlotTesterHost {
 public:
  virtual ~SlotTesterHost() = default;
  struct Figures {
    // The socket pool's upload rate plus a bonus for every slot without an upload.
    float total = 0;
    int slots = 0;
    // A slot with neither an upload nor a user being contacted.
    bool anyFree = false;
  };
  virtual Figures slotFigures() = 0;
  // The total upload rate of the last pool slice (bytes per ms).
  virtual float currentRate() = 0;
  // The user's upload limit when set, else the peak upload rate.
  virtual float uploadLimit() = 0;
  // A new slot appended to the pool; returned as the subject.
  virtual UploadSlot* addTestSlot() = 0;
  // One of the lowest-priority slots, chosen at random, paused.
  virtual UploadSlot* pauseTestSlot() = 0;
  virtual void removeSlot(UploadSlot* slot) = 0;
  virtual void resumeSlot(UploadSlot* slot) = 0;
};

class SlotTester {
 public:
  enum State { kIdle = 0, kAdding = 1, kTestingAdded = 2, kTestDrop = 3, kCooldown = 4 };
  static constexpr int kEvaluateMs = 5000;
  static constexpr int kAddedTestMs = 30000;
  static constexpr int kDropTestMs = 45000;
  static constexpr int kCooldownMs = 60000;
  static constexpr float kIdleBonus = 3.0f;

  explicit SlotTester(SlotTesterHost& host) : host_(host) {}

  void step(int ms);
  void evaluate();
  // Any slot started or ended an upload: a running test ends in the cooldown.
  void uploadStarted();
  void uploadEnded();
  // The pool forgets its slots (stop).
  void reset();

  int state() const { return state_; }
  int elapsed() const { return elapsed_; }
  float snapshot() const { return snapshot_; }
  UploadSlot* subject() const { return subject_; }

 private:
  void addSlot();
  void testDrop();
  void removeSubject();

  SlotTesterHost& host_;
  UploadSlot* subject_ = nullptr;
  int elapsed_ = 0;
  int state_ = kIdle;
  float snapshot_ = 0;
};
