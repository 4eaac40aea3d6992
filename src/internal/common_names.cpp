#include "internal/common_names.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "config/config.h"
#include "internal/user_input.h"
#include "platform/input.h"
#include "platform/os.h"
#include "platform/text.h"

namespace internal {

namespace {
constexpr size_t kMaxLine = 65535;
}  // namespace

platform::Result<std::vector<std::string>> LoadCommonNames(const std::string& path) {
  auto fd = platform::Open(path, O_RDONLY);
  if (!fd) return platform::Fail(fd.error());

  std::vector<std::string> names;
  std::string line;
  size_t line_no = 1;
  auto finishLine = [&] {
    std::string_view name = platform::TrimSpace(line);
    if (!name.empty()) names.emplace_back(name);
    line.clear();
    ++line_no;
  };
  auto tooLong = [&] {
    return platform::Errorf("failed to read '{}': line {} is longer than {} bytes", path, line_no, kMaxLine);
  };
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return platform::Fail(platform::SysError("read", path, errno));
    }
    if (n == 0) break;
    std::string_view chunk(buf, static_cast<size_t>(n));
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      std::string_view piece = chunk.substr(0, nl);
      if (line.size() + piece.size() > kMaxLine) return platform::Fail(tooLong());
      line.append(piece);
      if (nl == std::string_view::npos) break;
      chunk.remove_prefix(nl + 1);
      finishLine();
    }
  }
  if (!line.empty()) finishLine();
  return names;
}

bool EndsMidLine(const std::string& path) {
  auto fd = platform::Open(path, O_RDONLY);
  if (!fd) return false;
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return false;
  char last = '\n';
  if (::pread(fd->get(), &last, 1, st.st_size - 1) != 1) return false;
  return last != '\n';
}

platform::Status EnsureFileWithContent(OnlyIfMissing only_if_missing) {
  return EnsureFileWithContent(platform::Input::Stdin(), only_if_missing);
}

platform::Status EnsureFileWithContent(platform::Input& in, OnlyIfMissing only_if_missing) {
  auto paths = config::InitPaths();
  if (!paths) return platform::Fail(platform::Wrapf(paths.error(), "failed to get paths: {}"));
  const std::string& path = paths->cn_file;

  const bool missing = !platform::Stat(path).has_value();
  if (!missing && only_if_missing == OnlyIfMissing::yes) return {};

  std::string answer = UserCommandInput(in,
                                        missing ? "No common names found. Would you like to add some? [Y/n]: "
                                                : "Would you like to add new common names? [Y/n]: ",
                                        "y");
  if (platform::ToLower(answer) != "y") {
    fmt::print("No changes made to '{}'.\n", path);
    return {};
  }

  auto fd = platform::Open(path, O_WRONLY | O_APPEND | O_CREAT, 0644);
  if (!fd) return platform::Fail(platform::Wrapf(fd.error(), "failed to open file '{}': {}", path));

  fmt::print("Enter common names (one per line). Type 'END' on a new line to finish:\n");
  std::vector<std::string> names;
  while (auto line = in.ReadLine()) {
    // A line cut off by the end of the input was never confirmed with Enter.
    if (line->back() != '\n') break;
    std::string_view entry = platform::TrimSpace(*line);
    if (platform::ToLower(entry) == "end") break;
    if (!entry.empty()) names.emplace_back(entry);
  }

  if (names.empty()) {
    if (!missing) {
      fmt::print("No new content added.\n");
      return {};
    }
    fmt::print("No common names added. You can add them later using: keyferry domain add <domain>\n");
    auto empty = platform::Open(path, O_RDWR | O_CREAT | O_TRUNC, 0666);
    if (!empty) return platform::Fail(platform::Wrapf(empty.error(), "failed to create file '{}': {}", path));
    return {};
  }

  std::string text = EndsMidLine(path) ? "\n" : "";
  for (const std::string& name : names) {
    text += name;
    text += '\n';
  }
  if (auto w = platform::WriteAll(fd->get(), text, path); !w) {
    return platform::Fail(platform::Wrapf(w.error(), "failed to write to file '{}': {}", path));
  }
  fmt::print("Successfully added new content to '{}'.\n", path);
  return {};
}

}  // namespace internal
