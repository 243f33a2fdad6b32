#include "core/NetworkGateway.h"

#include "core/CoreOptions.h"

void NetworkGateway::setServerAddress(uint32_t ip, int port) {
  coreOptions().setServerIP(ip);
  coreOptions().setServerPort(port);
}

uint32_t NetworkGateway::getClientId() {
  return coreOptions().getOwnID();
}
int NetworkGateway::getClientPort() {
  return coreOptions().getOwnPort();
}
uint32_t NetworkGateway::getServerIp() {
  return coreOptions().getServerIP();
}
int NetworkGateway::getServerPort() {
  return coreOptions().getServerPort();
}
