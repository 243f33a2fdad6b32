#pragma once
// The holder of one client's socket protocol. Empty when made; the core start installs a protocol
// for the configured proxy settings and a proxy change installs a new one. The socket pool made
// with it, and its doors, annexes and connect threads, fetch it at the moment they need it.
#include <atomic>
#include <vector>

#include "v4oru/threads/threads.h"

class i4_protocol;

class NetProtocolHolder {
 public:
  NetProtocolHolder() = default;
  // Deletes every protocol it ever held.
  ~NetProtocolHolder();
  NetProtocolHolder(const NetProtocolHolder&) = delete;
  NetProtocolHolder& operator=(const NetProtocolHolder&) = delete;

  // The installed protocol, or null.
  i4_protocol* get() const { return current_.load(); }
  // Takes ownership of the protocol (null empties the holder). The protocol it replaces is not
  // deleted at once: a connect thread may still be resolving or connecting through it, so it is
  // kept until the holder goes.
  void install(i4_protocol* protocol);

 private:
  std::atomic<i4_protocol*> current_{nullptr};
  i4_mutex retiredMutex_;
  std::vector<i4_protocol*> retired_;
};
