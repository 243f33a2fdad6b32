/*
 * Default address accessors of the gateway. Each one reads or writes the matching identity field
 * of the option store, so the addresses are kept there and not in the gateway.
 */
#include "core/NetworkGateway.h"

#include "core/CoreOptions.h"

void NetworkGateway::setServerAddress(uint32_t ip, int port) {
  options_.setServerIP(ip);
  options_.setServerPort(port);
}

uint32_t NetworkGateway::getClientId() {
  return options_.getOwnID();
}
int NetworkGateway::getClientPort() {
  return options_.getOwnPort();
}
uint32_t NetworkGateway::getServerIp() {
  return options_.getServerIP();
}
int NetworkGateway::getServerPort() {
  return options_.getServerPort();
}
