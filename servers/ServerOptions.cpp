#include "servers/ServerOptions.h"

#include "core/CoreOptions.h"

namespace {
void loadInt(const char* name, std::atomic<int>& field) {
  int value = 0;
  if (coreOptions().getIntOption(name, value)) field.store(value);
}
}  // namespace

void ServerOptions::load() {
  i4_string path = coreOptions().configPath("server.met");
  {
    ScopedLock lock(&mutex_);
    path_ = path.c_str() != nullptr ? path.c_str() : "";
  }
  loadInt("auto", autoConnect);
  loadInt("recon", recon);
  loadInt("servRemove", servRemove);
}

void ServerOptions::save() {
  coreOptions().setIntOption("auto", autoConnect.load());
  coreOptions().setIntOption("recon", recon.load());
  coreOptions().setIntOption("servRemove", servRemove.load());
}

void ServerOptions::reset() {
  autoConnect.store(0);
  recon.store(1);
  servRemove.store(1);
}

std::string ServerOptions::getPath() const {
  ScopedLock lock(&mutex_);
  return path_;
}
