#include "controller/ControllerOptions.h"

#include <cctype>
#include <string>
#include <vector>

#include "core/CommandArgs.h"
#include "core/CoreOptions.h"
#include "foundation/UIGateway.h"

namespace {

constexpr int kMinPort = 1;
constexpr int kMaxPort = 65535;
// The tag of the last accepted login's address, an int holding the address's four bytes.
constexpr const char* kLastLoginTag = "adminLastLoginIP";

bool validPort(long port) {
  return port >= kMinPort && port <= kMaxPort;
}

// Digits after an optional sign: a word without them reads as 0.
bool hasLeadingDigits(const std::string& word) {
  size_t at = !word.empty() && (word[0] == '+' || word[0] == '-') ? 1 : 0;
  return at < word.size() && std::isdigit(static_cast<unsigned char>(word[at])) != 0;
}

}  // namespace

void ControllerOptions::load() {
  CoreOptions& options = store_;
  int port = kDefaultDoorPort;
  // A stored port outside the TCP range (a damaged file) falls back to the default.
  if (!options.getIntOption("adminDoorPort", port) || !validPort(port)) port = kDefaultDoorPort;
  i4_string name = options.getStringOption("adminName");
  i4_string pass = options.getStringOption("adminPass");
  // Absent from files written before it was kept: no address is known then.
  int lastLogin = 0;
  if (!options.getIntOption(kLastLoginTag, lastLogin)) lastLogin = 0;
  ScopedLock lock(&mutex_);
  adminDoorPort_ = port;
  lastLoginAddress_ = static_cast<uint32_t>(lastLogin);
  adminName_ = name.c_str() ? name.c_str() : "";
  adminPass_ = pass.c_str() ? pass.c_str() : "";
}

void ControllerOptions::save() {
  std::string name, pass;
  int port;
  uint32_t lastLogin;
  {
    ScopedLock lock(&mutex_);
    name = adminName_;
    pass = adminPass_;
    port = adminDoorPort_;
    lastLogin = lastLoginAddress_;
  }
  CoreOptions& options = store_;
  options.setIntOption("adminDoorPort", port);
  options.setStringOption("adminName", name.c_str());
  options.setStringOption("adminPass", pass.c_str());
  // An address forgotten (by a new password) must not come back from the file at the next start.
  if (lastLogin != 0) {
    options.setIntOption(kLastLoginTag, static_cast<int>(lastLogin));
  } else {
    options.removeOption(kLastLoginTag);
  }
}

bool ControllerOptions::saveToFile() {
  save();
  return store_.saveOptions();
}

std::string ControllerOptions::getAdminName() const {
  ScopedLock lock(&mutex_);
  return adminName_;
}

std::string ControllerOptions::getAdminPass() const {
  ScopedLock lock(&mutex_);
  return adminPass_;
}

int ControllerOptions::getAdminDoorPort() const {
  ScopedLock lock(&mutex_);
  return adminDoorPort_;
}

void ControllerOptions::getCredentials(std::string* name, std::string* pass) const {
  ScopedLock lock(&mutex_);
  *name = adminName_;
  *pass = adminPass_;
}

bool ControllerOptions::setCredentials(const std::string& name, const std::string& pass) {
  ScopedLock lock(&mutex_);
  if (name == adminName_ && pass == adminPass_) return false;
  adminName_ = name;
  adminPass_ = pass;
  lastLoginAddress_ = 0;
  return true;
}

void ControllerOptions::setAdminDoorPort(int port) {
  ScopedLock lock(&mutex_);
  adminDoorPort_ = port;
}

uint32_t ControllerOptions::getLastLoginAddress() const {
  ScopedLock lock(&mutex_);
  return lastLoginAddress_;
}

void ControllerOptions::setLastLoginAddress(uint32_t ip) {
  ScopedLock lock(&mutex_);
  lastLoginAddress_ = ip;
}

bool ControllerOptions::rememberLoginAddress(uint32_t ip) {
  ScopedLock lock(&mutex_);
  if (ip == lastLoginAddress_) return false;
  lastLoginAddress_ = ip;
  return true;
}

void cmdAdminPort(ControllerOptions& options, char* line) {
  std::vector<std::string> words = splitCommandLine(line);
  UIGateway* ui = getUIGateway();
  // No argument, 0 or a word without leading digits shows the current port; a number must be
  // whole and one the store keeps.
  int port = 0;
  if (words.size() >= 2 && hasLeadingDigits(words[1]) && !wholeInt(words[1], &port)) {
    ui->message("Invalid arguments.");
    return;
  }
  if (port == 0) {
    ui->message("%d", options.getAdminDoorPort());
    return;
  }
  if (!validPort(port)) {
    ui->message("Invalid arguments.");
    return;
  }
  options.setAdminDoorPort(port);
  ui->message("Port will change when you restart.");
}

void cmdAdminLogin(ControllerOptions& options, char* line) {
  std::vector<std::string> words = splitCommandLine(line);
  bool changed = false;
  if (words.size() >= 3) {
    changed = options.setCredentials(words[1], words[2]);
  } else if (words.size() == 2) {
    // A name alone would clear both; what was set stays.
    getUIGateway()->message("Invalid arguments.");
  } else {
    changed = options.setCredentials("", "");
  }
  // Saved at once: a client killed before its quit must not come back with the old password, nor
  // with the address that used it.
  if (changed) options.saveToFile();
}
