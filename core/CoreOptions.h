#pragma once
// The option store: the client's own identity, the record of named option tags that every
// subsystem reads at its start and writes back at its stop, and the settings the core keeps in
// fields (limits, line speeds, connection limit, proxy, paths). Kept in pref.met in the
// configuration directory, the working directory at start.
//
// pref.met: the identity in the disk form of a user record, then the option record in the disk
// form of a tag record (u32 tag count, tags).
//
// Locking: the options mutex guards the identity and the option record, so the task thread and
// the main thread (start and stop) never meet inside either. Limits, rates and counts are atomics.
// No accessor calls another locking accessor while holding the mutex.
#include <atomic>
#include <cstdint>
#include <memory>

#include "core/StringTable.h"
#include "foundation/NetProtocolHolder.h"
#include "v4oru/string/string.h"
#include "v4oru/threads/threads.h"

class Meta;
class UserMeta;
class i4_file;
class i4_proxy_settings;

class CoreOptions {
 public:
  // Version tag value of the own identity (tag id 17).
  static constexpr int kClientVersion = 1045;
  // A user name is cut to this many characters.
  static constexpr int kMaxUserNameLength = 64;
  // An upload limit above this is taken as no limit.
  static constexpr float kMaxLimit = 999999.0f;
  static constexpr int kDefaultMaxCon = 60;
  static constexpr int kDefaultPageLines = 24;
  static constexpr float kDefaultLearnedSpeed = 5.0f;
  // The peer door accepts up to twice the connection limit, which must stay an int.
  static constexpr int kHighestMaxCon = 1000000;

  // The values the store keeps. A setter refuses any other (the commands then answer "Invalid
  // arguments."), and a load takes any other as damage and keeps the default.
  static bool validMaxCon(int n) { return n >= 1 && n <= kHighestMaxCon; }
  // 0 pages nothing: every line is shown at once.
  static bool validPageLines(int n) { return n >= 0; }
  // Limits and line speeds in KB/s.
  static bool validRate(float kbPerSecond);

  CoreOptions();
  virtual ~CoreOptions();
  CoreOptions(const CoreOptions&) = delete;
  CoreOptions& operator=(const CoreOptions&) = delete;

  // Core start: configuration directory = the working directory; pref.met read (or a new
  // identity made); the string table loaded.
  void load();
  // The same with an explicit configuration directory (tests; load() passes the working one).
  void loadFrom(const char* configDir);
  // loadFrom without the string table.
  void loadSettings(const char* configDir);
  // True when the file gave a valid identity (a name tag and a non-zero user hash). Once both read
  // validly the identity is kept whatever damage follows (in its later tags or in the option
  // record, whose tags read before the damage stay). Only a regular file is read; one without a
  // valid identity is kept aside (keepAside) before a new identity is made.
  bool readPrefFile(const char* path);
  // Writes pref.met beside itself and renames it into place; a failure is reported as a user
  // message and leaves the previous file intact. True on success.
  bool save(const char* path);
  bool saveOptions();

  // A new user hash of 16 random bytes (never all zero) and a new five-letter name.
  void makeIdentity();
  // Five letters 'a' to 'y' from the pseudo-random generator.
  static i4_string makeRandomName();
  void makeDefaultProxy();
  // With a proxy configured, writes pType, pSName, pPort, pUName and pUPass; otherwise pType 0.
  void saveProxyTags();
  // Takes a copy of the settings (null clears them) and installs a new socket protocol in the
  // holder when they differ from the current ones. 1 when they changed, 0 otherwise.
  int setProxy(const i4_proxy_settings* settings);
  // The current settings (owned by the store; null before load). Read on the task thread, the
  // one thread that replaces them, or before it starts.
  const i4_proxy_settings* getProxy() const { return proxy_.get(); }
  // The holder of the socket protocol made for these settings: the core start installs one, the
  // core's socket pool is made with it, and threads of their own that may outlive the store share
  // it. Empty until then.
  NetProtocolHolder& protocols() { return *protocols_; }
  const std::shared_ptr<NetProtocolHolder>& sharedProtocols() const { return protocols_; }
  // The string table becomes <configDir>/<name>.str, then the tag display names are refreshed.
  void setLanguage(const char* name);

