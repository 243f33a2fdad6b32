#include "foundation/WakeSignal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace {

bool makeNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0 &&
         fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
}

}  // namespace

WakeSignal::WakeSignal() {
  int ends[2];
  if (pipe(ends) != 0) return;
  if (!makeNonBlocking(ends[0]) || !makeNonBlocking(ends[1])) {
    close(ends[0]);
    close(ends[1]);
    return;
  }
  readEnd_ = ends[0];
  writeEnd_ = ends[1];
}

WakeSignal::~WakeSignal() {
  if (readEnd_ >= 0) close(readEnd_);
  if (writeEnd_ >= 0) close(writeEnd_);
}

void WakeSignal::notify() {
  if (writeEnd_ < 0 || pending_.exchange(true)) return;
  const char byte = 1;
  // A full pipe is readable already, which is all a notify needs.
  while (write(writeEnd_, &byte, 1) < 0 && errno == EINTR) {
  }
}

void WakeSignal::drain() {
  if (readEnd_ < 0) return;
  char bytes[64];
  for (;;) {
    ssize_t n = read(readEnd_, bytes, sizeof bytes);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  // Cleared only after the read: a notify between the two finds it still pending and writes
  // nothing, which is right, since the pass about to run sees what that notify announced.
  pending_.store(false);
}
