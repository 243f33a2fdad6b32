/*
 * Runs the core's connection slices under the user's upload and download limits. run adds up the
 * elapsed time until lookAtSockets reports ready sockets. It then turns the limits into receive
 * and send budgets with budgetFor, carrying fractions of a byte and unspent bytes between active
 * slices. Next it serves the live connections through serviceAll and records what was left of the
 * budgets. On active slices it also advances a timer that periodically feeds the current rates
 * through the two SpeedRings into the learned maximum speeds stored in the options. Byte totals of
 * removed connections are kept so that pool totals still include them.
 */
#include "core/STSocketPool.h"

#include <algorithm>
#include <cmath>

#include "core/CoreOptions.h"
#include "foundation/Connection.h"
#include "foundation/TaskThread.h"
#include "foundation/TypedList.h"
#include "foundation/UIGateway.h"
#include "v4oru/error/error.h"
#include "v4oru/network/socket.h"

namespace {

// Bytes a clocked connection moved: its sampled totals plus what it moved since the last sample.
void addTotals(Connection* connection, uint64_t& sent, uint64_t& received) {
  // Connections that are not clocked have no counters and add nothing to the totals.
  auto* clocked = dynamic_cast<ClockedConnection*>(connection);
  if (!clocked) return;
  sent += static_cast<uint64_t>(clocked->getTotalSent() + clocked->getBytesSent());
  received += static_cast<uint64_t>(clocked->getTotalReceived() + clocked->getBytesReceived());
}

}  // namespace

STSocketPool::STSocketPool(CoreOptions& options)
    : SocketPool(options.protocols()), options_(options) {
  // Both rings start full of the learned speeds, so the first averages are taken against those
  // speeds rather than against zeros.
  upRing_.fill(options_.getMaxUpSpeed());
  downRing_.fill(options_.getMaxDownSpeed());
}

int STSocketPool::budgetFor(float limit, int64_t elapsedMs) {
  // A throwaway carry: no fraction survives between calls of this form.
  double carry = 0;
  return budgetFor(limit, elapsedMs, carry);
}

int STSocketPool::budgetFor(float limit, int64_t elapsedMs, double& carry, int unspent) {
  // A limit of 0 means unlimited; the carry is dropped so that a later real limit starts from
  // nothing.
  if (limit == 0) {
    carry = 0;
    return kUnlimitedBudget;
  }
  // Unspent bytes count as saved only up to kMaxSavedMs worth of the limit, and a negative
  // remainder counts as 0. For example, with a limit of 50 and 9000 unspent bytes, only 5000 are
  // saved.
  double saved =
      std::min(static_cast<double>(std::max(unspent, 0)), static_cast<double>(limit) * kMaxSavedMs);
  double exact = static_cast<double>(limit) * static_cast<double>(elapsedMs) + carry + saved;
  // Example: with a limit of 0.3 over 2 ms and no carry, exact is 0.6, so 0 is returned and 0.6 is
  // carried. The next 2 ms slice gives 1.2, which returns 1 and carries 0.2.
  double bytes = std::trunc(exact);
  if (!(bytes > 0)) {
    carry = exact > 0 ? exact : 0;
    return 0;
  }
  // A result at or above the unlimited value is reported as unlimited, and no fraction is kept.
  if (bytes >= kUnlimitedBudget) {
    carry = 0;
    return kUnlimitedBudget;
  }
  carry = exact - bytes;
  return static_cast<int>(bytes);
}

void STSocketPool::SpeedRing::fill(float value) {
  for (float& e : entries) e = value;
  index = 0;
}

float STSocketPool::SpeedRing::learn(float currentRate, float learnedMax) {
  // A zero rate, such as nothing moving in the period, leaves the ring untouched.
  if (currentRate == 0) return learnedMax;
  // The maximum follows a higher rate at once and sinks slowly toward lower ones.
  float entry = learnedMax > currentRate ? (currentRate + 3 * learnedMax) / 4 : currentRate;
  entries[index] = entry;
  index = (index + 1) % kSpeedSamples;
  float sum = 0;
  for (float e : entries) sum += e;
  float mean = sum / kSpeedSamples;
  return currentRate > mean ? currentRate : mean;
}

