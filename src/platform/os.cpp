/*
 * Wraps the POSIX calls the tool makes. Each failure becomes an Error that names the operation and
 * path and keeps errno, and larger operations are built from these wrappers. The path helpers work
 * on strings alone. ReadRegularFile and LineReader both open through OpenRegular and share
 * readBounded for their size limit. TempFile, FileReplacement and ReplaceFile layer create, write,
 * sync and rename so that a target is replaced whole. RemoveTree walks a tree through directory
 * descriptors and keeps the first error. DirLock polls a non-blocking flock until a deadline.
 */
#include "platform/os.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "platform/text.h"

namespace platform {

namespace {

// The OS would read such a path only up to the NUL byte, that is as another, shorter path.
std::optional<Error> nulInPath(std::string_view op, std::string_view path) {
  if (path.find('\0') == std::string_view::npos) return std::nullopt;
  return Error(fmt::format("{} {}: path holds a NUL byte", op, Quote(path)), EINVAL);
}

}  // namespace

Fd& Fd::operator=(Fd&& other) noexcept {
  // A self-move changes nothing. Otherwise the descriptor held is closed, other's is taken over,
  // and other is left holding -1.
  if (this != &other) reset(other.release());
  return *this;
}

int Fd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void Fd::reset(int fd) {
  // Any descriptor held is closed first. reset() with no argument just empties the owner.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Status Fd::close(std::string_view path) {
  // The descriptor is released before it is closed, so the destructor never closes that number
  // again, even when close fails. An empty Fd closes with success.
  int fd = release();
  if (fd >= 0 && ::close(fd) != 0) return Fail(SysError("close", path, errno));
  return {};
}

std::optional<std::string> HomeDir() {
  const char* home = std::getenv("HOME");
  // An empty HOME counts as unset.
  if (home == nullptr || *home == '\0') return std::nullopt;
  return std::string(home);
}

Result<std::string> UserHomeDir() {
  if (auto home = HomeDir()) return *home;
  return Fail(Error("$HOME is not defined"));
}

// Works from the left on the elements between slashes. Example: "a//b/./../c" gives the parts a
// and b, ".." pops b, and then c is added, giving "a/c". For "../x/..", the first ".." is kept, x
// is pushed, and the second ".." pops x, giving "..". For "/../a", the ".." at the root is
// dropped, giving "/a".
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A ".." cancels the element before it, but never another ".." kept earlier. Above the start
      // of a relative path it is kept; at the root it has nowhere to go and is dropped.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  // Only a relative path that cancels out completely reaches here, for example "a/..". A rooted
  // path always keeps at least "/".
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::initializer_list<std::string_view> parts) {
  std::string joined;
  bool any = false;
  for (std::string_view p : parts) {
    // Empty elements add no separator, so JoinPath({"", "a"}) gives "a" rather than "/a".
    if (p.empty()) continue;
    if (any) joined += '/';
    joined += p;
    any = true;
  }
  if (!any) return "";
  return CleanPath(joined);
}

std::string DirName(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // Keeping the last slash makes "/x" give "/" rather than "". Only the last slash counts, so
  // "a/b/" gives "a/b".
  return CleanPath(path.substr(0, slash + 1));
}

Result<struct stat> Stat(const std::string& path) {
  if (auto e = nulInPath("stat", path)) return Fail(*e);
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return Fail(SysError("stat", path, errno));
  return st;
}

Result<struct stat> Lstat(const std::string& path) {
  if (auto e = nulInPath("lstat", path)) return Fail(*e);
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return Fail(SysError("lstat", path, errno));
  return st;
}

// Any stat failure counts as absent, not only ENOENT. Because stat follows links, a dangling link
// is absent.
bool Exists(const std::string& path) { return Stat(path).has_value(); }

Status CheckNotShared(const std::string& path, const struct stat& st, Owners owners) {
  // Mask 022 tests the group-write and other-write bits. For example, 0664 fails and 0644 passes.
  const bool owned = st.st_uid == ::geteuid() || (owners == Owners::kSelfOrRoot && st.st_uid == 0);
  if (!owned) return Fail(Errorf("{} belongs to another user (uid {})", Quote(path), st.st_uid));
  if ((st.st_mode & 022) != 0) {
    return Fail(Errorf("{} may be written by other users (mode {:04o})", Quote(path), st.st_mode & 07777));
  }
  return {};
}

