#pragma once
// The transfer settings kept in the core option store: the peer port, the incoming and temp
// directories and the integer switches. The two directory strings are read and written under the
// options' mutex; the integers are plain words.
#include <atomic>
#include <string>

#include "v4oru/threads/threads.h"

class CoreOptions;

class TransferOptions {
 public:
  static constexpr int kDefaultPort = 4662;
  // Ports are 16 bits on the wire and in the identity.
  static constexpr int kMaxPort = 65535;

  // The store the settings live in between runs; it outlives them.
  explicit TransferOptions(CoreOptions& store) : store_(store) {}

  // From the option store: absent or empty directories become "incoming" and "temp" inside the
  // configuration directory; both are created when missing.
  void load();
  void save();

  std::string getIncomingDir();
  std::string getTempDir();
  int getPort() const { return doorPort_.load(); }
  // The directory is created. False, changing nothing, when it cannot be (said).
  bool setIncoming(const std::string& path);
  // False for the current directory, and (said) when the directory cannot be created; each
  // changes nothing. The transfer gateway refuses a new one while downloads exist.
  bool setTemp(const std::string& path);
  // The port the door now listens on (the transfer gateway moved it), kept here and in the option
  // store, and taken by the identity.
  void setPort(int port);

  std::atomic<int> saveCor{1};
  std::atomic<int> verifyCancel{1};
  std::atomic<int> pmAllow{0};
  std::atomic<int> frAllow{0};

 private:
  // Creates the path's missing directories; false, with a line saying so, when it cannot.
  static bool makeDirectory(const std::string& path);

  CoreOptions& store_;
  i4_mutex mutex_;
  std::string incoming_;
  std::string temp_;
  std::atomic<int> doorPort_{kDefaultPort};
};
