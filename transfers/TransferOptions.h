#pragma once
// The transfer settings kept in the core option store: the peer port, the incoming and temp
// directories and the integer switches. The two directory strings are read and written under the
// options' mutex; the integers are plain words.
#include <atomic>
#include <string>

#include "v4oru/threads/threads.h"

class TransferOptions {
 public:
  static constexpr int kDefaultPort = 4662;
  // Ports are 16 bits on the wire and in the identity.
  static constexpr int kMaxPort = 65535;

  // From the option store: absent or empty directories become "incoming" and "temp" inside the
  // configuration directory; both are created when missing.
  void load();
  void save();

  std::string getIncomingDir();
  std::string getTempDir();
  int getPort() const { return doorPort_.load(); }
  // The directory is created. False, changing nothing, when it cannot be (said).
  bool setIncoming(const std::string& path);
  // False for the current directory, and (with string 29) while downloads exist, and (said) when
  // the directory cannot be created; each changes nothing.
  bool setTemp(const std::string& path);
  // A new port: a new door listens on it (under the proxy settings in force) and replaces the
  // current one, the identity takes it, and the server side is told. The current port changes
  // nothing. False, changing nothing, for a port outside 1..kMaxPort, which a door would not open
  // as typed, and for one the door cannot listen on (reported by the door's event).
  bool setPort(int port);

  std::atomic<int> saveCor{1};
  std::atomic<int> verifyCancel{1};
  std::atomic<int> pmAllow{0};
  std::atomic<int> frAllow{0};

 private:
  // Creates the path's missing directories; false, with a line saying so, when it cannot.
  static bool makeDirectory(const std::string& path);

  i4_mutex mutex_;
  std::string incoming_;
  std::string temp_;
  std::atomic<int> doorPort_{kDefaultPort};
};

TransferOptions& transferOptions();
