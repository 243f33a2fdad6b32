#pragma once
// The remote controller's settings: the port of its door and the name and password a controller
// must present at login, and the address the last accepted login came from. Kept as option tags
// (adminDoorPort, adminName, adminPass, adminLastLoginIP) in the option store and so in pref.met.
// The texts are never null; a missing value is the empty text. The application main makes the one
// record and hands it to the console and the controller.
#include <cstdint>
#include <string>

#include "v4oru/threads/threads.h"

class CoreOptions;

class ControllerOptions {
 public:
  static constexpr int kDefaultDoorPort = 4663;

  // The store the settings live in between runs; it outlives them. The controller's connections
  // read the client's own settings there too.
  explicit ControllerOptions(CoreOptions& store) : store_(store) {}
  CoreOptions& store() const { return store_; }

  // From the option store's tags; a missing tag gives the default.
  void load();
  // Into the option store's tags (pref.met is written when the core stops).
  void save();
  // save, then the option store's whole-file save of pref.met at once, for a change that must
  // outlive a client killed before its quit. False when the file could not be written (the store
  // tells the user).
  bool saveToFile();

  std::string getAdminName() const;
  std::string getAdminPass() const;
  int getAdminDoorPort() const;
  // Both texts at once, so a login never sees a half-changed pair.
  void getCredentials(std::string* name, std::string* pass) const;
  // True when the name or the password changed. Then the last login's address is forgotten: the
  // address that used an old (perhaps leaked) password must not keep the owner's place.
  bool setCredentials(const std::string& name, const std::string& pass);
  void setAdminDoorPort(int port);
  // The address (dotted numbers in memory order) of the last login with the right name and
  // password, 0 when none is known. The door never makes a login waiting from there give way to a
  // stranger's, so a flood of logins cannot keep the owner out, also after a restart.
  uint32_t getLastLoginAddress() const;
  void setLastLoginAddress(uint32_t ip);
  // Sets the address of a login just accepted; true when it differs from the one known, so that
  // the caller saves only a new one.
  bool rememberLoginAddress(uint32_t ip);

 private:
  // The commands and the loads run on the task thread, program arguments may run on the main
  // thread: the mutex keeps the texts whole.
  CoreOptions& store_;
  mutable i4_mutex mutex_;
  std::string adminName_;
  std::string adminPass_;
  int adminDoorPort_ = kDefaultDoorPort;
  uint32_t lastLoginAddress_ = 0;
};

// aport [number]: the controller door's port, used from the next start.
void cmdAdminPort(ControllerOptions& options, char* line);
// pass [name password]: the login; no word clears both, a name alone is refused. A new pair is
// saved in pref.met at once, without the address of the last login, which it forgets.
void cmdAdminLogin(ControllerOptions& options, char* line);
