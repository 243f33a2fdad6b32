#include "console/StopSignals.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

void (*gStop)() = nullptr;
pthread_t gMainThread;
// Opened before any signal can come: the handler may not open files.
int gEndOfInput = -1;
std::atomic<bool> gStopping{false};
std::atomic<bool> gInstalled{false};
// A signal sent by endConsoleInput only to interrupt the main thread's read: not a stop.
std::atomic<bool> gWakeOnly{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs a lock-free flag");

void onStopSignal(int signal) {
  int savedErrno = errno;
  if (!pthread_equal(pthread_self(), gMainThread)) {
    // Only the main thread can end the command loop's wait for a line.
    pthread_kill(gMainThread, signal);
  } else if (gWakeOnly.exchange(false)) {
    // The read in progress fails with EINTR; the end of input is already in place.
  } else if (gStopping.exchange(true)) {
    // The second one: the default action, which ends the process, as soon as this returns.
    ::signal(signal, SIG_DFL);
    ::raise(signal);
  } else {
    if (gStop != nullptr) gStop();
    // The read in progress fails with EINTR (no SA_RESTART); any later one finds the end of
    // input at once, so no read can begin just after this and wait for ever.
    if (gEndOfInput >= 0) ::dup2(gEndOfInput, 0);
  }
  errno = savedErrno;
}

}  // namespace

void catchStopSignals(void (*stop)()) {
  gStop = stop;
  gMainThread = pthread_self();
  if (gEndOfInput < 0) gEndOfInput = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  for (int signal : kStopSignals) sigaddset(&action.sa_mask, signal);
  action.sa_flags = 0;
  for (int signal : kStopSignals) sigaction(signal, &action, nullptr);
  gInstalled.store(true);
}

void endConsoleInput() {
  if (!gInstalled.load() || gEndOfInput < 0) return;
  // First the end of input, so that a read that begins from now on returns at once; then the
  // signal for a read already waiting.
  ::dup2(gEndOfInput, 0);
  if (pthread_equal(pthread_self(), gMainThread)) return;
  gWakeOnly.store(true);
  pthread_kill(gMainThread, kStopSignals[0]);
}
