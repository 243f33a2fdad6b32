#pragma once
// The user-interface pointers of the process, in one place. They are not references handed into
// constructors because the remote controller's interface takes over from the console's at run
// time (and tests put their own in). Each is atomic: threads read them while the application main
// swaps them.
// They sit in the lowest layer so that every layer reaches the one it reports to. The interfaces
// are declared by their own layers and only named here: nothing in this layer reads through them.
#include <atomic>

class UIGateway;   // foundation/UIGateway.h
class CoreUI;      // core/CoreUI.h
class ServerUI;    // servers/ServerUI.h
class TransferUI;  // transfers/TransferUI.h

// The pager's hook: given a formatted user message, answers true when the pager is active and has
// taken the line. Empty until the console installs one.
using PagerHook = bool (*)(const char* line);

struct UserInterfaces {
  // The output interface. Null until the application main sets it.
  std::atomic<UIGateway*> gateway{nullptr};
  std::atomic<PagerHook> pagerHook{nullptr};
  // The core's interface: set by the application main to the console interface's CoreUI facet and
  // read again when the controller interface is made. Null until set.
  std::atomic<CoreUI*> core{nullptr};
  // The server side's and the transfers' interfaces, set by the application main; null until then.
  // Callers that may run before a user interface exists test for null.
  std::atomic<ServerUI*> server{nullptr};
  std::atomic<TransferUI*> transfer{nullptr};
};

UserInterfaces& userInterfaces();

// Hands out a gateway that prints nothing while none is set, so early callers need no null check.
UIGateway* getUIGateway();
// The pointer as set (null before the application main sets it).
inline UIGateway* getUIGatewayRaw() {
  return userInterfaces().gateway.load();
}
inline void setUIGateway(UIGateway* gateway) {
  userInterfaces().gateway.store(gateway);
}

inline PagerHook getPagerHook() {
  return userInterfaces().pagerHook.load();
}
inline void setPagerHook(PagerHook hook) {
  userInterfaces().pagerHook.store(hook);
}

inline CoreUI* getCoreUI() {
  return userInterfaces().core.load();
}
inline void setCoreUI(CoreUI* ui) {
  userInterfaces().core.store(ui);
}

inline ServerUI* getServerUI() {
  return userInterfaces().server.load();
}
inline void setServerUI(ServerUI* ui) {
  userInterfaces().server.store(ui);
}

inline TransferUI* getTransferUI() {
  return userInterfaces().transfer.load();
}
inline void setTransferUI(TransferUI* ui) {
  userInterfaces().transfer.store(ui);
}
