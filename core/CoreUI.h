#pragma once
// The core's own user-interface interface. The console and controller interfaces implement it;
// in this system its one event does nothing. The one in use is in foundation/UserInterfaces.h.
#include "foundation/UserInterfaces.h"

class CoreUI {
 public:
  virtual ~CoreUI() = default;
  virtual void notify() {}
};
