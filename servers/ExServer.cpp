#include <cstring>
#include <memory>
#include <vector>

#include "foundation/ListLock.h"
#include "servers/ExServerAnnex.h"
#include "servers/MainServer.h"
#include "servers/ServerMeta.h"
#include "servers/ServerOptions.h"
#include "servers/ServerPool.h"

bool ExServer::addTime(int ms, ServerPool& pool) {
  timer += ms;
  if (timer > kStatusPeriodMs && !sendPing(pool)) return false;
  std::vector<AskedHash*> expired;
  {
    ListLock hold(&askedHashes.list());
    for (AskedHash* asked : askedHashes.view()) {
      asked->age += ms;
      if (asked->age > kAskedHashLifeMs) expired.push_back(asked);
    }
  }
  for (AskedHash* asked : expired) askedHashes.remove(asked);
  return true;
}

bool ExServer::sendPing(ServerPool& pool) {
  if (serverOptions().servRemove.load() != 0 && static_cast<uint32_t>(failures) > kMaxFailures &&
      priority != kKeepPriority) {
    return false;
  }
  timer = 0;
  // Nothing can be sent, so nothing goes unanswered.
  if (!hasUdpPort(port)) return true;
  failures += 1;
  setPing(0);
  setUsersFiles(0, 0);
  if (pool.annex() != nullptr) pool.annex()->sendStatusRequest(ip, port);
  return true;
}

bool ExServer::requestSources(const uint8_t* hash, MainServer* link, ExServerAnnex* annex) {
  const bool linked = link != nullptr && link->serverIp() == ip && link->serverPort() == port;
  // Not asked: the request goes on to the next server.
  if (!linked && !hasUdpPort(port)) return false;
  {
    ListLock hold(&askedHashes.list());
    for (AskedHash* asked : askedHashes.view()) {
      if (std::memcmp(asked->hash, hash, 16) == 0) return false;
    }
  }
  auto asked = std::make_unique<AskedHash>();
  std::memcpy(asked->hash, hash, 16);
  askedHashes.append(std::move(asked));
  if (linked) {
    link->sendGetSources(hash);
  } else if (annex != nullptr) {
    annex->sendGetSources(hash, ip, port);
  }
  return true;
}