Status MkdirAll(const std::string& path, mode_t mode) {
  if (auto e = nulInPath("mkdir", path)) return Fail(*e);
  // An existing directory is done at once. Any stat failure, not only absence, falls through to
  // the creation loop.
  if (auto st = Stat(path)) {
    if (S_ISDIR(st->st_mode)) return {};
    return Fail(SysError("mkdir", path, ENOTDIR));
  }
  std::string cleaned = CleanPath(path);
  // Create each missing ancestor in turn, from the top down.
  size_t pos = cleaned.front() == '/' ? 1 : 0;
  while (true) {
    size_t slash = cleaned.find('/', pos);
    // With npos, substr gives the whole cleaned path on the last round. For "/a/b", the prefixes
    // are "/a" and then "/a/b". Starting at 1 skips the root's own slash, so no empty prefix is
    // tried.
    std::string prefix = cleaned.substr(0, slash);
    // EEXIST is passed over for every prefix, including a prefix that is a file. A later mkdir, or
    // the final stat, reports that case.
    if (::mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) {
      return Fail(SysError("mkdir", prefix, errno));
    }
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
  // The final stat confirms that a directory stands at the cleaned path, since the EEXIST of the
  // last mkdir alone does not show this.
  auto st = Stat(cleaned);
  if (!st) return Fail(st.error());
  if (!S_ISDIR(st->st_mode)) return Fail(SysError("mkdir", path, ENOTDIR));
  return {};
}

Result<Fd> Open(const std::string& path, int flags, mode_t mode) {
  if (auto e = nulInPath("open", path)) return Fail(*e);
  // O_CLOEXEC is added to every open, so no descriptor passes on to a program started with exec.
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) return Fail(SysError("open", path, errno));
  return Fd(fd);
}

