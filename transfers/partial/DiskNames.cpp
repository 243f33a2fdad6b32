#include "transfers/partial/DiskNames.h"

#include <utility>

#include "core/StringTable.h"
#include "foundation/Hash.h"
#include "foundation/SafeText.h"
#include "foundation/UIGateway.h"
#include "v4oru/file/file_system.h"

namespace {

// Numbered attempts after the plain name when a finished file's name is taken.
constexpr unsigned kLastNamePrefix = 99;
// A long name keeps an extension up to this long (the dot included) when it is cut.
constexpr size_t kMaxKeptExtension = 16;
// The longest UTF-8 sequence less its first byte: how far a cut may back off to a character start.
constexpr int kMaxContinuationBytes = 3;

}  // namespace

std::string partialDataName(unsigned number) {
  return std::to_string(number) + kPartialDataSuffix;
}

bool isPartialFileName(const std::string& name) {
  size_t digits = 0;
  while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9') ++digits;
  const size_t suffix = sizeof kPartialDataSuffix - 1;
  return digits > 0 && name.compare(digits, suffix, kPartialDataSuffix) == 0 &&
         (name.size() == digits + suffix || name[digits + suffix] == '.');
}

bool isProgressRecordName(const std::string& name) {
  const std::string ending = std::string(kPartialDataSuffix) + kProgressRecordSuffix;
  return name.size() > ending.size() &&
         name.compare(name.size() - ending.size(), ending.size(), ending) == 0;
}

std::string fileBaseName(const char* name) {
  if (name == nullptr) return "";
  std::string s(name);
  size_t end = s.find_last_not_of("\\/");
  if (end == std::string::npos) return "";
  size_t start = s.find_last_of("\\/", end);
  start = start == std::string::npos ? 0 : start + 1;
  std::string base = s.substr(start, end - start + 1);
  if (base == "." || base == "..") return "";
  return base;
}

std::string diskFileName(const char* name, const uint8_t* fileHash) {
  std::string base = safeText(fileBaseName(name));
  if (base.size() > kMaxDiskNameLength) {
    size_t dot = base.rfind('.');
    std::string extension =
        dot != std::string::npos && dot > 0 && base.size() - dot <= kMaxKeptExtension
            ? base.substr(dot)
            : std::string();
    size_t cut = kMaxDiskNameLength - extension.size();
    for (int k = 0; k < kMaxContinuationBytes && cut > 0 &&
                    (static_cast<unsigned char>(base[cut]) & 0xC0) == 0x80;
         ++k)
      --cut;
    base = base.substr(0, cut) + extension;
  }
  // Nothing usable left ("", ".", "..", only separators): the file hash names the content, the
  // same on every run, and "download-" says the name is a stand-in.
  if (base.empty())
    base = std::string("download-") + (fileHash != nullptr ? hashToHex(fileHash).c_str() : "");
  return base;
}

namespace {

// Candidate i (1 to kLastNamePrefix) for fileName in the directory: the name itself, then "<i>_"
// before it.
std::string candidate(const char* directory, unsigned i, const std::string& fileName) {
  std::string target = directory != nullptr ? directory : ".";
  target += i4_path_separator;
  if (i > 1) target += std::to_string(i) + "_";
  return target + fileName;
}

}  // namespace

std::vector<std::string> takenNames(const std::string& fileName, const char* directory) {
  std::vector<std::string> taken;
  for (unsigned i = 1; i <= kLastNamePrefix; ++i) {
    std::string target = candidate(directory, i, fileName);
    if (i4_entry_exists(target.c_str())) taken.push_back(std::move(target));
  }
  return taken;
}

bool moveToDirectory(const char* source, const std::string& fileName, const char* directory,
                     std::string& newPath) {
  std::string target;
  for (unsigned i = 1; i <= kLastNamePrefix; ++i) {
    target = candidate(directory, i, fileName);
    // A link takes its name too, dangling or not: the move never writes through one.
    if (i4_entry_exists(target.c_str())) continue;
    if (i4_move_file(source, target.c_str()) == 0) {
      newPath = target;
      return true;
    }
    // Taken between the test and the move: the move refused to replace it, try the next name.
    if (!i4_entry_exists(target.c_str())) break;
  }
  getUIGateway()->message("%s %s %s", safeText(source).c_str(),
                          uiText(TextId::CouldNotBeMoved).c_str(), safeText(target).c_str());
  newPath = source != nullptr ? source : "";
  return false;
}
