/*
 * Gives a newly hashed file its Name and Size tags, then offers the open file to each registered
 * importer in turn until one recognises it. The record always gets its path once the file has
 * opened and its size fits.
 */
#include "transfers/importers/ImportMaster.h"

#include <exception>

#include "foundation/FileHash.h"
#include "foundation/MetaTag.h"
#include "foundation/UIGateway.h"
#include "transfers/importers/AVIImporter.h"
#include "v4oru/error/error.h"
#include "v4oru/file/file.h"
#include "v4oru/file/file_system.h"

namespace {

// The file's length as the size tag holds it; false for a file longer than the tag can say.
bool sizeTagValue(i4_file* file, uint32_t* size) {
  int64_t length = file->size();
  // A negative length (an error) or one beyond kMaxWireFileSize is refused, so the cast to 32 bits
  // cannot wrap.
  if (length < 0 || static_cast<uint64_t>(length) > kMaxWireFileSize) return false;
  *size = static_cast<uint32_t>(length);
  return true;
}

}  // namespace

void ImportMaster::registerImporters() {
  // Clearing first keeps a second call from doubling the chain.
  importers_.clear();
  add(std::make_unique<MP3Importer>());
  add(std::make_unique<AVIImporter>());
  add(std::make_unique<PictureImporter>());
  add(std::make_unique<RMImporter>());
  add(std::make_unique<AppImporter>());
  add(std::make_unique<DocImporter>());
}

bool ImportMaster::importFile(FileMeta* record, const char* path, const char* name) {
  std::unique_ptr<i4_file> file(i4_open_file(path, I4_FILE_READ | I4_FILE_REGULAR));
  if (!file) return false;
  uint32_t size = 0;
  if (!sizeTagValue(file.get(), &size)) return false;
  record->setTagById(TagId::Name, name);
  record->setTagById(TagId::Size, &size);
  try {
    for (const auto& importer : importers_) {
      // Rewinding is needed because an earlier importer may have read part of the file.
      file->seek(0);
      if (importer->import(record, name, path, file.get())) break;
    }
  } catch (const i4_err&) {
    getUIGateway()->debug("Exception in import\n");
  } catch (const std::exception&) {
    getUIGateway()->debug("Exception in import\n");
  }
  record->setPath(path);
  return true;
}
