/*
 * Hands the holder a new TCP/IP protocol built for the given proxy settings.
 */
#include "core/InstallProtocol.h"

#include "foundation/NetProtocolHolder.h"
#include "v4oru/network/protocol.h"

void installProtocol(NetProtocolHolder& holder, const i4_proxy_settings* settings) {
  holder.install(i4_create_tcpip_protocol(settings));
}
