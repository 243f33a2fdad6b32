#include "core/CoreOptions.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "core/InstallProtocol.h"
#include "core/StateFiles.h"
#include "core/StringTable.h"
#include "core/UserMeta.h"
#include "foundation/Hash.h"
#include "foundation/Meta.h"
#include "foundation/MetaTag.h"
#include "foundation/SafeSave.h"
#include "foundation/UIGateway.h"
#include "v4oru/error/error.h"
#include "v4oru/file/file.h"
#include "v4oru/file/file_system.h"
#include "v4oru/network/proxy.h"
#include "v4oru/time/time.h"

namespace {

constexpr int kVersionTagId = TagId::Version;
constexpr int kRandomNameLength = 5;

constexpr const char* kFiltersFileName = "filters.txt";
constexpr const char* kDefaultStringTable = "default.str";

// The value of a tag of the given type, or null when the record lacks it or holds another type.
const void* typedValue(const Meta& record, const char* name, int type) {
  MetaTag* tag = record.findTag(name);
  if (!tag || tag->getType() != type) return nullptr;
  return tag->getValue();
}

float floatTag(const Meta& record, const char* name, bool* present = nullptr) {
  const void* value = typedValue(record, name, MetaTagType::Float);
  if (present) *present = value != nullptr;
  return value ? *static_cast<const float*>(value) : 0.0f;
}

int intTag(const Meta& record, const char* name) {
  const void* value = typedValue(record, name, MetaTagType::Int);
  return value ? *static_cast<const int32_t*>(value) : 0;
}

const char* stringTag(const Meta& record, const char* name) {
  return static_cast<const char*>(typedValue(record, name, MetaTagType::String));
}

void setVersionTag(UserMeta& identity) {
  int version = CoreOptions::kClientVersion;
  identity.setTagById(kVersionTagId, &version);
}

// Limits and speeds from a damaged file: anything not a finite, non-negative number is 0.
float sane(float value) {
  return CoreOptions::validRate(value) ? value : 0.0f;
}

}  // namespace

CoreOptions::CoreOptions()
    : options_(std::make_unique<Meta>()),
      identity_(std::make_unique<UserMeta>()),
      stringTableName_(kDefaultStringTable) {}

CoreOptions::~CoreOptions() = default;

i4_string CoreOptions::configPath(const char* name) const {
  i4_string path;
  path.format("%s%c%s", configDir_.c_str() ? configDir_.c_str() : "", i4_path_separator, name);
  return path;
}

i4_string CoreOptions::getStringTableName() const {
  ScopedLock lock(&mutex_);
  return stringTableName_;
}

void CoreOptions::load() {
  i4_string cwd;
  i4_get_cwd(cwd);
  loadFrom(cwd.c_str());
}

void CoreOptions::resetToDefaults() {
  {
    ScopedLock lock(&mutex_);
    options_ = std::make_unique<Meta>();
    identity_ = std::make_unique<UserMeta>();
    stringTableName_ = kDefaultStringTable;
  }
  proxy_.reset();
  maxUp_.store(0);
  maxDown_.store(0);
  maxCon_.store(kDefaultMaxCon);
  lineDown_.store(0);
  maxUpSpeed_.store(kDefaultLearnedSpeed);
  maxDownSpeed_.store(kDefaultLearnedSpeed);
  setPageLines(kDefaultPageLines);
}

void CoreOptions::loadFrom(const char* configDir) {
  loadSettings(configDir);
  strings_.load(configPath(getStringTableName().c_str()).c_str());
}

