/*
 * Gives the controller its TransferAccess: the one handed to setTransferAccess, or, while none is
 * (or after null is handed over), a fallback with no downloads, uploads or shared files whose
 * settings and disk figures come from the option store. The installed pointer is atomic, so one
 * thread may set it while others look it up, and the fallback is made once, on first use.
 */
#include "controller/TransferAccess.h"

#include <atomic>

#include "core/CoreOptions.h"
#include "core/FileMeta.h"
#include "v4oru/file/file_system.h"

namespace {

constexpr float kBytesPerMiB = 1024.0f * 1024.0f;

// A stored value replaces the fallback only when the lookup succeeds: with no "doorPort" stored,
// intOption("doorPort", 4662) gives 4662.
int intOption(const char* name, int fallback) {
  int value = fallback;
  return coreOptions().getIntOption(name, value) ? value : fallback;
}

// An empty or absent directory option means that directory inside the configuration directory.
std::string directoryOption(const char* name) {
  // The stored text is used when it is non-null and non-empty; otherwise, with a configuration
  // directory of "/cfg", "temp" gives "/cfg/temp".
  i4_string text = coreOptions().getStringOption(name);
  if (text.c_str() != nullptr && text.c_str()[0] != '\0') return text.c_str();
  return std::string(coreOptions().getConfigDir()) + "/" + name;
}

// Free bytes over 1048576: 2147483648 free bytes give 2048 MiB.
float freeMiB(const std::string& path) {
  return static_cast<float>(i4_get_free_space(path.c_str())) / kBytesPerMiB;
}

// Before the transfers install theirs: no download or upload exists, nothing is shared, and the
// settings are those the option store keeps.
class OptionStoreTransfers : public TransferAccess {
 public:
  Download* findDownload(const uint8_t* hash) override {
    (void)hash;
    return nullptr;
  }
  void releaseDownload(Download* download) override { (void)download; }
  void pauseDownload(Download* download) override { (void)download; }
  void resumeDownload(Download* download) override { (void)download; }
  void cancelDownload(Download* download) override { (void)download; }
  void setDownloadPriority(Download* download, int priority) override {
    (void)download;
    (void)priority;
  }
  std::vector<ProgressRange> progressRanges(Download* download) override {
    (void)download;
    return {};
  }
  void downloadHash(Download* download, uint8_t out[16]) override {
    (void)download;
    for (int i = 0; i < 16; ++i) out[i] = 0;
  }
  std::unique_ptr<FileMeta> downloadRecord(Download* download, uint8_t* priority) override {
    (void)download;
    *priority = 1;
    return nullptr;
  }
  DownloadStatusRow downloadStatus(Download* download) override {
    (void)download;
    return {};
  }
  bool uploadEntry(Upload* upload, std::string* fileName, UserMeta* user) override {
    (void)upload;
    (void)fileName;
    (void)user;
    return false;
  }
  float uploadRate(Upload* upload) override {
    (void)upload;
    return 0;
  }
  std::vector<std::string> shareDirectories() override { return {}; }
  void copySharedFiles(FileList* out) override { (void)out; }
  DiskFigures diskFigures() override {
    // The settings are read once, so both figures use the same directories; neededMiB keeps its 0.
    TransferSettings now = settings();
    DiskFigures figures;
    figures.tempFreeMiB = freeMiB(now.tempDir);
    figures.incomingFreeMiB = freeMiB(now.incomingDir);
    return figures;
  }
  TransferSettings settings() override {
    TransferSettings now;
    now.port = intOption("doorPort", 4662);
    now.tempDir = directoryOption("temp");
    now.incomingDir = directoryOption("incoming");
    now.pmAllow = intOption("pmAllow", 0);
    now.saveCor = intOption("saveCor", 1);
    now.verifyCancel = intOption("verifyCancel", 1);
    return now;
  }
};

OptionStoreTransfers& defaultAccess() {
  static OptionStoreTransfers access;
  return access;
}

std::atomic<TransferAccess*> gAccess{nullptr};

}  // namespace

void setTransferAccess(TransferAccess* access) {
  gAccess.store(access);
}

TransferAccess& transferAccess() {
  // A null pointer, whether never set or set back, selects the option-store fallback.
  TransferAccess* access = gAccess.load();
  return access != nullptr ? *access : defaultAccess();
}
