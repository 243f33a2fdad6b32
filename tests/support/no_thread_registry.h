#pragma once
// A connect registry whose attempts cannot get a thread (as when the address space is exhausted),
// for the failure path of a dial that never starts.
#include "foundation/ConnectRegistry.h"

namespace testsupport {

class NoThreadRegistry : public ConnectRegistry {
 public:
  using ConnectRegistry::ConnectRegistry;

 protected:
  bool startConnectThread(ConnectThread* thread) override {
    (void)thread;
    return false;
  }
};

}  // namespace testsupport
