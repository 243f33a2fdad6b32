#pragma once
// Saving a whole file without ever losing the previous one: the writer fills a memory image, the
// image goes to a new temporary file beside the target (created exclusively, never through a
// planted link), is synced, and is renamed into place; then the directory is synced. On any
// failure the temporary file is removed and the old file stays as it was. A file the user has
// already keeps its permission bits.
//
// Keeping a damaged file aside: the file is renamed to "<path>.bad", or, when that name is taken,
// to the first free "<path>.bad.<n>" (n = 1, 2, ...), so an earlier copy is never replaced.
#include <functional>
#include <string>

#include "v4oru/file/replacement_file.h"
#include "v4oru/string/string.h"

class i4_file;

// The writer returns false to abandon the save. Returns true only when the new file is in place.
// State files that may hold a secret (a password) ask for i4_file_secrecy::secret: made 0600.
bool saveWholeFile(const char* path, const std::function<bool(i4_file*)>& writer,
                   i4_file_secrecy secrecy = i4_file_secrecy::plain);

// Renames path to the first free name of the scheme above and gives that name in keptAs. False
// (keptAs untouched) when path cannot be moved.
bool keepAside(const char* path, i4_string* keptAs);

// True, with the kept file's own name in target, when name is one that keepAside gives a copy:
// "<target>.bad" or "<target>.bad.<n>".
bool keptAsideTarget(const std::string& name, std::string* target);

// A state file that did not load whole, before a save could overwrite it with less: keepAside,
// and the user message "<path> could not be read whole; kept as <copy>." ("<path> could not be
// read whole." when it cannot be moved). True when it was kept aside.
bool keepDamagedFileAside(const char* path);

// A save that failed, told to the user with the file's name: "Error saving: <path>".
void reportFailedSave(const char* path);

// Removes what a save of path that was killed before its rename left beside it: the files named
// like the save's temporary files of path, and nothing else; a save of this process that is
// being written is not touched.
void removeStaleTemporaries(const char* path);