void CoreOptions::loadSettings(const char* configDir) {
  // A load starts from the construction state, so nothing of an earlier load leaks into it.
  resetToDefaults();
  std::srand(static_cast<unsigned>(i4_clock()));
  configDir_ = configDir ? configDir : "";
  int length = i4_strlen(configDir_.c_str());
  if (length > 0 && configDir_.c_str()[length - 1] == '/') configDir_.truncate(length - 1);
  filtersPath_ = configPath(kFiltersFileName);
  prefPath_ = configPath(kPrefFileName);
  removeStaleTemporaries(prefPath_.c_str());

  if (readPrefFile(prefPath_.c_str())) {
    bool hasUp = false, hasDown = false;
    float up, down, lineDown, maxUpSpeed, maxDownSpeed;
    int maxCon, lines, proxyType;
    auto settings = std::make_unique<i4_proxy_settings>();
    {
      ScopedLock lock(&mutex_);
      up = sane(floatTag(*options_, "userMaxUpF", &hasUp));
      down = sane(floatTag(*options_, "userMaxDownF", &hasDown));
      lineDown = sane(floatTag(*options_, "lineDown"));
      maxUpSpeed = sane(floatTag(*options_, "maxUpSpeed"));
      maxDownSpeed = sane(floatTag(*options_, "maxDownSpeed"));
      maxCon = intTag(*options_, "maxCon");
      lines = intTag(*options_, "screenLines");
      proxyType = intTag(*options_, "pType");
      // A type this client does not know (a damaged file) means no proxy.
      if (proxyType == I4_PROXY_SOCKS4 || proxyType == I4_PROXY_SOCKS5 ||
          proxyType == I4_PROXY_HTTP) {
        settings->type = proxyType;
        settings->set_host(stringTag(*options_, "pSName"));
        settings->port = intTag(*options_, "pPort");
        settings->set_user_name(stringTag(*options_, "pUName"));
        settings->set_password(stringTag(*options_, "pUPass"));
      }
    }
    if (hasUp) maxUp_.store(up);
    if (hasDown) maxDown_.store(down);
    lineDown_.store(lineDown);
    setMaxUpload(maxUp_.load());
    setMaxDownload(maxDown_.load());
    maxUpSpeed_.store(maxUpSpeed == 0 ? kDefaultLearnedSpeed : maxUpSpeed);
    maxDownSpeed_.store(maxDownSpeed == 0 ? kDefaultLearnedSpeed : maxDownSpeed);
    // A value the store does not keep can only come from damage: the default stays.
    setMaxCon(maxCon);
    // A stored 0 reads as a missing count does: the default.
    setPageLines(lines == 0 ? kDefaultPageLines : lines);
    proxy_ = std::move(settings);
  } else {
    makeIdentity();
    makeDefaultProxy();
  }
}

bool CoreOptions::readPrefFile(const char* path) {
  bool valid = false;
  bool exists = false;
  // The identity and the option record read to the file's end, nothing failing on the way.
  bool whole = false;
  // Only a regular file: a FIFO or a device there must not hold up the start.
  if (std::unique_ptr<i4_file> file{i4_open_file(path, I4_FILE_READ | I4_FILE_REGULAR)}) {
    exists = true;
    ScopedLock lock(&mutex_);
    bool identityWhole = false;
    try {
      identityWhole = identity_->fromDisk(file.get());
    } catch (const i4_err&) {
      // A short read inside the identity: what was read is judged below.
    }
    // The identity is the user hash and the name: once both read validly they are kept, whatever
    // damage follows them, since a new identity would cost the user every credit the old one
    // earned on the network.
    valid = identity_->getName() != nullptr && !hashIsZero(identity_->hash);
    if (valid && !identityWhole) {
      // Tags read past the damage may be garbage: keep only the identity's own fields.
      auto kept = std::make_unique<UserMeta>();
      kept->clientId = identity_->clientId;
      kept->port = identity_->port;
      hashCopy(kept->hash, identity_->hash);
      kept->setName(identity_->getName());
      identity_ = std::move(kept);
    }
    // The options follow a whole identity; a damaged record keeps the tags read before the
    // damage and never costs the identity.
    if (valid && identityWhole) {
      try {
        whole = options_->fromDisk(file.get()) && file->tell() == file->size();
      } catch (const i4_err&) {
        // A short read inside the record: whatever was read stays.
      }
    }
  } else {
    // A regular file that cannot be opened is kept aside as damage; anything else standing at the
    // path (a FIFO, a device) is not ours to move.
    struct stat st;
    exists = ::stat(path, &st) == 0 && S_ISREG(st.st_mode);
  }
  // A valid identity with damage after it: the identity and the options read before the damage
  // are used, and the file is kept aside before the next save writes the defaults over the rest.
  if (valid && !whole) keepDamagedFileAside(path);
  if (!valid && exists) {
    i4_string bad;
    if (keepAside(path, &bad)) {
      getUIGateway()->message("%s could not be read; kept as %s, a new one will be made.", path,
                              bad.c_str());
    } else {
      getUIGateway()->message("%s could not be read; a new one will be made.", path);
    }
  }
  ScopedLock lock(&mutex_);
  if (!valid) identity_ = std::make_unique<UserMeta>();
  setVersionTag(*identity_);
  return valid;
}

