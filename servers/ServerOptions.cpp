/*
 * Moves the three integer server settings between the option store and their atomic fields, and
 * keeps the server.met path under the mutex, set by load and copied out by getPath.
 */
#include "servers/ServerOptions.h"

#include "core/CoreOptions.h"
#include "core/StateFiles.h"

namespace {
void loadInt(CoreOptions& store, const char* name, std::atomic<int>& field) {
  int value = 0;
  // When getIntOption finds no option, the field keeps its default or the value reset gave it.
  if (store.getIntOption(name, value)) field.store(value);
}
}  // namespace

void ServerOptions::load() {
  i4_string path = store_.configPath(kServerListFileName);
  {
    ScopedLock lock(&mutex_);
    // A null path from configPath is stored as empty.
    path_ = path.c_str() != nullptr ? path.c_str() : "";
  }
  loadInt(store_, "auto", autoConnect);
  loadInt(store_, "recon", recon);
  loadInt(store_, "servRemove", servRemove);
}

void ServerOptions::save() {
  store_.setIntOption("auto", autoConnect.load());
  store_.setIntOption("recon", recon.load());
  store_.setIntOption("servRemove", servRemove.load());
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
