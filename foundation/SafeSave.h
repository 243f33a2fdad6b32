#pragma once
// Saving a whole file without ever losing the previous one: the writer fills a memory image, the
// image goes to a temporary file beside the target, is synced, and is renamed into place. On any
// failure the temporary file is removed and the old file stays as it was.
#include <functional>

class i4_file;

// The writer returns false to abandon the save. Returns true only when the new file is in place.
bool saveWholeFile(const char* path, const std::function<bool(i4_file*)>& writer);
