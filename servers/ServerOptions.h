#pragma once
// The three server settings and the path of server.met. The settings live in the option store
// between runs (integer options "auto", "recon" and "servRemove"); the console switches change
// the fields at once. The server gateway owns them.
#include <atomic>
#include <string>

#include "v4oru/threads/threads.h"

class CoreOptions;

class ServerOptions {
 public:
  // The store the settings live in between runs; it outlives them.
  explicit ServerOptions(CoreOptions& store) : store_(store) {}

  // Path := the configuration directory, '/', "server.met"; each setting from the option store,
  // keeping its default when the option is absent.
  void load();
  // The settings back into the option store (written to pref.met by its owner).
  void save();
  // Defaults: auto off, recon on, servRemove on.
  void reset();

  // The path of server.met (empty before load).
  std::string getPath() const;

  // Connect by itself while there is no link.
  std::atomic<int> autoConnect{0};
  // Loaded, saved, shown and switched; no behaviour depends on it.
  std::atomic<int> recon{1};
  // Remove servers that stop answering status requests.
  std::atomic<int> servRemove{1};

 private:
  CoreOptions& store_;
  mutable i4_mutex mutex_;
  std::string path_;
};
