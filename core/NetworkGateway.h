#pragma once
// The transfers' one road to the index-server side, which implements it: call-back requests,
// publishing shared files, per-download source requesters, and the own and current server
// addresses (kept in the option store's identity).
#include <cstdint>

class CoreOptions;
class UserMeta;

// Asks the index servers for sources of one download when enough time has gone by. Owned and
// deleted by the download state that made it.
class DownloadSources {
 public:
  virtual ~DownloadSources() = default;
  // hash: the 16-byte file hash of the download.
  virtual void requestIfDue(const uint8_t* hash) = 0;
  virtual void addTime(int ms) { (void)ms; }
  // The download was paused or stopped and goes on again: the next request is due at once and
  // may ask the current server again, even within its usual wait.
  virtual void resumed() {}
};

class NetworkGateway {
 public:
  // The option store whose identity keeps the addresses; it outlives the gateway.
  explicit NetworkGateway(CoreOptions& options) : options_(options) {}
  virtual ~NetworkGateway() = default;
  NetworkGateway(const NetworkGateway&) = delete;
  NetworkGateway& operator=(const NetworkGateway&) = delete;

  virtual void start() = 0;
  virtual void stop() = 0;
  // True when a call-back request for the user's client ID went to the user's server.
  virtual bool requestCallback(UserMeta* user) {
    (void)user;
    return false;
  }
  // A file was newly shared: the server side offers every file not yet offered.
  virtual void publishFiles() {}
  // A new requester that the caller owns.
  virtual DownloadSources* createDownloadSources() = 0;
  // The own listening port changed (the identity already holds it).
  virtual void portChanged() {}
  virtual bool isAvailable() { return true; }
  // The current server's address, kept in the option store's identity.
  virtual void setServerAddress(uint32_t ip, int port);
  virtual uint32_t getClientId();
  virtual int getClientPort();
  virtual uint32_t getServerIp();
  virtual int getServerPort();

 private:
  CoreOptions& options_;
};
