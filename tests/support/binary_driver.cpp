/*
 * Runs a client binary as a child process for end-to-end tests. The constructor can first seed
 * pref.met with a held port, then forks a child whose stdin and stdout are pipes. A reader thread
 * appends the child's stdout to a mutex-guarded string that output, count and waitForOutput poll,
 * while type writes to its stdin. waitExit reaps the child within a deadline and kills it after
 * that. The destructor closes input, waits for the child and joins the reader. connectedClient
 * chains start, prompt and connect into one call.
 */
#include "support/binary_driver.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>

#include "support/loopback.h"
#include "support/temp_dir.h"

namespace testsupport {

namespace {

// Matches are counted without overlap, because each search resumes after the end of the last
// match. So "aa" occurs once in "aaa". An empty needle returns 0, since find would match it at the
// same position forever.
int countIn(const std::string& haystack, const std::string& needle) {
  if (needle.empty()) return 0;
  int n = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos;
       at = haystack.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

// Values are written low byte first, so 4661 (0x1235) becomes 0x35, 0x12.
void putU16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}

void putU32(std::string& out, uint32_t v) {
  putU16(out, static_cast<uint16_t>(v & 0xFFFF));
  putU16(out, static_cast<uint16_t>(v >> 16));
}

// u16 length, then the bytes.
void putText(std::string& out, const std::string& text) {
  putU16(out, static_cast<uint16_t>(text.size()));
  out += text;
}

}  // namespace

// The layout is a u32 client ID of 0, the u16 port, a 16-byte random user hash, and one string tag
// holding the user name. An option record follows with one integer tag, doorPort.
std::string seededPrefFile(uint16_t doorPort, const std::string& userName) {
  std::string out;
  // Identity: client ID, port, user hash, tags.
  putU32(out, 0);
  putU16(out, doorPort);
  std::random_device entropy;
  std::string hash;
  // The hash is redrawn for as long as every one of its bytes is zero.
  while (hash.find_first_not_of('\0') == std::string::npos) {
    hash.clear();
    for (int i = 0; i < 16; ++i) hash.push_back(static_cast<char>(entropy() & 0xFF));
  }
  out += hash;
  putU32(out, 1);
  out.push_back(2);  // string tag, one-byte id 0x01: the name
  putText(out, std::string(1, '\x01'));
  putText(out, userName);
  // The option record.
  putU32(out, 1);
  out.push_back(3);  // integer tag
  putText(out, "doorPort");
  putU32(out, doorPort);
  return out;
}

BinaryDriver::BinaryDriver(const std::string& binary, const std::string& workDir,
                           const std::vector<std::string>& args, Door door) {
  const std::string pref = workDir + "/pref.met";
  struct stat st;
  // A pref file is seeded only when the driver is asked to own the port and workDir has no
  // pref.met yet. If writing it fails, the constructor returns before forking, so no child is
  // started.
  if (door == Door::own && ::stat(pref.c_str(), &st) != 0) {
    door_ = std::make_unique<HeldPort>();
    if (!writeFile(pref, seededPrefFile(door_->port()))) return;
    doorPort_ = door_->port();
  }
  // Typing to a client that has already ended must fail the test, not kill the test process.
  signal(SIGPIPE, SIG_IGN);
  // O_CLOEXEC closes these pipe ends in the child at execv. dup2 clears that flag on the copies,
  // so only fds 0 and 1 reach the client.
  int in[2];
  int out[2];
  if (pipe2(in, O_CLOEXEC) != 0) return;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return;
  }
  // argv points into argvText's strings, which stay alive in this scope through execv. The list
  // ends with the null that execv requires.
  std::vector<std::string> argvText{binary};
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Stdio buffers are flushed before fork, so pending output is not written once by each process.
  std::fflush(nullptr);
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    // The client ends with the test process even when that is killed: a headless one reads no
    // input that would tell it, and would stay to dial and listen during later tests.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the test process died before prctl ran, no death signal will ever come. Seeing a
    // different parent means that happened, so the child exits at once.
    if (getppid() != parent) _exit(127);
    // An ignored SIGPIPE would stay ignored across execv, so the client is given back the default
    // disposition.
    signal(SIGPIPE, SIG_DFL);
    dup2(in[0], 0);
    dup2(out[1], 1);
    if (chdir(workDir.c_str()) != 0) _exit(127);
    execv(binary.c_str(), argv.data());
    // This line is reached only if execv failed. _exit avoids running the test process's exit
    // handlers in the child.
    _exit(127);
  }
  close(in[0]);
  // The parent must close its copy of the write end, or the reader would never see end-of-file
  // after the child exits.
  close(out[1]);
  if (pid < 0) {
    close(in[1]);
    close(out[0]);
    return;
  }
  pid_ = pid;
  input_ = in[1];
  // The reader thread owns out[0] and closes it when its loop ends.
  reader_ = std::thread([this, fd = out[0]] { readLoop(fd); });
}

