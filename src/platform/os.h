// Small owners and wrappers around the OS calls the tool makes, returning errors
// in the platform's words ("open /x: permission denied") with errno kept.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace platform {

// Owns one file descriptor; closes it when it goes away.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release();
  void reset(int fd = -1);
  // Closes now and reports the close error ("close <path>: ...").
  Status close(std::string_view path);

 private:
  int fd_ = -1;
};

// The user's home directory: $HOME when it is set and not empty.
std::optional<std::string> HomeDir();
// Like HomeDir, but an error in the platform's words when it cannot be determined.
Result<std::string> UserHomeDir();

// Lexical path cleaning: repeated "/" collapsed, "." dropped, ".." resolved; "" gives ".".
std::string CleanPath(std::string_view path);
// Joins the non-empty elements with "/" and cleans the result; all empty gives "".
std::string JoinPath(std::initializer_list<std::string_view> parts);
// Everything before the last "/", cleaned ("/" for "/x", "." without any "/").
std::string DirName(std::string_view path);

Result<struct stat> Stat(const std::string& path);
Result<struct stat> Lstat(const std::string& path);
// True when the path exists and its status can be read.
bool Exists(const std::string& path);

// Creates the directory and its missing parents; an existing directory is no error.
Status MkdirAll(const std::string& path, mode_t mode);

// open(2) with the platform's error text ("open <path>: ...").
Result<Fd> Open(const std::string& path, int flags, mode_t mode = 0);
// Writes every byte ("write <path>: ...").
Status WriteAll(int fd, std::string_view data, std::string_view path);
// Reads the rest of the descriptor ("read <path>: ...").
Result<std::string> ReadAll(int fd, std::string_view path);
// Reads the whole file.
Result<std::string> ReadFile(const std::string& path);

// Opens a file for reading only when it is a regular file (a symbolic link is followed). A FIFO,
// a device or a directory fails at once ("open <path>: not a regular file") instead of giving a
// read that waits for ever or never ends.
Result<Fd> OpenRegular(const std::string& path);
// Reads a whole regular file of at most `max_bytes` bytes; a larger one fails
// ("read <path>: larger than <max_bytes> bytes") without reading it all.
Result<std::string> ReadRegularFile(const std::string& path, size_t max_bytes);

struct DirEntry {
  std::string name;
  unsigned char type;  // DT_DIR, DT_LNK, DT_REG, ... (DT_UNKNOWN resolved with lstat)
};
// Entries of a directory without "." and "..", in the order the OS returns them.
Result<std::vector<DirEntry>> ReadDir(const std::string& path);

// Replaces the file's content in one step: the data goes into a new file in the same directory,
// is flushed to disk and renamed over `path`, so a failure part-way leaves the old content whole
// and no temporary file behind. An existing file keeps its permission bits; a new one gets `mode`
// (subject to umask). A symbolic link is followed: the file it points to is replaced.
Status ReplaceFile(const std::string& path, std::string_view data, mode_t mode);

// Removes `path` and everything below it without following symbolic links (a link is removed,
// never its target). Carries on past failures and returns the first failure that left something
// behind; a missing path is no error.
Status RemoveAll(const std::string& path);

}  // namespace platform
