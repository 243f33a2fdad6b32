#pragma once
// What the links to the index servers (the TCP link to the current server and the datagram
// annex) need of the pool that owns them: how the link fares, what the servers send about the
// servers, and the pool's own host, which takes the rest (the stores, the clock, the current
// server's client ID, figures and results). The server pool implements it and hands itself in
// by reference, so the links see neither the pool nor the gateway. Task thread.
#include <cstdint>
#include <vector>

class MainServer;
class ServerMeta;
class ServerPoolHost;

// A server's IP and TCP port: the data of message 2 (the server to connect to), and the entries of
// a server list.
class ServerAddress {
 public:
  ServerAddress(uint32_t ip, int port) : ip(ip), port(port) {}
  uint32_t ip = 0;
  int port = 0;
};

class ServerLinkHost {
 public:
  // The pool's owner: the stores, the transfers' calls and the clock the links use, and where the
  // current server's client ID, figures and results go.
  virtual ServerPoolHost& owner() = 0;

  // The link's course: the login went out; the shared files are to be published (after the server
  // list request went out); the link is logged in; the link ends (its destructor; loggedIn: it had
  // its client ID).
  virtual void linkLoginSent(MainServer* link) = 0;
  virtual void publishShared() = 0;
  virtual void linkLoggedIn() = 0;
  virtual void linkEnded(MainServer* link, bool loggedIn) = 0;

  // What the servers send about the servers.
  virtual void serversLearned(const std::vector<ServerAddress>& addresses) = 0;
  virtual void serverIdentified(const ServerMeta* received) = 0;
  virtual void serverStatusReply(uint32_t ip, int port, int ping, int users, int files) = 0;
  virtual bool isKnownServer(uint32_t ip, int port) = 0;

 protected:
  ~ServerLinkHost() = default;
};
