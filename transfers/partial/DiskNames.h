#pragma once
// The names an unfinished download's files have in the temp directory, the names finished files
// get on disk, and their move into a directory.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// An unfinished download's data file is "<n>.part" (n a decimal number), its progress record the
// data file's name followed by ".met".
constexpr char kPartialDataSuffix[] = ".part";
constexpr char kProgressRecordSuffix[] = ".met";
std::string partialDataName(unsigned number);
// Whether a name is one of an unfinished download's files: a data file's name, alone or followed by
// '.' and anything (its progress record, and the kept-aside and temporary copies that the record's
// saves leave). Such files are shared through their download, never as files.
bool isPartialFileName(const std::string& name);
// Whether a name is a progress record's as this client gives them: something followed by ".part"
// and ".met" (the data file's name, "<n>.part" for its own, and the record's suffix).
bool isProgressRecordName(const std::string& name);

// The last non-empty component of a name whose parts are separated by '/' or '\\'; empty when
// that component is "." or "..". What a finished file is called, never a path.
std::string fileBaseName(const char* name);

// The longest name a finished file gets, in bytes: a directory entry holds 255, less the "99_"
// that a taken name may be given.
constexpr size_t kMaxDiskNameLength = 252;

// What a name from a peer, a server or a link is called on disk: its base name (fileBaseName)
// with control bytes replaced as the console prints them (safeText), so a later listing in a
// terminal cannot run them; cut to kMaxDiskNameLength, keeping a short extension, between
// characters. A name with nothing left becomes "download-" and the file hash in hex.
std::string diskFileName(const char* name, const uint8_t* fileHash);

// Moves a file into the directory under fileName (a plain name, as diskFileName makes it), or
// "<i>_" + fileName for i = 2 to 99 when that is taken. Nothing at a candidate path is replaced
// or written through, a link (dangling or not) included. On failure the message
// "<source> could not be moved to <target>" is printed and newPath is the source.
bool moveToDirectory(const char* source, const std::string& fileName, const char* directory,
                     std::string& newPath);

// Every path at which something stands among those moveToDirectory tries for fileName in the
// directory, in the order it tries them. Free names between them do not end the list: a name the
// move took stays one after the names before it were freed.
std::vector<std::string> takenNames(const std::string& fileName, const char* directory);
