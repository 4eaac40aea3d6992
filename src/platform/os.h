// Small owners and wrappers around the OS calls the tool makes, returning errors
// in the platform's words ("open /x: permission denied") with errno kept.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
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

// Every call below that hands a path to the OS refuses one holding a NUL byte
// ("<op> <path>: path holds a NUL byte", EINVAL) rather than let the OS see a shorter path.

Result<struct stat> Stat(const std::string& path);
Result<struct stat> Lstat(const std::string& path);

// Whose a file or directory may be when keyferry puts a secret in it or runs what it holds.
enum class Owners { kSelf, kSelfOrRoot };
// Fails with "%q belongs to another user (uid %d)" or "%q may be written by other users (mode
// %04o)" for a status (of `path`) that lets another user change what it holds.
Status CheckNotShared(const std::string& path, const struct stat& st, Owners owners);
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

// Opens a file (for reading, unless other flags are given) only when it is a regular file (a
// symbolic link is followed). A FIFO, a device or a directory fails at once ("open <path>: not a
// regular file") instead of giving an open, read or write that waits for ever or never ends.
Result<Fd> OpenRegular(const std::string& path, int flags = O_RDONLY, mode_t mode = 0);
// Reads a whole regular file of at most `max_bytes` bytes; a larger one fails
// ("read <path>: larger than <max_bytes> bytes") without reading it all.
Result<std::string> ReadRegularFile(const std::string& path, size_t max_bytes);

// Reads a regular file (as OpenRegular opens it) line by line, holding no more than one line
// at a time, within the bound of ReadRegularFile and, when given, a bound on each line: at most
// `max_line_bytes` before the line feed, a carriage return before it included (a last line
// without line feed has the same bound).
class LineReader {
 public:
  static Result<LineReader> Open(const std::string& path, size_t max_file_bytes,
                                 size_t max_line_bytes = SIZE_MAX);
  // The next line without its line feed, valid until the next call; nullopt at the end of the
  // file. Fails with the read error, "read <path>: larger than <max_file_bytes> bytes", or, for
  // a line over its bound, "line <n> of <path> is longer than <max_line_bytes> bytes".
  Result<std::optional<std::string_view>> Next();
  // The number (from 1) of the line that was over its bound; 0 while there is none.
  size_t overlongLine() const { return overlong_; }

 private:
  LineReader(Fd fd, std::string path, size_t max_file_bytes, size_t max_line_bytes)
      : fd_(std::move(fd)), path_(std::move(path)), max_file_(max_file_bytes), max_line_(max_line_bytes) {}

  Fd fd_;
  std::string path_;
  size_t max_file_;
  size_t max_line_;
  std::string pending_;  // read but not yet handed out, from start_
  size_t start_ = 0;
  size_t read_ = 0;  // bytes of the file read so far
  size_t lines_ = 0;
  size_t overlong_ = 0;
  bool eof_ = false;
};

// What a directory entry is, its own kind: a symbolic link is kSymlink whatever it points to.
enum class FileKind { kRegular, kDirectory, kSymlink, kOther, kUnknown };

struct DirEntry {
  std::string name;
  FileKind kind;  // kUnknown only when the OS did not say and lstat failed
};
// Entries of a directory without "." and "..", in the order the OS returns them.
Result<std::vector<DirEntry>> ReadDir(const std::string& path);

// A directory opened once, for many questions about the files below it: each is then one
// fstatat(2) from the open directory rather than a walk of the whole path from the root.
class OpenDir {
 public:
  // Opens the directory; when it cannot be opened, the questions are asked of the joined paths.
  explicit OpenDir(std::string path);

  // Exists(JoinPath({path, relative})): from the open directory where a plain relative path ("a",
  // "a/b") is asked for, through the joined path otherwise (a path holding "." or "..", which the
  // joined path resolves lexically, or a NUL byte).
  bool Exists(std::string_view relative) const;

 private:
  std::string path_;
  Fd fd_;
};