  // Option tags.
  bool getIntOption(const char* name, int& out) const;
  // A copy of the string tag's text (a null text when there is none): another thread may replace
  // the tag, and with it the stored text, as soon as the lock is let go.
  i4_string getStringOption(const char* name) const;
  void setIntOption(const char* name, int value);
  void setStringOption(const char* name, const char* text);
  // Removes the tag of that name, whatever its kind; nothing when there is none.
  void removeOption(const char* name);
  // The raw float of a tag (type 4); 0 when missing.
  float getFloatOption(const char* name) const;
  void setFloatOption(const char* name, float value);

  // The own identity.
  uint32_t getOwnID() const;
  // Returns the previous ID.
  uint32_t setOwnID(uint32_t id);
  int getOwnPort() const;
  void setOwnPort(int port);
  uint32_t getServerIP() const;
  void setServerIP(uint32_t ip);
  int getServerPort() const;
  void setServerPort(int port);
  // Size and network form of the identity (peer hello, server login).
  int identityNetworkSize() const;
  bool writeIdentity(i4_file* file) const;
  // A copy of the name tag's text (null text when there is none).
  i4_string getUserName() const;
  // Cut to kMaxUserNameLength characters.
  void setUserName(const char* name);
  // The user hash (16 bytes) into out.
  void getUserHash(uint8_t out[16]) const;

  // Limits in KB/s (numerically bytes per ms); 0 means no limit. Setting the upload limit caps the
  // download limit: 3u below 5, 4u below 10, none from 10 on.
  float getMaxUpload() const { return maxUp_.load(); }
  float getMaxDownload() const { return maxDown_.load(); }
  void setMaxUpload(float kbPerSecond);
  void setMaxDownload(float kbPerSecond);

  int getMaxCon() const { return maxCon_.load(); }
  // False, keeping the limit, for a value that is not valid.
  bool setMaxCon(int n);
  float getLineDown() const { return lineDown_.load(); }
  bool setLineDown(float kbPerSecond);
  // Current total rates, written by the pools every slice.
  float getUploadRate() const { return upRate_.load(); }
  void setUploadRate(float rate) { upRate_.store(rate); }
  float getDownloadRate() const { return downRate_.load(); }
  void setDownloadRate(float rate) { downRate_.store(rate); }
  // Learned line speeds (peaks), raised by the pools and refined by the socket pool.
  float getMaxUpSpeed() const { return maxUpSpeed_.load(); }
  void setMaxUpSpeed(float rate) { maxUpSpeed_.store(rate); }
  float getMaxDownSpeed() const { return maxDownSpeed_.load(); }
  void setMaxDownSpeed(float rate) { maxDownSpeed_.store(rate); }

  // Lines per page of the console's pager (screenLines), which reads it here at every showing.
  int getPageLines() const { return pageLines_.load(); }
  bool setPageLines(int n);

  // Paths, fixed at load (read-only afterwards).
  const char* getConfigDir() const { return configDir_.c_str(); }
  const char* getFiltersPath() const { return filtersPath_.c_str(); }
  const char* getPrefPath() const { return prefPath_.c_str(); }
  // "<configDir>/<name>" for a file of the configuration directory.
  i4_string configPath(const char* name) const;
  i4_string getStringTableName() const;
  // The user-interface texts, loaded from the table the options name.
  StringTable& stringTable() { return strings_; }

 private:
  void resetToDefaults();

  mutable i4_mutex mutex_;
  std::unique_ptr<Meta> options_;
  std::unique_ptr<UserMeta> identity_;
  std::unique_ptr<i4_proxy_settings> proxy_;
  std::shared_ptr<NetProtocolHolder> protocols_ = std::make_shared<NetProtocolHolder>();
  i4_string prefPath_;
  i4_string stringTableName_;
  i4_string configDir_;
  i4_string filtersPath_;
  std::atomic<float> maxUp_{0};
  std::atomic<float> maxDown_{0};
  std::atomic<int> maxCon_{kDefaultMaxCon};
  std::atomic<float> upRate_{0};
  std::atomic<float> downRate_{0};
  std::atomic<float> maxUpSpeed_{kDefaultLearnedSpeed};
  std::atomic<float> maxDownSpeed_{kDefaultLearnedSpeed};
  std::atomic<float> lineDown_{0};
  std::atomic<int> pageLines_{kDefaultPageLines};
  StringTable strings_;
};
