#include "core/InstallProtocol.h"

#include "foundation/NetProtocolHolder.h"
#include "v4oru/network/protocol.h"

void installProtocol(const i4_proxy_settings* settings) {
  NetProtocolHolder::install(i4_create_tcpip_protocol(settings));
}
