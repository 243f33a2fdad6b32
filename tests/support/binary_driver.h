#pragma once
// Runs the real client binary as a child process in a given working directory, types on its
// standard input through a pipe and collects its standard output. The child is stopped by its
// own process id when it outlives the test, and killed when the test process dies. That death
// signal follows the thread that made the driver, so make it on a thread that outlives the client.
//
// Tests run in parallel, so each client gets a peer door of its own: a work directory without a
// pref.met is seeded with one whose doorPort is a loopback port held for it (and a fixed
// identity), unless the test asks for the configuration as it is.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class HeldPort;

// pref.met bytes for a client with its own door: a whole identity (a random non-zero user hash and
// the name) followed by an option record holding only doorPort; everything else takes its default.
std::string seededPrefFile(uint16_t doorPort, const std::string& userName = "tester");

class BinaryDriver {
 public:
  enum class Door {
    // A work directory without pref.met gets one with doorPort on a loopback port held for the
    // client's door (it binds beside the holder) as long as the driver lives.
    own,
    // The directory is left as it is: a fresh client opens the default door.
    asConfigured,
  };
  // Starts binary with the arguments (the program name is added) in workDir.
  BinaryDriver(const std::string& binary, const std::string& workDir,
               const std::vector<std::string>& args = {}, Door door = Door::own);
  // Closes the input, waits a moment for the child to end, then kills it if needed.
  ~BinaryDriver();
  BinaryDriver(const BinaryDriver&) = delete;
  BinaryDriver& operator=(const BinaryDriver&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // The door port seeded into pref.met, or 0 when none was (pref.met existed, or
  // Door::asConfigured).
  uint16_t doorPort() const { return doorPort_; }

  // Writes the text to the child's standard input.
  bool type(const std::string& text);
  // Closes the child's standard input (end of input).
  void closeInput();

  // Everything the child has written to its standard output so far.
  std::string output() const;
  // Waits until the output holds the text at least `times` times.
  bool waitForOutput(const std::string& text, int times = 1,
                     std::chrono::milliseconds timeout = std::chrono::seconds(15));
  // Occurrences of the text in the output so far.
  int count(const std::string& text) const;

  // Waits for the child to end: its exit status, or -1 when it did not exit on its own within the
  // time-out (it is then killed) or ended by a signal.
  int waitExit(std::chrono::milliseconds timeout = std::chrono::seconds(15));
  // After waitExit: the signal that ended the child on its own (0 when it exited, or when it had
  // to be killed after the time-out).
  int endSignal() const { return endSignal_; }

 private:
  void readLoop(int fd);

  pid_t pid_ = -1;
  std::unique_ptr<HeldPort> door_;
  uint16_t doorPort_ = 0;
  int input_ = -1;
  bool reaped_ = false;
  int exitStatus_ = -1;
  int endSignal_ = 0;
  mutable std::mutex mutex_;
  std::string output_;
  std::thread reader_;
};

// Types the lines that add the index server at that loopback port and connect to it: true once
// the client says it is connected.
bool connectToServer(BinaryDriver& client, uint16_t serverPort);
// A client of binary started in workDir and connected to the index server at that loopback port;
// null when it did not get there.
std::unique_ptr<BinaryDriver> connectedClient(const std::string& binary, const std::string& workDir,
                                              uint16_t serverPort);

}  // namespace testsupport
