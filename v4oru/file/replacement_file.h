#pragma once
// A file that replaces another one whole: it is written under a new, unique name in the same
// directory and renamed over the target only when complete and synced, so a reader always finds
// the old file or the new one, and a crash leaves at worst a stray temporary file.
//
// The temporary name is created exclusively (O_CREAT|O_EXCL|O_NOFOLLOW): whatever stands at a
// name already, a file or a planted symbolic link, is never opened, followed or truncated.
#include <cstddef>
#include <string>

enum class i4_file_secrecy {
  // A new file gets mode 0666 less the umask.
  plain,
  // A new file gets mode 0600: it may hold a password.
  secret,
};

class i4_replacement_file {
 public:
  i4_replacement_file() = default;
  // Abandons an uncommitted file: the temporary file is closed and removed.
  ~i4_replacement_file();
  i4_replacement_file(const i4_replacement_file&) = delete;
  i4_replacement_file& operator=(const i4_replacement_file&) = delete;

  // Creates the temporary file beside target. When target is a regular file already, the new
  // one takes its permission bits (a mode the user set survives the replacement); otherwise the
  // secrecy gives the mode. False when nothing could be created.
  bool open(const char* target, i4_file_secrecy secrecy);
  // Writes all n bytes; false on any failure.
  bool write(const void* data, size_t n);
  // Syncs the data, renames the file over the target and syncs the directory, so the new name
  // survives a power loss. False (and the temporary file removed) when any step before the
  // rename fails; the target is then as it was.
  bool commit();

  const std::string& temp_path() const { return temp_; }

  // True, with the target's name in target, when name is that of a temporary file of this kind:
  // "<target>.tmp-" and twelve lower-case hexadecimal digits. A killed save leaves one behind.
  static bool temporary_target(const std::string& name, std::string* target);
  // True while a replacement file of this process is being written under that file name (the
  // name alone, without its directory: the random digits make it unique).
  static bool in_use(const std::string& name);

 private:
  void abandon();

  int fd_ = -1;
  std::string target_;
  std::string temp_;
};
