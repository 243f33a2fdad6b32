#pragma once
#include <cstdint>
#include <string>

#include "foundation/Hash.h"

// The file hash of a partial file's data file, read through handles that refuse a link: a link put
// in the data file's place is neither checked nor moved into the incoming directory. The parts are
// hashed by a few threads at once (hashFileParts), so a large file is checked in a fraction of the
// time one reader takes.
bool hashDataFile(const std::string& path, uint8_t fileHash[kHashLength]);
