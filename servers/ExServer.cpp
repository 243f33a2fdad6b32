/*
 * Keeps the per-server state for the index servers the pool knows. addTime is the periodic call:
 * it advances a timer that sends a status request (ping) once it passes kStatusPeriodMs, and it
 * drops asked hashes that have expired. Every ping sent raises a failure count; with the removal
 * option on, that count marks a server as no longer answering. requestSources asks for sources
 * over the TCP link when this server is the linked one and over UDP otherwise, and the asked-hash
 * list keeps the same hash from being asked again too soon.
 */
#include <climits>
#include <cstring>
#include <memory>
#include <tuple>
#include <vector>

#include "foundation/ListLock.h"
#include "servers/ExServerAnnex.h"
#include "servers/MainServer.h"
#include "servers/ServerAgeingHost.h"
#include "servers/ServerMeta.h"
#include "servers/ServerOptions.h"

// Returns false only when the server is due and stoppedAnswering holds. Example: with timer at
// INT_MAX - 10 and ms = 50, timer becomes INT_MAX instead of wrapping to a negative value.
bool ExServer::addTime(int ms, const ServerOptions& options, ServerAgeingHost& pool) {
  // Saturates: a due server may wait for its request for long.
  timer = ms > INT_MAX - timer ? INT_MAX : timer + ms;
  // Once due, the timer stays above the period until sendPing resets it, so a request the pool
  // refuses is tried again on the next call.
  if (timer > kStatusPeriodMs) {
    if (stoppedAnswering(options)) return false;
    // A server without a UDP port is sent nothing and spends no request.
    if (!hasUdpPort(port) || pool.takeStatusRequest()) sendPing(options, pool.annex());
  }
  expireAskedHashes(pool.clockMs());
  return true;
}

// All three must hold: removal is enabled, failures exceed kMaxFailures, and the server's priority
// is not kKeepPriority.
bool ExServer::stoppedAnswering(const ServerOptions& options) const {
  return options.servRemove.load() != 0 && static_cast<uint32_t>(failures) > kMaxFailures &&
         priority != kKeepPriority;
}

// The ping counts as a failure in advance, and the ping and user/file figures are cleared. The
// timer restarts even for a server with no UDP port.
bool ExServer::sendPing(const ServerOptions& options, ExServerAnnex* annex) {
  if (stoppedAnswering(options)) return false;
  timer = 0;
  // Nothing can be sent, so nothing goes unanswered.
  if (!hasUdpPort(port)) return true;
  failures += 1;
  setPing(0);
  setUsersFiles(0, 0);
  if (annex != nullptr) annex->sendStatusRequest(ip, port);
  return true;
}

// Expired entries are gathered under the lock and removed afterwards, so the list is not changed
// while its view is being walked.
void ExServer::expireAskedHashes(int64_t nowMs) {
  std::vector<AskedHash*> expired;
  {
    ListLock hold(&askedHashes.list());
    for (AskedHash* asked : askedHashes.view()) {
      if (nowMs - asked->askedAt > kAskedHashLifeMs) expired.push_back(asked);
    }
  }
  for (AskedHash* asked : expired) askedHashes.remove(asked);
}

// Returns true when a request was sent or newly recorded, even if there is no annex to send it. A
// hash already asked returns false, unless this is the linked server, reaskLink is set and more
// than kMinReaskMs has passed; then it is sent again over the link.
bool ExServer::requestSources(const uint8_t* hash, MainServer* link, ExServerAnnex* annex,
                              int64_t nowMs, bool reaskLink) {
  const bool linked = link != nullptr && link->serverIp() == ip && link->serverPort() == port;
  // Not asked: the request goes on to the next server.
  if (!linked && !hasUdpPort(port)) return false;
  expireAskedHashes(nowMs);
  {
    ListLock hold(&askedHashes.list());
    for (AskedHash* asked : askedHashes.view()) {
      if (std::memcmp(asked->hash, hash, 16) != 0) continue;
      if (!linked || !reaskLink || nowMs - asked->askedAt <= kMinReaskMs) return false;
      asked->askedAt = nowMs;
      link->sendGetSources(hash);
      return true;
    }
  }
  auto asked = std::make_unique<AskedHash>();
  std::memcpy(asked->hash, hash, 16);
  asked->askedAt = nowMs;
  askedHashes.append(std::move(asked));
  if (linked) {
    link->sendGetSources(hash);
  } else if (annex != nullptr) {
    annex->sendGetSources(hash, ip, port);
  }
  return true;
}

// The token is created on first use and destroyed with this server, so a holder of the weak_ptr
// can tell whether the server still exists.
std::weak_ptr<void> ExServer::lifetime() {
  if (lifetime_ == nullptr) lifetime_ = std::make_shared<char>(0);
  return lifetime_;
}

// Lexicographic order: byUser first, then priorityBase, then score; true when a sorts before b.
bool ExServer::ranksBelow(const ExServer& a, const ExServer& b) {
  return std::make_tuple(a.byUser, a.priorityBase(), a.score) <
         std::make_tuple(b.byUser, b.priorityBase(), b.score);
}
