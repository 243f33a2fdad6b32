#pragma once
// The core's own user-interface interface. The console and controller interfaces implement it;
// in this system its one event does nothing.
class CoreUI {
 public:
  virtual ~CoreUI() = default;
  virtual void notify() {}
};

// The core's interface: set by the application main to the console interface's CoreUI facet and
// read again when the controller interface is made. Null until set.
void setCoreUI(CoreUI* ui);
CoreUI* getCoreUI();
