#include "transfers/partial/PartialList.h"

#include <memory>
#include <string>

#include "core/StringTable.h"
#include "foundation/MetaTag.h"
#include "foundation/UIGateway.h"
#include "transfers/partial/PartialFile.h"
#include "v4oru/file/file_system.h"

namespace {
const char kRecordExtension[] = ".met";
constexpr size_t kExtensionLength = sizeof kRecordExtension - 1;
}  // namespace

bool PartialList::loadDirectory(const char* directory) {
  i4_dir_list entries;
  if (directory == nullptr || !i4_get_directory(directory, entries, false)) {
    getUIGateway()->message("%s: %s", uiText(TextId::CouldntLoadPartials).c_str(),
                            directory != nullptr ? directory : "");
    return false;
  }
  for (const i4_string& entry : entries.files) {
    std::string name = entry.c_str() != nullptr ? entry.c_str() : "";
    if (name.size() <= kExtensionLength ||
        name.compare(name.size() - kExtensionLength, kExtensionLength, kRecordExtension) != 0)
      continue;
    std::string path = std::string(directory) + i4_path_separator + name;
    // Only a regular file: a FIFO named like a record must not hold up the start.
    std::unique_ptr<i4_file> file(i4_open_file(path.c_str(), I4_FILE_READ | I4_FILE_REGULAR));
    if (!file) continue;
    auto record = std::make_unique<FileMeta>();
    if (!readProgressRecord(file.get(), *record)) continue;
    std::string dataName = name.substr(0, name.size() - kExtensionLength);
    record->setTagById(TagId::TempFileName, dataName.c_str());
    add(record.release());
  }
  return true;
}

void PartialList::resumeAll(const std::function<void(std::unique_ptr<FileMeta>)>& resume) {
  while (Meta* first = getAt(0)) {
    list_.remove(first);
    auto* record = dynamic_cast<FileMeta*>(first);
    if (record == nullptr) {
      delete first;
      continue;
    }
    resume(std::unique_ptr<FileMeta>(record));
  }
}