Status WriteAll(int fd, std::string_view data, std::string_view path) {
  while (!data.empty()) {
    // write may take fewer bytes than asked. The loop goes on after what was taken and retries on
    // EINTR.
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<std::string> ReadAll(int fd, std::string_view path) {
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<std::string> ReadFile(const std::string& path) {
  auto fd = Open(path, O_RDONLY);
  if (!fd) return Fail(fd.error());
  // The descriptor closes when fd goes out of scope, after the read, whether or not the read
  // succeeds.
  return ReadAll(fd->get(), path);
}

Result<Fd> OpenRegular(const std::string& path, int flags, mode_t mode) {
  // Without O_NONBLOCK, opening a FIFO waits for the other end.
  auto fd = Open(path, flags | O_NONBLOCK | O_NOCTTY, mode);
  if (!fd) return Fail(fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return Fail(SysError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(Error(fmt::format("open {}: not a regular file", path), EINVAL));
  int status = ::fcntl(fd->get(), F_GETFL);
  // O_NONBLOCK was needed only for the open. It is cleared, so the caller gets an ordinary
  // blocking descriptor.
  if (status < 0 || ::fcntl(fd->get(), F_SETFL, status & ~O_NONBLOCK) != 0) {
    return Fail(SysError("fcntl", path, errno));
  }
  return fd;
}

namespace {

// One read of the file into `out`; `total` counts the bytes read from it so far, and a file that
// goes past `max_bytes` fails without more of it being read. Gives 0 at the end of the file.
Result<size_t> readBounded(int fd, const std::string& path, std::string& out, size_t& total, size_t max_bytes) {
  char buf[65536];
  // One byte more than allowed tells a file at the limit from one over it.
  const size_t want = std::min(sizeof buf, max_bytes + 1 - total);
  while (true) {
    // Returns after one successful read, even a short one. The callers loop until 0 is returned.
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("read", path, errno));
    }
    total += static_cast<size_t>(n);
    // The bytes of a read over the limit are not appended to out.
    if (total > max_bytes) {
      return Fail(Error(fmt::format("read {}: larger than {} bytes", path, max_bytes), EFBIG));
    }
    out.append(buf, static_cast<size_t>(n));
    return static_cast<size_t>(n);
  }
}

}  // namespace

Result<std::string> ReadRegularFile(const std::string& path, size_t max_bytes) {
  auto fd = OpenRegular(path);
  if (!fd) return Fail(fd.error());
  std::string out;
  size_t total = 0;
  while (true) {
    auto n = readBounded(fd->get(), path, out, total, max_bytes);
    if (!n) return Fail(n.error());
    if (*n == 0) return out;
  }
}

// The file is opened and checked once; the reader then owns the descriptor and keeps the byte
// count read_ across calls.
Result<LineReader> LineReader::Open(const std::string& path, size_t max_file_bytes, size_t max_line_bytes) {
  auto fd = OpenRegular(path);
  if (!fd) return Fail(fd.error());
  return LineReader(std::move(*fd), path, max_file_bytes, max_line_bytes);
}

Result<std::optional<std::string_view>> LineReader::Next() {
  while (true) {
    // The search starts at start_ because bytes before it have already been handed out.
    const size_t nl = pending_.find('\n', start_);
    const size_t end = nl == std::string::npos ? pending_.size() : nl;
    // The line bound applies to the unfinished part too, so an overlong line fails as soon as that
    // much is buffered, without waiting for its line feed. With max 4, "abcd\n" passes, and
    // "abcde" fails after five bytes, whatever follows them.
    if (end - start_ > max_line_) {
      overlong_ = lines_ + 1;
      return Fail(Errorf("line {} of {} is longer than {} bytes", overlong_, path_, max_line_));
    }
    // A line is given when a line feed ends it, or at the end of the file for a last line without
    // one. A file ending in "\n" yields no extra empty line, because start_ then equals
    // pending_.size().
    if (nl != std::string::npos || (eof_ && start_ < pending_.size())) {
      std::string_view line(pending_.data() + start_, end - start_);
      // The view points into pending_, which the next call may erase or grow. This is why a line
      // is valid only until then.
      start_ = nl == std::string::npos ? end : nl + 1;
      ++lines_;
      return line;
    }
    if (eof_) return std::nullopt;
    // Consumed bytes are dropped before the next read, so pending_ holds little more than one line
    // plus one read.
    pending_.erase(0, start_);
    start_ = 0;
    auto n = readBounded(fd_.get(), path_, pending_, read_, max_file_);
    if (!n) return Fail(n.error());
    eof_ = *n == 0;
  }
}

Result<std::vector<DirEntry>> ReadDir(const std::string& path) {
  if (auto e = nulInPath("open", path)) return Fail(*e);
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), ::closedir);
  if (!dir) return Fail(SysError("open", path, errno));
  std::vector<DirEntry> entries;
  while (true) {
    // readdir returns null both at the end and on failure. Clearing errno first lets only a set
    // errno tell them apart.
    errno = 0;
    dirent* ent = ::readdir(dir.get());
    if (ent == nullptr) {
      if (errno != 0) return Fail(SysError("readdirent", path, errno));
      break;
    }
    std::string name = ent->d_name;
    if (name == "." || name == "..") continue;
    FileKind kind = FileKind::kUnknown;
    switch (ent->d_type) {
      case DT_REG: kind = FileKind::kRegular; break;
      case DT_DIR: kind = FileKind::kDirectory; break;
      case DT_LNK: kind = FileKind::kSymlink; break;
      // When the OS gives no type, lstat decides. If lstat fails, the kind stays kUnknown.
      case DT_UNKNOWN:
        if (auto st = Lstat(JoinPath({path, name}))) {
          kind = S_ISREG(st->st_mode)   ? FileKind::kRegular
                 : S_ISDIR(st->st_mode) ? FileKind::kDirectory
                 : S_ISLNK(st->st_mode) ? FileKind::kSymlink
                                        : FileKind::kOther;
        }
        break;
      default: kind = FileKind::kOther; break;
    }
    entries.push_back({std::move(name), kind});
  }
  return entries;
}

namespace {

// A relative path every component of which names an entry: the open directory and the joined
// path give the same answer for it.
bool plainRelative(std::string_view path) {
  // Also rejects empty components, so "a//b" and "a/" go to the joined-path fallback.
  if (path.empty() || path.front() == '/' || path.find('\0') != std::string_view::npos) return false;
  while (true) {
    size_t slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    path.remove_prefix(slash + 1);
  }
}

}  // namespace

OpenDir::OpenDir(std::string path) : path_(std::move(path)) {
  if (path_.find('\0') == std::string::npos) {
    // O_PATH gives a descriptor only for use as the base of *at calls. If the open fails, fd_
    // stays invalid, and Exists falls back to the joined path.
    fd_.reset(::open(path_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
}

bool OpenDir::Exists(std::string_view relative) const {
  if (!fd_.valid() || !plainRelative(relative)) return platform::Exists(JoinPath({path_, relative}));
  const std::string rel(relative);
  struct stat st{};
  // Flags 0 make fstatat follow symbolic links, as the stat behind platform::Exists does.
  return ::fstatat(fd_.get(), rel.c_str(), &st, 0) == 0;
}

namespace {

std::string baseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

Result<TempFile> TempFile::Create(const std::string& target, mode_t mode) {
  const std::string dir = DirName(target);
  const std::string base = baseName(target);
  for (int attempt = 0;; ++attempt) {
    // The pid keeps the names of live processes apart. The attempt number steps past a leftover
    // that has the same name.
    std::string path = JoinPath({dir, fmt::format(".{}.tmp-{}-{}", base, ::getpid(), attempt)});
    auto opened = Open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
    if (opened) return TempFile(std::move(path), std::move(*opened));
    // Only a name clash (a leftover of a killed run) is worth another name.
    if (opened.error().sysErrno() != EEXIST || attempt >= 100) return Fail(opened.error());
  }
}

TempFile::TempFile(TempFile&& other) noexcept
    : path_(std::exchange(other.path_, {})), fd_(std::move(other.fd_)) {}

TempFile::~TempFile() {
  // An empty path marks a file that was renamed into place or moved from.
  if (!path_.empty()) ::unlink(path_.c_str());
}

Status TempFile::CloseFd() { return fd_.close(path_); }

Status TempFile::RenameOver(const std::string& target) {
  if (auto e = nulInPath(fmt::format("rename {}", path_), target)) return Fail(*e);
  if (::rename(path_.c_str(), target.c_str()) != 0) {
    return Fail(SysError(fmt::format("rename {}", path_), target, errno));
  }
  // The file now has the target's name, so the destructor must not unlink it.
  path_.clear();
  return {};
}

Status ReplaceFile(const std::string& path, std::string_view data, mode_t mode) {
  auto replacement = FileReplacement::Begin(path, mode);
  if (!replacement) return Fail(replacement.error());
  // If Commit fails part-way, the TempFile inside the replacement is destroyed here and unlinks
  // the new file.
  return replacement->Commit(data);
}

Result<FileReplacement> FileReplacement::Begin(const std::string& path, mode_t mode) {
  std::string target = path;
  // realpath resolves the whole chain of links, so the rename replaces the final file rather than
  // the link. A dangling link fails here.
  if (auto lst = Lstat(path); lst && S_ISLNK(lst->st_mode)) {
    std::unique_ptr<char, void (*)(void*)> real(::realpath(path.c_str(), nullptr), std::free);
    if (!real) return Fail(SysError("realpath", path, errno));
    target = real.get();
  }
  std::optional<mode_t> old_mode;
  // For an existing target, its permission bits are kept. When the target is absent, the new file
  // keeps `mode` less umask. Any other stat error stops the replacement.
  if (auto st = Stat(target)) {
    old_mode = st->st_mode & 07777;
  } else if (!st.error().isNotExist()) {
    return Fail(st.error());
  }

  auto tmp = TempFile::Create(target, mode);
  if (!tmp) return Fail(tmp.error());
  if (old_mode) {
    // fchmod is not subject to umask, so the old bits come through whole.
    if (auto c = Fchmod(tmp->fd(), *old_mode, tmp->path()); !c) return Fail(c.error());
  }
  return FileReplacement(std::move(target), std::move(*tmp));
}

Status FileReplacement::Commit(std::string_view data) {
  // Write, fsync and close all come before the rename, so the target's name never points at
  // content that was not flushed. A failure at any step returns, and tmp_ then unlinks the new
  // file when it is destroyed.
  if (auto w = WriteAll(tmp_.fd(), data, tmp_.path()); !w) return w;
  if (auto f = Fsync(tmp_.fd(), tmp_.path()); !f) return f;
  if (auto c = tmp_.CloseFd(); !c) return c;
  if (auto r = tmp_.RenameOver(target_); !r) return r;
  // Make the rename itself durable; the new content is in place either way.
  SyncDirectory(DirName(target_));
  return {};
}

Status Unlink(const std::string& path) {
  if (auto e = nulInPath("unlink", path)) return Fail(*e);
  if (::unlink(path.c_str()) != 0) return Fail(SysError("unlink", path, errno));
  return {};
}

Status Mkdir(const std::string& path, mode_t mode) {
  if (auto e = nulInPath("mkdir", path)) return Fail(*e);
  if (::mkdir(path.c_str(), mode) != 0) return Fail(SysError("mkdir", path, errno));
  return {};
}

Status Link(const std::string& from, const std::string& to) {
  const std::string op = fmt::format("link {}", from);
  if (auto e = nulInPath(op, to)) return Fail(*e);
  if (from.find('\0') != std::string::npos) return Fail(*nulInPath("link", from));
  if (::link(from.c_str(), to.c_str()) != 0) return Fail(SysError(op, to, errno));
  return {};
}

Status Fchmod(int fd, mode_t mode, std::string_view path) {
  if (::fchmod(fd, mode) != 0) return Fail(SysError("chmod", path, errno));
  return {};
}

Status Fsync(int fd, std::string_view path) {
  if (::fsync(fd) != 0) return Fail(SysError("fsync", path, errno));
  return {};
}

void SyncDirectory(const std::string& dir) {
  // A failure to open or sync the directory is ignored on purpose.
  if (auto d = Open(dir, O_RDONLY | O_DIRECTORY)) ::fsync(d->get());
}

Status CopyFileOrLink(const std::string& from, const std::string& to) {
  auto st = Lstat(from);
  if (!st) return Fail(st.error());
  if (S_ISLNK(st->st_mode)) {
    // A link's st_size is the length of its target. readlink writes no terminating NUL, so the
    // string is cut to the n bytes it returned.
    std::string target(static_cast<size_t>(st->st_size) + 1, '\0');
    ssize_t n = ::readlink(from.c_str(), target.data(), target.size());
    if (n < 0) return Fail(SysError("readlink", from, errno));
    target.resize(static_cast<size_t>(n));
    if (auto e = nulInPath("symlink", to)) return Fail(*e);
    if (::symlink(target.c_str(), to.c_str()) != 0) return Fail(SysError("symlink", to, errno));
    return {};
  }
  auto in = Open(from, O_RDONLY | O_NOFOLLOW);
  if (!in) return Fail(in.error());
  auto data = ReadAll(in->get(), from);
  if (!data) return Fail(data.error());
  // O_EXCL makes an existing `to` fail, which keeps the rule that `to` must not exist.
  auto out = Open(to, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, st->st_mode & 07777);
  if (!out) return Fail(out.error());
  // The umask may have taken bits the original has; a key keeps its 0600 either way.
  if (auto c = Fchmod(out->get(), st->st_mode & 07777, to); !c) return c;
  if (auto w = WriteAll(out->get(), *data, to); !w) return w;
  if (auto f = Fsync(out->get(), to); !f) return f;
  return out->close(to);
}

bool AtTerminal() { return ::isatty(STDIN_FILENO) == 1 && ::isatty(STDOUT_FILENO) == 1; }

namespace {

class RemoveTree {
 public:
  // lstat is used so that a link at the top is removed rather than followed. A missing path is
  // ignored, but any other lstat failure is noted.
  void removePath(const std::string& path) {
    auto st = Lstat(path);
    if (!st) {
      if (!st.error().isNotExist()) note(st.error());
      return;
    }
    if (!S_ISDIR(st->st_mode)) {
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) note(SysError("remove", path, errno));
      return;
    }
    // Even when the directory cannot be opened, rmdir is still tried. The open error is reported
    // only if rmdir also fails, since it is the likelier cause.
    std::optional<Error> open_failure;
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      open_failure = SysError("open", path, errno);
    } else {
      emptyDir(Fd(fd), path);
    }
    // ENOENT means something else removed the directory already, so it is not an error.
    if (::rmdir(path.c_str()) != 0 && errno != ENOENT) {
      note(open_failure.value_or(SysError("remove", path, errno)));
    }
  }

  // The first error noted is kept; later ones are dropped.
  std::optional<Error> first;

 private:
  void note(Error e) {
    if (!first) first = std::move(e);
  }

  // Every step goes through the parent's descriptor, so a directory swapped for a link while
  // we work is never entered.
  void emptyDir(Fd dir_fd, const std::string& path) {
    // fdopendir takes over the descriptor only when it succeeds. On failure dir_fd still owns it
    // and closes it.
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(dir_fd.get()), ::closedir);
    if (!dir) {
      note(SysError("open", path, errno));
      return;
    }
    dir_fd.release();
    // Names first: removing entries while reading can make readdir skip some.
    std::vector<std::string> names;
    while (true) {
      errno = 0;
      dirent* ent = ::readdir(dir.get());
      if (ent == nullptr) {
        if (errno != 0) note(SysError("readdirent", path, errno));
        break;
      }
      std::string name = ent->d_name;
      if (name != "." && name != "..") names.push_back(std::move(name));
    }
    // Each child is reached by name relative to this directory's descriptor, never by the joined
    // path, which appears only in messages.
    const int dfd = ::dirfd(dir.get());
    for (const std::string& name : names) {
      const std::string child = path + "/" + name;
      struct stat st{};
      // AT_SYMLINK_NOFOLLOW reports a link as a link, so the link itself is unlinked.
      if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) note(SysError("lstat", child, errno));
        continue;
      }
      if (!S_ISDIR(st.st_mode)) {
        if (::unlinkat(dfd, name.c_str(), 0) != 0 && errno != ENOENT) note(SysError("remove", child, errno));
        continue;
      }
      std::optional<Error> open_failure;
      int cfd = ::openat(dfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (cfd < 0) {
        open_failure = SysError("open", child, errno);
      } else {
        emptyDir(Fd(cfd), child);
      }
      // A directory we could not open may still be empty and removable; then nothing is left.
      if (::unlinkat(dfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        note(open_failure.value_or(SysError("remove", child, errno)));
      }
    }
  }
};

}  // namespace

Status RemoveAll(const std::string& path) {
  if (auto e = nulInPath("remove", path)) return Fail(*e);
  RemoveTree tree;
  tree.removePath(path);
  // Only the first failure is returned, after the walk has removed everything it could.
  if (tree.first) return Fail(*tree.first);
  return {};
}

Result<DirLock> DirLock::Acquire(const std::string& dir, const LockWait& wait) {
  auto fd = Open(dir, O_RDONLY | O_DIRECTORY);
  if (!fd) return Fail(fd.error());
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  bool noticed = false;
  // flock cannot wait with a bound: it is tried again every few milliseconds.
  while (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    // Only EWOULDBLOCK means another holder has the lock. Any other errno fails at once.
    if (errno != EWOULDBLOCK) return Fail(SysError("flock", dir, errno));
    const auto waited = Clock::now() - start;
    if (waited >= wait.limit) {
      // The limit is shown in seconds when it is whole, so 30000 ms reads "30 s" and 1500 ms reads
      // "1500 ms".
      const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(wait.limit).count();
      return Fail(Error(
          fmt::format("flock {}: still locked by another process after {}", dir,
                      limit % 1000 == 0 ? fmt::format("{} s", limit / 1000) : fmt::format("{} ms", limit)),
          ETIMEDOUT));
    }
    // The noticed flag makes the waiting callback run at most once, on the first retry after the
    // notice time.
    if (!noticed && waited >= wait.notice) {
      noticed = true;
      if (wait.waiting) wait.waiting();
    }
    ::usleep(20000);
  }
  // The lock lasts as long as the Fd. Closing it, including when DirLock is destroyed, releases
  // the lock.
  return DirLock(std::move(*fd));
}

}  // namespace platform