void CoreOptions::makeIdentity() {
  uint8_t hash[kHashLength];
  // The user hash identifies this client on the network for good: real entropy, never zero.
  std::random_device entropy;
  do {
    for (int i = 0; i < kHashLength; i += 4) {
      uint32_t word = entropy();
      std::memcpy(hash + i, &word, 4);
    }
  } while (hashIsZero(hash));
  i4_string name = makeRandomName();
  ScopedLock lock(&mutex_);
  identity_ = std::make_unique<UserMeta>();
  hashCopy(identity_->hash, hash);
  identity_->setName(name.c_str());
  setVersionTag(*identity_);
}

i4_string CoreOptions::makeRandomName() {
  char name[kRandomNameLength + 1];
  for (int i = 0; i < kRandomNameLength; i++) name[i] = static_cast<char>('a' + std::rand() % 25);
  name[kRandomNameLength] = '\0';
  return i4_string(name);
}

void CoreOptions::makeDefaultProxy() {
  proxy_.reset(i4_new_proxy_settings());
}

void CoreOptions::saveProxyTags() {
  ScopedLock lock(&mutex_);
  const i4_proxy_settings* p = proxy_.get();
  if (p && p->type != 0) {
    int type = p->type, port = p->port;
    options_->setTag("pType", &type, MetaTagType::Int);
    options_->setTag("pSName", p->host, MetaTagType::String);
    options_->setTag("pPort", &port, MetaTagType::Int);
    options_->setTag("pUName", p->user_name, MetaTagType::String);
    options_->setTag("pUPass", p->password, MetaTagType::String);
  } else {
    int none = 0;
    options_->setTag("pType", &none, MetaTagType::Int);
  }
}

int CoreOptions::setProxy(const i4_proxy_settings* settings) {
  // Only the task thread replaces the settings, so reading them here needs no lock; the swap
  // takes it, since the main thread's save reads them at shutdown.
  const i4_proxy_settings* current = proxy_.get();
  bool equal;
  if (current) {
    equal = *current == settings;
  } else {
    equal = settings ? *settings == nullptr : true;
  }
  if (equal) return 0;
  std::unique_ptr<i4_proxy_settings> next(settings ? settings->copy() : nullptr);
  installProtocol(*protocols_, next.get());
  {
    ScopedLock lock(&mutex_);
    proxy_.swap(next);
  }
  return 1;
}

void CoreOptions::setLanguage(const char* name) {
  i4_string file(name);
  file.append(".str");
  {
    ScopedLock lock(&mutex_);
    stringTableName_ = file;
  }
  strings_.load(configPath(file.c_str()).c_str());
  refreshTagNames(strings_);
}

bool CoreOptions::save(const char* path) {
  saveProxyTags();
  float up = maxUp_.load(), down = maxDown_.load(), line = lineDown_.load();
  float upSpeed = maxUpSpeed_.load(), downSpeed = maxDownSpeed_.load();
  int maxCon = maxCon_.load(), lines = getPageLines();
  bool ok;
  {
    ScopedLock lock(&mutex_);
    options_->setTag("userMaxUpF", &up, MetaTagType::Float);
    options_->setTag("userMaxDownF", &down, MetaTagType::Float);
    options_->setTag("lineDown", &line, MetaTagType::Float);
    options_->setTag("maxUpSpeed", &upSpeed, MetaTagType::Float);
    options_->setTag("maxDownSpeed", &downSpeed, MetaTagType::Float);
    options_->setTag("maxCon", &maxCon, MetaTagType::Int);
    options_->setTag("screenLines", &lines, MetaTagType::Int);
    // The option record holds the controller's and the proxy's passwords.
    ok = saveWholeFile(
        path, [this](i4_file* file) { return identity_->toBytes(file) && options_->toBytes(file); },
        i4_file_secrecy::secret);
  }
  if (!ok) {
    getUIGateway()->message("%s: %s", uiText(TextId::SettingsNotSaved).c_str(), path);
  }
  return ok;
}

bool CoreOptions::saveOptions() {
  return save(prefPath_.c_str());
}

bool CoreOptions::getIntOption(const char* name, int& out) const {
  ScopedLock lock(&mutex_);
  const void* value = typedValue(*options_, name, MetaTagType::Int);
  if (!value) return false;
  out = *static_cast<const int32_t*>(value);
  return true;
}

