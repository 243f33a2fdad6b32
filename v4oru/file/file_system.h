#pragma once
// Named files and directories: opening by name, native paths, status, listings, making
// directories, the working directory, full and relative paths, splitting paths, moving, deleting
// and free space.
#include <cstdint>
#include <cstdio>
#include <vector>

#include "v4oru/file/file.h"
#include "v4oru/string/string.h"

// Callers build paths as "%s%c%s" (directory, separator, name).
extern char i4_path_separator;

struct i4_file_status {
  int32_t modified = 0;  // seconds since the epoch
  int32_t accessed = 0;
  int32_t changed = 0;     // status change
  uint32_t directory = 0;  // 1 for a directory
  uint64_t size = 0;
};

struct i4_dir_list {
  i4_dir_list();
  // Plain entries.
  std::vector<i4_string> files;
  // Sub-directories, "." and ".." included.
  std::vector<i4_string> dirs;
  // One per plain entry, in the same order; filled only when statuses were asked for.
  std::vector<i4_file_status> file_status;
};

// Open flags of i4_open_file (combinable). Read alone opens read-only without creating; any other
// combination with read or write creates a missing file (mode 0666 less the umask: data, never
// executable). Truncate wins over append.
enum : int {
  I4_FILE_READ = 1,
  I4_FILE_WRITE = 2,
  I4_FILE_APPEND = 4,
  I4_FILE_TRUNCATE = 8,
  // With read alone: open only a regular file. A FIFO or a device at the path fails at once
  // instead of blocking the caller or reading without end.
  I4_FILE_REGULAR = 16,
  // A symbolic link at the path is not followed: the open fails, so a link planted where a file
  // is expected cannot aim a write (or a read) at another file.
  I4_FILE_NOFOLLOW = 32,
  // With write: only a new file is created; the open fails when anything is at the path, a link
  // (dangling or not) included. Truncate and append mean nothing then.
  I4_FILE_EXCLUSIVE = 64,
};

// Optional hooks: the opener is asked first, the fallback when the system open fails. Both are
// empty unless someone installs them.
using i4_file_open_hook = i4_file* (*)(const char* name, int flags);
extern i4_file_open_hook i4_file_opener;
extern i4_file_open_hook i4_file_open_fallback;

// A new i4_unix_file_class that the caller deletes, or null (also for a name whose native form is
// longer than the system's path limit).
i4_file* i4_open_file(const char* name, int flags);

// A standard stream for reading text from a regular file only (see I4_FILE_REGULAR), or null.
std::FILE* i4_open_regular_text(const char* name);

// Native form into buffer (at most size - 1 bytes and a terminator): backslashes become '/', a
// leading "c:/" (or "c:\") becomes "/" and a leading "x:" becomes "/u". Only at the start of the
// path; names inside are left alone. Returns buffer.
char* i4_native_path(const char* path, char* buffer, int size);

// False when the file does not exist or cannot be examined (directory flag then 0, the rest
// unchanged).
bool i4_get_file_status(const char* name, i4_file_status* status);

// True when anything is at the path, a symbolic link included (not followed, so a dangling link
// counts): the test for a name that is free to take.
bool i4_entry_exists(const char* name);

// True when the path names a directory (a link to one included).
bool i4_is_directory(const char* name);

// Lists the path into list without changing the working directory; false when the path cannot be
// opened as a directory.
bool i4_get_directory(const char* path, i4_dir_list& list, bool with_status);

// Sorts the plain entries with their statuses, ascending by key: 0 modification, 1 access,
// 2 status change, 3 size.
void i4_sort_directory(i4_dir_list& list, int key);

bool i4_mkdir(const char* path);
// Creates every missing directory along the path; true when all of it exists as directories.
bool i4_mkdir_path(const char* path);

// On failure these leave a usable text ("." or the name as given) and return false.
bool i4_get_cwd(i4_string& cwd);
bool i4_full_path(const char* name, i4_string& full);
bool i4_chdir(const char* path);
// The user's home directory: $HOME when it is set and not empty, otherwise the password database's
// entry of the process's user. False (home untouched) when neither gives one.
bool i4_home_directory(i4_string& home);
// How i4_home_directory asks the password database; a test may put a lookup of its own here to
// stand for a user the database does not know.
using i4_home_lookup = bool (*)(i4_string& home);
extern i4_home_lookup i4_password_home;

// The target's path relative to the working directory.
bool i4_relative_path(const char* target, i4_string& relative);

// Directory (before the last separator), name and extension (after the last '.' of the last
// component). Parts that the path lacks keep their previous values. Returns true.
bool i4_split_path(const char* path, i4_string& directory, i4_string& name, i4_string& extension);

// Moves a file, across file systems by copying. Never replaces an existing destination. Returns 0
// on success, 1 on failure; after a failure the source is intact and no partial copy remains.
// A copy is written under a temporary name beside the destination (i4_move_temporary) and renamed
// into place once whole and synced; only then is the source removed. So a kill at any moment
// leaves the source whole, and at the destination nothing or the whole file; at worst a stray
// temporary file and, just after the rename, the source beside the destination.
// Once the whole copy has its name the move has succeeded and the copy is never taken back: a
// source that someone else removed meanwhile counts as removed, and one that cannot be removed
// stays beside the copy.
int i4_move_file(const char* source, const char* destination);
// Optional hook, empty unless a test installs it: called by a copy across file systems once the
// whole copy has its name at the destination, just before the source is removed.
using i4_move_step_hook = void (*)(const char* source, const char* destination);
extern i4_move_step_hook i4_move_copied;
// True when the name (without its directory) is that of a copy temporary of i4_move_file:
// ".i4move-" and twelve lower-case hexadecimal digits.
bool i4_move_temporary(const char* name);
// Removes from the directory the regular files named like copy temporaries that no move of this
// process is writing: what killed moves left. Returns how many went.
int i4_remove_move_leftovers(const char* directory);

bool i4_unlink(const char* name);

// Bytes available to unprivileged users on the path's file system; kUnknownFreeSpace when it
// cannot be asked.
constexpr uint64_t kUnknownFreeSpace = 0xFFFFFFull * 0xFFFFull;
uint64_t i4_get_free_space(const char* path);
