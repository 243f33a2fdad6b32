#pragma once
// The process-wide holder of the one socket protocol. Empty at program start; the core start
// installs a protocol for the configured proxy settings and a proxy change installs a new one.
// Pools, doors, annexes, datagrams and connect threads fetch it at the moment they need it.
#include <atomic>

class i4_protocol;

class NetProtocolHolder {
 public:
  // The installed protocol, or null.
  static i4_protocol* get();
  // Takes ownership of the protocol (null empties the holder). The protocol it replaces is not
  // deleted at once: a connect thread may still be resolving or connecting through it, so it is
  // kept until exit, when every protocol the holder ever held is deleted.
  static void install(i4_protocol* protocol);
};
