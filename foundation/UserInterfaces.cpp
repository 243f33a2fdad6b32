#include "foundation/UserInterfaces.h"

#include "foundation/UIGateway.h"

namespace {

// Constant-initialised, so a pointer set before any other static object is made is not lost.
constinit UserInterfaces gUserInterfaces;

// Stands in before the application main installs the real interface: prints nothing.
class SilentGateway : public UIGateway {
 public:
  void vmessage(const char*, va_list) override {}
  void vprint(const char*, va_list) override {}
  void vdebug(const char*, va_list) override {}
  void vprintFlush(const char*, va_list) override {}
  void vlog(const char*, va_list) override {}
};

}  // namespace

UserInterfaces& userInterfaces() {
  return gUserInterfaces;
}

UIGateway* getUIGateway() {
  static SilentGateway silent;
  UIGateway* g = userInterfaces().gateway.load();
  return g != nullptr ? g : &silent;
}
