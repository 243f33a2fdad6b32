/*
 * Forks a child that runs a callable with descriptor 0 reading an unlinked temporary file that
 * holds the given input, and descriptor 1 writing into a pipe. The parent drains the pipe to end
 * of file, then reaps the child and reports whether it exited and with what status. A separate
 * helper caps the calling process's address space at its present size plus a headroom.
 */
#include "child_process.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace testsupport {

namespace {

// An unlinked temporary file holding the input, positioned at its start; -1 on failure.
int inputDescriptor(const std::string& input) {
  char name[] = "/tmp/quorvex-input-XXXXXX";
  int fd = mkstemp(name);
  if (fd < 0) return -1;
  // Unlinked at once, so the file disappears when the last descriptor to it closes, in whichever
  // process that happens.
  unlink(name);
  size_t done = 0;
  while (done < input.size()) {
    ssize_t n = write(fd, input.data() + done, input.size() - done);
    if (n <= 0) {
      close(fd);
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  // Rewound so the child reads the input from its first byte.
  lseek(fd, 0, SEEK_SET);
  return fd;
}

}  // namespace

ChildResult runInChild(const std::function<int()>& body, const std::string& input,
                       unsigned timeout_seconds) {
  ChildResult result;
  int in = inputDescriptor(input);
  if (in < 0) return result;
  int out[2];
  if (pipe(out) != 0) {
    close(in);
    return result;
  }
  // Buffered stdio output is flushed before the fork so it is not written twice, once by each
  // process.
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    close(in);
    close(out[0]);
    close(out[1]);
    return result;
  }
  if (pid == 0) {
    // SIGALRM after the time-out ends the child under its default action, and the parent then
    // reports it as not exited with status -1.
    alarm(timeout_seconds);
    dup2(in, 0);
    dup2(out[1], 1);
    close(in);
    close(out[0]);
    close(out[1]);
    int status = body();
    std::fflush(nullptr);
    _exit(status);
  }
  close(in);
  // The parent's write end must be closed, or the read loop below never sees end of file.
  close(out[1]);
  char buffer[4096];
  for (;;) {
    ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n > 0) {
      result.output.append(buffer, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  close(out[0]);
  int status = 0;
  // Retried on EINTR so the status is never read before the child is reaped.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exited = WIFEXITED(status);
  result.status = result.exited ? WEXITSTATUS(status) : -1;
  return result;
}

bool limitAddressSpace(long headroom) {
  long pages = 0;
  FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return false;
  bool read = std::fscanf(statm, "%ld", &pages) == 1;
  std::fclose(statm);
  if (!read) return false;
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) != 0) return false;
  // Only the soft limit changes. For example, 10000 pages of 4096 bytes plus a headroom of 1048576
  // give a limit of 42008576 bytes.
  limit.rlim_cur = static_cast<rlim_t>(pages * sysconf(_SC_PAGESIZE) + headroom);
  return setrlimit(RLIMIT_AS, &limit) == 0;
}

}  // namespace testsupport
