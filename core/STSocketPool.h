#pragma once
// The core's socket pool: sets the byte budgets of every active slice from the user's upload and
// download limits and the time that passed, serves the connections in a rotating order so a spent
// budget does not always starve the same ones, keeps the byte totals of connections that have
// gone, and every few seconds refines the learned line speeds.
#include <cstdint>

#include "foundation/SocketPool.h"

class CoreOptions;

class STSocketPool : public SocketPool {
 public:
  // The learned line speeds are refined on the first active slice after this much time.
  static constexpr int kLineSpeedPeriodMs = 4000;
  static constexpr int kSpeedSamples = 8;

  // The speed rings start from the options' learned speeds; the options must outlive the pool.
  explicit STSocketPool(CoreOptions& options);

  bool run(int32_t elapsedMs) override;

  // Bytes one active slice may move for a limit in KB/s (bytes per ms; 0 = no limit) over the
  // elapsed milliseconds: the product truncated, so a limit below 1 still moves bytes, computed
  // wide and capped at the unlimited value.
  static int budgetFor(float limit, int64_t elapsedMs);
  // The same, with the fraction of a byte that the previous slices could not grant added in, and
  // the fraction left over kept in carry: with frequent short slices a low limit still moves its
  // bytes on average instead of truncating to nothing every time. The bytes the previous active
  // slice left unspent are added too, up to kMaxSavedMs worth of the limit (a small burst): the
  // task thread often passes again within the same millisecond, and a slice that moves less than
  // its share (a connection reads a bounded amount per slice) must not lose the rest, or a high
  // limit holds a transfer far below itself.
  static int budgetFor(float limit, int64_t elapsedMs, double& carry, int unspent = 0);
  static constexpr int kMaxSavedMs = 100;

  // One ring of learned speeds: the new maximum after a step with the current rate, or the old
  // maximum unchanged when the rate is 0.
  struct SpeedRing {
    float entries[kSpeedSamples];
    int index = 0;
    void fill(float value);
    float learn(float currentRate, float learnedMax);
  };
  // Download side, then upload side.
  void updateLineSpeeds();
  // Serves every live connection, then moves the first to the end.
  bool serviceAll(int32_t elapsedMs);

  // Under the addition lock and then the removal lock.
  float totalUploadRate();
  float totalDownloadRate();
  // Connections already removed plus the live ones.
  uint64_t totalBytesSent();
  uint64_t totalBytesReceived();

  const SpeedRing& downloadRing() const { return downRing_; }
  const SpeedRing& uploadRing() const { return upRing_; }

 protected:
  void onRemoving(Connection* connection) override;

 private:
  // Rate sums and byte totals (removed connections included), under the addition lock and then
  // the removal lock.
  struct Totals {
    float uploadRate = 0;
    float downloadRate = 0;
    uint64_t sent = 0;
    uint64_t received = 0;
  };
  Totals totals();

  CoreOptions& options_;
  // Since the last active slice; wide, so a long idle period cannot overflow it.
  int64_t elapsed_ = 0;
  int64_t lineSpeedTimer_ = 0;
  uint64_t removedSent_ = 0;
  uint64_t removedReceived_ = 0;
  // Fractions of a byte (below 1) owed to the next active slice's budgets.
  double receiveCarry_ = 0;
  double sendCarry_ = 0;
  // What the last active slice left of its budgets.
  int receiveUnspent_ = 0;
  int sendUnspent_ = 0;
  SpeedRing upRing_;
  SpeedRing downRing_;
};
