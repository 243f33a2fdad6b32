/*
 * Tells by name whether a file is one of the client's state files or a copy kept beside one.
 */
#include "core/StateFiles.h"

#include "foundation/SafeSave.h"
#include "v4oru/file/replacement_file.h"

bool isStateFileName(const std::string& name) {
  std::string own = name;
  std::string target;
  // A copy's name is first reduced to the name of the state file it belongs to.
  if (keptAsideTarget(own, &target) || i4_replacement_file::temporary_target(own, &target))
    own = target;
  for (const char* state : {kPrefFileName, kServerListFileName, kKnownFilesFileName,
                            kFriendsFileName, kShareDirsFileName, kFetchedServerListFileName})
    if (own == state) return true;
  return false;
}