// A new file beside a target, unlinked again unless it was renamed over the target: the way to
// put a file in place whole or not at all.
class TempFile {
 public:
  // Creates ".<name of target>.tmp-<pid>-<n>" in the target's directory with `mode` (subject to
  // umask), exclusively and never through a symbolic link.
  static Result<TempFile> Create(const std::string& target, mode_t mode);
  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile();

  const std::string& path() const { return path_; }
  // The descriptor, open for writing, until CloseFd.
  int fd() const { return fd_.get(); }
  // Closes the descriptor and reports the close error.
  Status CloseFd();
  // Renames the file over `target` (a link there is replaced, not followed); from then on it is
  // no longer removed.
  Status RenameOver(const std::string& target);

 private:
  TempFile(std::string path, Fd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  std::string path_;
  Fd fd_;
};

// Replaces the file's content in one step: the data goes into a new file in the same directory,
// is flushed to disk and renamed over `path`, so a failure part-way leaves the old content whole
// and no temporary file behind. An existing file keeps its permission bits; a new one gets `mode`
// (subject to umask). A symbolic link is followed: the file it points to is replaced.
Status ReplaceFile(const std::string& path, std::string_view data, mode_t mode);

// ReplaceFile in its two steps, for a caller that words their failures apart.
class FileReplacement {
 public:
  // Makes the new file beside the one to replace, with the permission bits it will keep.
  static Result<FileReplacement> Begin(const std::string& path, mode_t mode);
  // Writes the data into the new file, syncs it, renames it over the file and syncs the directory.
  Status Commit(std::string_view data);

 private:
  FileReplacement(std::string target, TempFile tmp) : target_(std::move(target)), tmp_(std::move(tmp)) {}
  std::string target_;
  TempFile tmp_;
};

// unlink(2) ("unlink <path>: ...").
Status Unlink(const std::string& path);
// mkdir(2) of one directory ("mkdir <path>: ..."); an existing one fails with EEXIST.
Status Mkdir(const std::string& path, mode_t mode);
// A second name `to` for the file at `from` ("link <from> <to>: ...").
Status Link(const std::string& from, const std::string& to);
// fchmod(2) ("chmod <path>: ..."); `path` names the file in the message.
Status Fchmod(int fd, mode_t mode, std::string_view path);
// fsync(2) ("fsync <path>: ..."); `path` names the file in the message.
Status Fsync(int fd, std::string_view path);
// Puts the directory's entries (a rename, a new name) on disk; a failure is not reported, as the
// change itself has been made.
void SyncDirectory(const std::string& dir);
// A copy at `to` of the file or symbolic link at `from` (a link is copied as a link, never
// followed), with the same permission bits whatever the umask and its data synced to disk; `to`
// must not exist. Fails with the step's error ("readlink ...", "open ...", "write ...").
Status CopyFileOrLink(const std::string& from, const std::string& to);

// Whether standard input and standard output are both terminals: a person is at the keyboard.
bool AtTerminal();

// Removes `path` and everything below it without following symbolic links (a link is removed,
// never its target). Carries on past failures and returns the first failure that left something
// behind; a missing path is no error.
Status RemoveAll(const std::string& path);

// How long DirLock::Acquire waits for a lock another process holds.
struct LockWait {
  std::chrono::milliseconds notice{1000};  // then `waiting` is called, once
  std::chrono::milliseconds limit{30000};  // then the wait is given up
  std::function<void()> waiting;
};

// An exclusive advisory lock (flock) on a directory, held until the owner goes away. Other
// holders of the same lock wait; nothing else is kept out.
class DirLock {
 public:
  // Waits for the lock as `wait` says; fails when the directory cannot be opened ("open <dir>:
  // ...") or locked ("flock <dir>: ..."), and, when another holder keeps it for longer than the
  // limit, with "flock <dir>: still locked by another process after <limit>" (errno ETIMEDOUT).
  static Result<DirLock> Acquire(const std::string& dir, const LockWait& wait = {});

 private:
  explicit DirLock(Fd fd) : fd_(std::move(fd)) {}
  Fd fd_;  // closing it releases the lock
};

}  // namespace platform
