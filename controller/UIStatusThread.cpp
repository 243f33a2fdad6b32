/*
 * Waits one interval in 50 ms steps, quitting once stopped, then calls the sender once.
 */
#include "controller/UIStatusThread.h"

#include "v4oru/threads/threads.h"

void UIStatusThread::run() {
  for (int slept = 0; slept < interval_.load(); slept += kWakeMs) {
    if (state() != kRunning) return;
    i4_milli_sleep(kWakeMs);
  }
  if (state() != kRunning) return;
  if (sender_) sender_();
}