BinaryDriver::~BinaryDriver() {
  // A live child first has its stdin closed, then gets 5 seconds before waitExit kills it. The
  // later closeInput covers drivers whose child never started.
  if (pid_ > 0 && !reaped_) {
    closeInput();
    waitExit(std::chrono::seconds(5));
  }
  closeInput();
  if (reader_.joinable()) reader_.join();
}

// Reads interrupted by a signal are retried. End-of-file or any other error ends the loop.
void BinaryDriver::readLoop(int fd) {
  char buffer[4096];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      std::lock_guard<std::mutex> hold(mutex_);
      output_.append(buffer, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  close(fd);
}

// The loop covers partial writes. With SIGPIPE ignored, writing to a client that has ended fails
// with an error, and type returns false.
bool BinaryDriver::type(const std::string& text) {
  if (input_ < 0) return false;
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(input_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void BinaryDriver::closeInput() {
  if (input_ >= 0) {
    close(input_);
    input_ = -1;
  }
}

// A copy is returned under the lock, so callers get a stable snapshot while the reader keeps
// appending.
std::string BinaryDriver::output() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return output_;
}

int BinaryDriver::count(const std::string& text) const {
  return countIn(output(), text);
}

// This polls every 10 ms. Occurrences are counted across all output so far, so waiting for a
// second prompt needs times = 2.
bool BinaryDriver::waitForOutput(const std::string& text, int times,
                                 std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (count(text) < times) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Once the child is reaped, its cached status is returned. A normal exit yields the exit code, and
// a signal yields -1 with endSignal_ set. At the deadline the child is killed, a blocking wait
// reaps it, and the status is -1. Either way the reader is joined afterwards.
int BinaryDriver::waitExit(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  if (reaped_) return exitStatus_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    if (r < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      reaped_ = true;
      exitStatus_ = -1;
      if (reader_.joinable()) reader_.join();
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  reaped_ = true;
  exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  endSignal_ = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  if (reader_.joinable()) reader_.join();
  return exitStatus_;
}

// This sends two command lines in one write, then waits for the line that confirms the connection.
bool connectToServer(BinaryDriver& client, uint16_t serverPort) {
  client.type("n 127.0.0.1 " + std::to_string(serverPort) + "\nc 1\n");
  return client.waitForOutput("Connected to: 127.0.0.1");
}

// nullptr is returned if the child did not start, never showed the "> " prompt, or never
// connected. The discarded driver's destructor then waits for or kills the child.
std::unique_ptr<BinaryDriver> connectedClient(const std::string& binary, const std::string& workDir,
                                              uint16_t serverPort) {
  auto client = std::make_unique<BinaryDriver>(binary, workDir);
  if (!client->started() || !client->waitForOutput("> ") || !connectToServer(*client, serverPort))
    return nullptr;
  return client;
}

}  // namespace testsupport