void STSocketPool::updateLineSpeeds() {
  options_.setMaxDownSpeed(downRing_.learn(options_.getDownloadRate(), options_.getMaxDownSpeed()));
  options_.setMaxUpSpeed(upRing_.learn(options_.getUploadRate(), options_.getMaxUpSpeed()));
}

bool STSocketPool::serviceAll(int32_t elapsedMs) {
  bool worked = serveLive(elapsedMs);
  ScopedLock addition(&additionLock_);
  ScopedLock removal(&removalLock_);
  // Moving the first live connection to the end changes which one is served first on the next
  // slice. The locks are taken in the same order as in totals().
  if (void* first = live_.removeAt(0)) live_.append(first);
  rotateOrder();
  return worked;
}

bool STSocketPool::run(int32_t elapsedMs) {
  assertTaskThread();
  bool worked = false;
  try {
    // Quiet slices accumulate, so the next active slice's budget covers the whole gap since the
    // previous one.
    elapsed_ += elapsedMs;
    int ready = lookAtSockets();
    if (ready > 0) {
      receiveBudget =
          budgetFor(options_.getMaxDownload(), elapsed_, receiveCarry_, receiveUnspent_);
      sendBudget = budgetFor(options_.getMaxUpload(), elapsed_, sendCarry_, sendUnspent_);
      // The timer advances by the accumulated time and only on active slices.
      lineSpeedTimer_ += elapsed_;
      if (lineSpeedTimer_ > kLineSpeedPeriodMs) {
        updateLineSpeeds();
        lineSpeedTimer_ = 0;
      }
      worked = serviceAll(elapsedMs);
      // Whatever the serving left of each budget becomes the next active slice's saved bytes. An
      // unlimited leftover is cut down by the limit in budgetFor, or ignored when the limit is 0.
      receiveUnspent_ = receiveBudget;
      sendUnspent_ = sendBudget;
      elapsed_ = 0;
    } else {
      // Quiet time counts in the rates too, or a bursty connection would look faster than it is.
      tickLive(elapsedMs);
    }
    // Pending changes are applied on every slice, active or quiet.
    applyChanges();
  } catch (i4_err&) {
    // The error is only logged; worked keeps its value, and budgets set earlier in this slice stay
    // as they are.
    getUIGateway()->debug("*** Exception in stsocketpool::run()\n");
  }
  return worked;
}

void STSocketPool::onRemoving(Connection* connection) {
  // The bytes of a departing connection are kept, so totalBytesSent and totalBytesReceived do not
  // drop when it goes.
  addTotals(connection, removedSent_, removedReceived_);
}

// Each of the four total accessors calls this, so each takes both locks and walks every live
// connection once. Only clocked connections contribute rates.
STSocketPool::Totals STSocketPool::totals() {
  ScopedLock addition(&additionLock_);
  ScopedLock removal(&removalLock_);
  Totals t;
  t.sent = removedSent_;
  t.received = removedReceived_;
  for (Connection* c : ListView<Connection>(&live_)) {
    addTotals(c, t.sent, t.received);
    if (auto* clocked = dynamic_cast<ClockedConnection*>(c)) {
      t.uploadRate += clocked->getAverageSendRate();
      t.downloadRate += clocked->getAverageReceiveRate();
    }
  }
  return t;
}

float STSocketPool::totalUploadRate() {
  return totals().uploadRate;
}

float STSocketPool::totalDownloadRate() {
  return totals().downloadRate;
}

uint64_t STSocketPool::totalBytesSent() {
  return totals().sent;
}

uint64_t STSocketPool::totalBytesReceived() {
  return totals().received;
}
