/*
 * Holds one decode budget per thread: only the outermost DecodeBudget opens and closes it, and
 * charges draw from it while it is open.
 */
#include "foundation/DecodeBudget.h"

#include "v4oru/file/file.h"

namespace {
struct BudgetState {
  bool open = false;
  int64_t left = 0;
};
thread_local BudgetState gBudget;
}  // namespace

DecodeBudget::DecodeBudget(i4_file* stream) {
  if (gBudget.open) return;
  int64_t budget = kCostFactor * remainingBytes(stream);
  gBudget.open = true;
  // 1000 bytes left give 4000, below the floor, so the budget is 16 MiB.
  gBudget.left = budget > kMinBudget ? budget : kMinBudget;
  opened_ = true;
}

DecodeBudget::~DecodeBudget() {
  if (opened_) gBudget = BudgetState();
}

bool DecodeBudget::active() {
  return gBudget.open;
}

bool DecodeBudget::charge(int64_t n) {
  if (!gBudget.open) return true;
  if (n > gBudget.left) {
    // Spent to zero, so every later positive charge fails too.
    gBudget.left = 0;
    return false;
  }
  gBudget.left -= n;
  return true;
}

int64_t remainingBytes(i4_file* stream) {
  int64_t left = stream->size() - stream->tell();
  return left > 0 ? left : 0;
}

bool countFits(i4_file* stream, uint64_t count, int itemBytes) {
  return count <= static_cast<uint64_t>(remainingBytes(stream)) / static_cast<uint64_t>(itemBytes);
}