i4_string CoreOptions::getStringOption(const char* name) const {
  ScopedLock lock(&mutex_);
  return i4_string(stringTag(*options_, name));
}

void CoreOptions::setIntOption(const char* name, int value) {
  ScopedLock lock(&mutex_);
  options_->setTag(name, &value, MetaTagType::Int);
}

void CoreOptions::setStringOption(const char* name, const char* text) {
  ScopedLock lock(&mutex_);
  options_->setTag(name, text, MetaTagType::String);
}

void CoreOptions::removeOption(const char* name) {
  ScopedLock lock(&mutex_);
  options_->removeTag(name);
}

float CoreOptions::getFloatOption(const char* name) const {
  ScopedLock lock(&mutex_);
  return floatTag(*options_, name);
}

void CoreOptions::setFloatOption(const char* name, float value) {
  ScopedLock lock(&mutex_);
  options_->setTag(name, &value, MetaTagType::Float);
}

uint32_t CoreOptions::getOwnID() const {
  ScopedLock lock(&mutex_);
  return identity_->clientId;
}

uint32_t CoreOptions::setOwnID(uint32_t id) {
  ScopedLock lock(&mutex_);
  uint32_t previous = identity_->clientId;
  identity_->clientId = id;
  return previous;
}

int CoreOptions::getOwnPort() const {
  ScopedLock lock(&mutex_);
  return identity_->port;
}

void CoreOptions::setOwnPort(int port) {
  ScopedLock lock(&mutex_);
  identity_->port = static_cast<uint16_t>(port);
}

uint32_t CoreOptions::getServerIP() const {
  ScopedLock lock(&mutex_);
  return identity_->serverIp;
}

void CoreOptions::setServerIP(uint32_t ip) {
  ScopedLock lock(&mutex_);
  identity_->serverIp = ip;
}

int CoreOptions::getServerPort() const {
  ScopedLock lock(&mutex_);
  return identity_->serverPort;
}

void CoreOptions::setServerPort(int port) {
  ScopedLock lock(&mutex_);
  identity_->serverPort = static_cast<uint16_t>(port);
}

int CoreOptions::identityNetworkSize() const {
  ScopedLock lock(&mutex_);
  return identity_->getSize();
}

bool CoreOptions::writeIdentity(i4_file* file) const {
  ScopedLock lock(&mutex_);
  return identity_->toNetwork(file);
}

i4_string CoreOptions::getUserName() const {
  ScopedLock lock(&mutex_);
  return i4_string(identity_->getName());
}

void CoreOptions::setUserName(const char* name) {
  i4_string text(name ? name : "");
  text.truncate(kMaxUserNameLength);
  ScopedLock lock(&mutex_);
  identity_->setName(text.c_str());
}

void CoreOptions::getUserHash(uint8_t out[16]) const {
  ScopedLock lock(&mutex_);
  hashCopy(out, identity_->hash);
}

void CoreOptions::setMaxUpload(float u) {
  if (u > kMaxLimit) u = 0;
  if (u != 0) {
    float cap = 0;
    if (u < 5) {
      cap = 3 * u;
    } else if (u < 10) {
      cap = 4 * u;
    }
    float d = maxDown_.load();
    if (cap != 0 && (d == 0 || d > cap)) maxDown_.store(cap);
  }
  maxUp_.store(u);
}

void CoreOptions::setMaxDownload(float d) {
  float u = maxUp_.load();
  if (u != 0) {
    if (u < 5) {
      if (d == 0 || d > 3 * u) d = 3 * u;
    } else if (u < 10) {
      if (d == 0 || d > 4 * u) d = 4 * u;
    }
  }
  maxDown_.store(d);
}

bool CoreOptions::setPageLines(int n) {
  if (!validPageLines(n)) return false;
  pageLines_.store(n);
  return true;
}

bool CoreOptions::validRate(float kbPerSecond) {
  return std::isfinite(kbPerSecond) && kbPerSecond >= 0;
}

bool CoreOptions::setMaxCon(int n) {
  if (!validMaxCon(n)) return false;
  maxCon_.store(n);
  return true;
}

bool CoreOptions::setLineDown(float kbPerSecond) {
  if (!validRate(kbPerSecond)) return false;
  lineDown_.store(kbPerSecond);
  return true;
}
