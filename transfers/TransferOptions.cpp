/*
 * Reads the transfer settings from the core option store and writes them back: the door port, the
 * incoming and temp directories, and four integer switches. The directory strings are guarded by
 * mutex_. The port and the switches are atomics, so they are read without the mutex.
 */
#include "transfers/TransferOptions.h"

#include "core/CoreOptions.h"
#include "foundation/SafeText.h"
#include "foundation/UIGateway.h"
#include "v4oru/file/file_system.h"
#include "v4oru/string/string.h"

namespace {

// A missing option gives the fallback; for example, saveCor is 1 unless the store holds it.
int intOption(CoreOptions& store, const char* name, int fallback) {
  int value = 0;
  return store.getIntOption(name, value) ? value : fallback;
}

// An unset or empty option falls back to a directory of that name under the configuration
// directory; an unset "temp" gives the config dir plus "/temp".
std::string directoryOption(CoreOptions& store, const char* name) {
  i4_string value = store.getStringOption(name);
  if (value.c_str() != nullptr && value.c_str()[0] != '\0') return value.c_str();
  return std::string(store.getConfigDir()) + "/" + name;
}

}  // namespace

void TransferOptions::load() {
  CoreOptions& o = store_;
  doorPort_ = intOption(o, "doorPort", kDefaultPort);
  // The store's own port follows the loaded one at once.
  o.setOwnPort(doorPort_.load());
  {
    ScopedLock hold(&mutex_);
    incoming_ = directoryOption(o, "incoming");
    temp_ = directoryOption(o, "temp");
  }
  saveCor = intOption(o, "saveCor", 1);
  verifyCancel = intOption(o, "verifyCancel", 1);
  pmAllow = intOption(o, "pmAllow", 0);
  frAllow = intOption(o, "frAllow", 0);
  // Both directories are created on every load; unlike setIncoming and setTemp, a failure here is
  // not reported.
  i4_mkdir_path(getIncomingDir().c_str());
  i4_mkdir_path(getTempDir().c_str());
}

void TransferOptions::save() {
  CoreOptions& o = store_;
  o.setIntOption("doorPort", doorPort_.load());
  o.setStringOption("incoming", getIncomingDir().c_str());
  o.setStringOption("temp", getTempDir().c_str());
  o.setIntOption("saveCor", saveCor.load());
  o.setIntOption("verifyCancel", verifyCancel.load());
  o.setIntOption("pmAllow", pmAllow.load());
  o.setIntOption("frAllow", frAllow.load());
}

std::string TransferOptions::getIncomingDir() {
  ScopedLock hold(&mutex_);
  return incoming_;
}

std::string TransferOptions::getTempDir() {
  ScopedLock hold(&mutex_);
  return temp_;
}

bool TransferOptions::setIncoming(const std::string& path) {
  if (!makeDirectory(path)) return false;
  ScopedLock hold(&mutex_);
  incoming_ = path;
  return true;
}

// The current path returns false before any directory is made, and a path that cannot be created
// leaves temp_ unchanged.
bool TransferOptions::setTemp(const std::string& path) {
  if (path == getTempDir()) return false;
  if (!makeDirectory(path)) return false;
  ScopedLock hold(&mutex_);
  temp_ = path;
  return true;
}

bool TransferOptions::makeDirectory(const std::string& path) {
  if (i4_mkdir_path(path.c_str())) return true;
  getUIGateway()->message("directory not valid: %s", safeText(path).c_str());
  return false;
}

void TransferOptions::setPort(int port) {
  doorPort_ = port;
  // The store too: the option views and the remote controller read the port from it.
  store_.setIntOption("doorPort", port);
  store_.setOwnPort(port);
}
