#include "internal/common_names.h"

#include <algorithm>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "internal/file_limits.h"
#include "internal/user_input.h"
#include "platform/input.h"
#include "platform/os.h"
#include "platform/text.h"

namespace internal {

namespace {

struct AppendTarget {
  platform::Fd fd;
  off_t size = 0;
};

// Opens the file for appending, created when missing; a FIFO or a device is refused at once
// instead of blocking the open or taking the names away.
platform::Result<AppendTarget> openForAppend(const std::string& path) {
  auto fd = platform::OpenRegular(path, O_RDWR | O_APPEND | O_CREAT, 0644);
  if (!fd) return platform::Fail(fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return platform::Fail(platform::SysError("stat", path, errno));
  return AppendTarget{std::move(*fd), st.st_size};
}

// Whether the names could go into the file: an existing one opens for appending, and where it
// is missing a new file can be made beside it (which is not kept).
platform::Status probeWritable(const std::string& path) {
  auto st = platform::Stat(path);
  if (st || !st.error().isNotExist()) {
    auto fd = platform::OpenRegular(path, O_WRONLY | O_APPEND);
    return fd ? platform::Status{} : platform::Fail(fd.error());
  }
  auto probe = platform::TempFile::Create(path, 0644);
  if (!probe) return platform::Fail(platform::SysError("open", path, probe.error().sysErrno()));
  return {};
}

// Appends the names to the file, or, where it is missing, makes it whole with them: a file that
// a full disk cut short would hold part of the names and never be offered again.
platform::Status writeNames(const std::string& path, const std::vector<std::string>& names) {
  auto st = platform::Stat(path);
  if (st || !st.error().isNotExist()) return AppendLines(path, names);
  auto tmp = platform::TempFile::Create(path, 0644);
  if (!tmp) return platform::Fail(tmp.error());
  std::string text;
  for (const std::string& name : names) text += name + "\n";
  if (auto w = platform::WriteAll(tmp->fd(), text, tmp->path()); !w) return w;
  if (::fsync(tmp->fd()) != 0) return platform::Fail(platform::SysError("fsync", tmp->path(), errno));
  if (auto c = tmp->CloseFd(); !c) return c;
  // The caller holds the lock, so no other run of ours made the file meanwhile.
  return tmp->RenameOver(path);
}

}  // namespace

platform::Result<std::vector<std::string>> LoadCommonNames(const std::string& path) {
  auto lines = platform::LineReader::Open(path, kMaxCommonNamesFileBytes, kMaxLineBytes);
  if (!lines) return platform::Fail(lines.error());
  std::vector<std::string> names;
  while (true) {
    auto line = lines->Next();
    if (!line && lines->overlongLine() != 0) {
      return platform::Fail(platform::Errorf("failed to read '{}': line {} is longer than {} bytes", path,
                                             lines->overlongLine(), kMaxLineBytes));
    }
    if (!line) return platform::Fail(line.error());
    if (!*line) return names;
    std::string_view name = platform::TrimSpace(**line);
    if (!name.empty()) names.emplace_back(name);
  }
}

platform::Status ValidateCommonName(std::string_view name) {
  if (name.size() > kMaxLineBytes) {
    return platform::Fail(platform::Errorf("common name is longer than {} bytes", kMaxLineBytes));
  }
  for (size_t i = 0; i < name.size(); ++i) {
    const auto b = static_cast<unsigned char>(name[i]);
    // C1 controls are U+0080..U+009F, in UTF-8 0xC2 followed by 0x80..0x9F.
    const bool c1 = b == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) <= 0x9F &&
                    static_cast<unsigned char>(name[i + 1]) >= 0x80;
    if (b < 0x20 || b == 0x7F || c1) {
      return platform::Fail(
          platform::Errorf("common name {} holds a control character", platform::Quote(name)));
    }
  }
  return {};
}

platform::Result<platform::DirLock> LockCommonNames(const std::string& path, std::chrono::milliseconds notice,
                                                    std::chrono::milliseconds limit) {
  // The lock is on the directory, not on the file: `domain remove` renames a new file over the
  // old one, and a lock on the old inode would no longer keep anyone out. The directory outlives
  // every such replacement, exists whenever the file can, and leaves no lock file behind among
  // the user's files.
  const std::string dir = platform::DirName(path);
  auto lock = platform::DirLock::Acquire(
      dir, {.notice = notice, .limit = limit, .waiting = [&dir] {
              fmt::print("Waiting for the lock on {}: another process is changing the common names...\n",
                         dir);
              std::fflush(stdout);
            }});
  if (!lock) return platform::Fail(platform::Wrapf(lock.error(), "failed to lock the common names: {}"));
  return lock;
}

platform::Result<bool> AddCommonName(const std::string& path, const std::string& name) {
  // Held from the duplicate test to the append, so that parallel runs neither lose nor double a name.
  auto lock = LockCommonNames(path);
  if (!lock) return platform::Fail(lock.error());
  auto names = LoadCommonNames(path).value_or(std::vector<std::string>{});
  if (std::find(names.begin(), names.end(), name) != names.end()) return false;
  if (auto s = AppendLines(path, {name}); !s) return platform::Fail(s.error());
  return true;
}

platform::Status AppendLines(const std::string& path, const std::vector<std::string>& lines) {
  auto target = openForAppend(path);
  if (!target) return platform::Fail(target.error());
  char last = '\n';
  if (target->size > 0 && ::pread(target->fd.get(), &last, 1, target->size - 1) != 1) last = '\n';
  // A last line edited by hand without its line feed is ended first.
  std::string text(last == '\n' ? 0 : 1, '\n');
  for (const std::string& line : lines) {
    text += line;
    text += '\n';
  }
  if (auto w = platform::WriteAll(target->fd.get(), text, path); !w) {
    // A full disk can take part of the text: that part comes out again.
    (void)::ftruncate(target->fd.get(), target->size);
    return w;
  }
  return {};
}

platform::Status EnsureFileWithContent(const std::string& path, OnlyIfMissing only_if_missing) {
  return EnsureFileWithContent(platform::Input::Stdin(), path, only_if_missing);
}

platform::Status EnsureFileWithContent(platform::Input& in, const std::string& path,
                                       OnlyIfMissing only_if_missing) {
  const bool missing = !platform::Stat(path).has_value();
  if (!missing && only_if_missing == OnlyIfMissing::kYes) return {};

  std::string answer = UserCommandInput(in,
                                        missing ? "No common names found. Would you like to add some? [Y/n]: "
                                                : "Would you like to add new common names? [Y/n]: ",
                                        "y");
  if (platform::ToLower(answer) != "y") {
    fmt::print("No changes made to '{}'.\n", path);
    return {};
  }

  // Found writable before anything is typed, so a file that cannot take the names is reported
  // before the user types them; a missing one is not made yet.
  if (auto s = probeWritable(path); !s) {
    return platform::Fail(platform::Wrapf(s.error(), "failed to open file '{}': {}", path));
  }

  fmt::print("Enter common names (one per line). Type 'END' on a new line to finish:\n");
  std::vector<std::string> names;
  while (auto line = in.ReadLine()) {
    // A line cut off by the end of the input was never confirmed with Enter.
    if (line->back() != '\n') break;
    std::string_view entry = platform::TrimSpace(*line);
    if (platform::ToLower(entry) == "end") break;
    if (entry.empty()) continue;
    // One stray key (an End key arrives as "\e[4~") must not cost the names typed so far or
    // end the list: the line is left out, said so, and the user types on.
    if (auto valid = ValidateCommonName(entry); !valid) {
      fmt::print("Warning: Skipping line: {}\n", valid.error().message());
      continue;
    }
    names.emplace_back(entry);
  }

  if (names.empty()) {
    if (!missing) {
      fmt::print("No new content added.\n");
      return {};
    }
    fmt::print("No common names added. You can add them later using: keyferry domain add <domain>\n");
    // The file exists since the names were asked for; it is only made again if it went away
    // meanwhile, and never emptied: a parallel run may have added names since.
    auto empty = platform::Open(path, O_RDWR | O_CREAT | O_NONBLOCK, 0666);
    if (!empty) return platform::Fail(platform::Wrapf(empty.error(), "failed to create file '{}': {}", path));
    return {};
  }

  auto lock = LockCommonNames(path);
  if (!lock) return platform::Fail(platform::Wrapf(lock.error(), "failed to write to file '{}': {}", path));
  if (auto w = writeNames(path, names); !w) {
    return platform::Fail(platform::Wrapf(w.error(), "failed to write to file '{}': {}", path));
  }
  fmt::print("Successfully added new content to '{}'.\n", path);
  return {};
}

}  // namespace internal
