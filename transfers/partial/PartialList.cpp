#include "transfers/partial/PartialList.h"

#include <unistd.h>

#include <memory>
#include <string>

#include "core/StringTable.h"
#include "foundation/MetaTag.h"
#include "foundation/SafeSave.h"
#include "foundation/SafeText.h"
#include "foundation/UIGateway.h"
#include "transfers/partial/DiskNames.h"
#include "transfers/partial/PartialFile.h"
#include "v4oru/error/error.h"
#include "v4oru/file/file.h"
#include "v4oru/file/file_system.h"
#include "v4oru/file/replacement_file.h"

namespace {
const std::string kRecordExtension = kProgressRecordSuffix;
const size_t kExtensionLength = kRecordExtension.size();

bool endsWith(const std::string& name, const std::string& ending) {
  return name.size() > ending.size() &&
         name.compare(name.size() - ending.size(), ending.size(), ending) == 0;
}

// A record the client wrote that cannot be read: kept aside and named with the download it
// would have resumed, whose data file stays where it is.
void keepDamagedRecordAside(const std::string& path, const std::string& dataPath,
                            const FileMeta& partlyRead, const std::string& dataName) {
  keepDamagedFileAside(path.c_str());
  const char* name = partlyRead.getFileName();
  std::string download = safeText(name != nullptr && *name != '\0' ? name : dataName.c_str());
  if (i4_entry_exists(dataPath.c_str()))
    getUIGateway()->message("%s was not resumed; its data stays in %s.", download.c_str(),
                            dataPath.c_str());
  else
    getUIGateway()->message("%s was not resumed.", download.c_str());
}
}  // namespace

bool PartialList::loadDirectory(const char* directory) {
  i4_dir_list entries;
  if (directory == nullptr || !i4_get_directory(directory, entries, false)) {
    getUIGateway()->message("%s: %s", uiText(TextId::CouldntLoadPartials).c_str(),
                            directory != nullptr ? directory : "");
    return false;
  }
  // A directory under a record's name holds no record: its download is named as a damaged
  // record's is, so it is not dropped without a word.
  for (const i4_string& entry : entries.dirs) {
    std::string name = entry.c_str() != nullptr ? entry.c_str() : "";
    if (!isProgressRecordName(name)) continue;
    std::string dataName = name.substr(0, name.size() - kExtensionLength);
    keepDamagedRecordAside(std::string(directory) + i4_path_separator + name,
                           std::string(directory) + i4_path_separator + dataName, FileMeta(),
                           dataName);
  }
  for (const i4_string& entry : entries.files) {
    std::string name = entry.c_str() != nullptr ? entry.c_str() : "";
    std::string path = std::string(directory) + i4_path_separator + name;
    // What a save of a record left when it was killed before its rename.
    std::string saved;
    if (i4_replacement_file::temporary_target(name, &saved) && isProgressRecordName(saved)) {
      // A record of a running download may be being saved on the record worker.
      if (!i4_replacement_file::in_use(name)) ::unlink(path.c_str());
      continue;
    }
    if (!endsWith(name, kRecordExtension)) continue;
    // Only a regular file: a FIFO named like a record must not hold up the start.
    std::unique_ptr<i4_file> file(i4_open_file(path.c_str(), I4_FILE_READ | I4_FILE_REGULAR));
    std::string dataName = name.substr(0, name.size() - kExtensionLength);
    if (!file) {
      // A FIFO, a device or a link to none under one of our records' names: its download is
      // named, and the thing is kept aside so that the record can be saved there again.
      if (isProgressRecordName(name))
        keepDamagedRecordAside(path, std::string(directory) + i4_path_separator + dataName,
                               FileMeta(), dataName);
      continue;
    }
    auto record = std::make_unique<FileMeta>();
    bool read = readProgressRecord(file.get(), *record);
    if (!read) {
      // A record by its name or by its marker is this client's; any other file is left alone.
      bool marked = false;
      try {
        marked = file->seek(0) == 0 && file->read_8() == kProgressRecordMarker;
      } catch (const i4_err&) {
        marked = false;
      }
      file.reset();
      if (marked || isProgressRecordName(name))
        keepDamagedRecordAside(path, std::string(directory) + i4_path_separator + dataName, *record,
                               dataName);
      continue;
    }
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
