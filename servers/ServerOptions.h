#pragma once
// The three server settings and the path of server.met. The settings live in the option store
// between runs (integer options "auto", "recon" and "servRemove"); the console switches change
// the fields at once.
#include <atomic>

#include "v4oru/string/string.h"

class ServerOptions {
 public:
  // Path := the configuration directory, '/', "server.met"; each setting from the option store,
  // keeping its default when the option is absent.
  void load();
  // The settings back into the option store (written to pref.met by its owner).
  void save();
  // Defaults: auto off, recon on, servRemove on.
  void reset();

  i4_string path;
  // Connect by itself while there is no link.
  std::atomic<int> autoConnect{0};
  // Loaded, saved, shown and switched; no behaviour depends on it.
  std::atomic<int> recon{1};
  // Remove servers that stop answering status requests.
  std::atomic<int> servRemove{1};
};

ServerOptions& serverOptions();
