#pragma once
// The shared directories: the directories whose files the client offers, each with the records of
// the shared files found in it, plus the pseudo-directory "!Incomplete Files" under which the
// downloads in progress are shared. The directory paths are kept in share.dat: each path in its
// string stream form (u16 length, bytes), one after the other, no header and no count.
//
// Threads: the task thread changes the list; the hash thread drops directories it cannot list and
// saves the list at the end of each pass. One mutex guards the directories list. A directory
// dropped by removeDirectory is unlinked at once but freed only by clear() or the destructor
// (both on the task thread), so a file list that findDirectory handed to the task thread stays
// valid while another thread drops its directory.
#include <memory>
#include <string>
#include <vector>

#include "core/FileList.h"
#include "v4oru/threads/threads.h"

// The name of the pseudo-directory of incomplete files.
inline constexpr const char* kIncompleteFiles = "!Incomplete Files";

// Directory paths compare without regard to ASCII case, with '/' and '\\' alike, and one
// trailing separator is ignored: /data/Music, /data/music/ and \data\music are the same.
bool samePath(const char* a, const char* b);

class ShareDirectory {
 public:
  explicit ShareDirectory(std::string path) : path_(std::move(path)) {}
  // The records are the shared-file list's: only the list is emptied.
  ~ShareDirectory() { files_.clearList(); }
  ShareDirectory(const ShareDirectory&) = delete;
  ShareDirectory& operator=(const ShareDirectory&) = delete;

  const std::string& path() const { return path_; }
  FileList* files() { return &files_; }

 private:
  std::string path_;
  FileList files_;
};

class ShareList {
 public:
  ShareList();
  ~ShareList();
  ShareList(const ShareList&) = delete;
  ShareList& operator=(const ShareList&) = delete;

  // Reads share.dat and adds every existing directory; the incoming directory is added last
  // unless the file named it. A read error ends reading with a debug line; what was read stays.
  void load(const char* path, const std::string& incomingDir);
  // Writes the directories' paths in list order through a temporary file and a rename; false
  // (old file intact) when it cannot be written.
  bool save(const char* path);

  // With verify: only an existing directory that is not listed yet ("directory already added."
  // otherwise). Without: appended as given.
  void addDirectory(const std::string& path, bool verify);
  // Unlinks the first directory with the same path; its records stay shared.
  void removeDirectory(const char* path);
  // Replaces the directories by those of paths that exist, plus the incoming directory.
  void setDirectories(const std::vector<std::string>& paths, const std::string& incomingDir);
  // The directories' paths in list order, the pseudo-directory not included.
  std::vector<std::string> listDirectories();
  // Deletes every directory and empties the pseudo-directory's list (no record is deleted).
  void clear();
  // Empties every directory's file list, the pseudo-directory's included (a rescan: the shared
  // records are about to be deleted).
  void clearFiles();

  // Files a shared record under its directory (kIncompleteFiles for a download in progress). A
  // directory not listed is created, unless onlyListed: then nothing is filed and the result is
  // false.
  bool addFile(const char* directory, FileMeta* record, bool onlyListed = false);
  void removeFile(const char* directory, FileMeta* record);
  // The file list of the directory, the pseudo-directory's for kIncompleteFiles, or null.
  FileList* findDirectory(const char* path);

 private:
  ShareDirectory* findLocked(const char* path);
  void addLocked(const std::string& path, bool verify);

  i4_mutex mutex_;
  ShareDirectory incomplete_{kIncompleteFiles};
  std::vector<std::unique_ptr<ShareDirectory>> directories_;
  // Unlinked by removeDirectory, freed by clear() or the destructor.
  std::vector<std::unique_ptr<ShareDirectory>> dropped_;
};
