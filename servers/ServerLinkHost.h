#pragma once
// What the links to the index servers (the TCP link to the current server and the datagram
// annex) need of the side that owns them: the option store and the transfers' calls, the core's
// clock, somewhere to report what the servers send and how the link fares. The server pool
// implements it and hands itself in by reference, so the links see neither the pool nor the
// gateway. Task thread.
#include <cstdint>
#include <vector>

class CoreOptions;
class FileList;
class FileMeta;
class MainServer;
class ServerMeta;
class TransferHooks;
class UserList;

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
  // The store whose identity the login and call-back requests carry and that keeps the client ID.
  virtual CoreOptions& linkOptions() = 0;
  // The transfers' calls: sources found, call-backs asked for or failed, the new client ID.
  virtual TransferHooks& transferHooks() = 0;
  // Milliseconds since the core started: the status requests' challenge.
  virtual uint32_t millisSinceStart() = 0;

  // The link's course: the login went out; the server at that address gave the client ID; the
  // shared files are to be published (after the server list request went out); the link is logged
  // in; the link ends (its destructor; loggedIn: it had its client ID).
  virtual void linkLoginSent(MainServer* link) = 0;
  virtual void linkGotClientId(uint32_t serverIp, int serverPort) = 0;
  virtual void publishShared() = 0;
  virtual void linkLoggedIn() = 0;
  virtual void linkEnded(MainServer* link, bool loggedIn) = 0;

  // What the servers send.
  virtual void serversLearned(const std::vector<ServerAddress>& addresses) = 0;
  virtual void serverIdentified(const ServerMeta* received) = 0;
  virtual void serverStatus(int users, int files) = 0;
  virtual void serverStatusReply(uint32_t ip, int port, int ping, int users, int files) = 0;
  virtual bool isKnownServer(uint32_t ip, int port) = 0;
  // The lists and the record become the receiver's.
  virtual void searchResults(FileList* list, bool more) = 0;
  virtual void userResults(UserList* list) = 0;
  virtual void singleResult(FileMeta* record) = 0;

 protected:
  ~ServerLinkHost() = default;
};
