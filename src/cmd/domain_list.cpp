#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <iterator>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cmd/cmd.h"
#include "config/config.h"
#include "internal/common_names.h"
#include "internal/layout.h"
#include "platform/os.h"
#include "platform/text.h"

namespace cmd {

int runDomainList(const cli::Command&, const Args&) {
  auto paths = config::InitPaths();
  if (!paths) {
    fmt::print("Error initializing paths: {}\n", paths.error().message());
    return cli::kExitFailed;
  }
  auto names = internal::LoadCommonNames(paths->cn_file);
  if (!names || names->empty()) {
    fmt::print("No common names found.\n");
    fmt::print("Add names using: keyferry domain add <domain>\n");
    return cli::kExitOk;
  }
  // Thousands of names mean tens of thousands of status queries: they are made relative to
  // the configuration directory, opened once, and the listing is written in one piece.
  platform::Fd base(::open(paths->config_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  auto present = [&](const std::string& s, const std::string& file) {
    // The OS would see such a name cut short, that is as another domain's directory.
    if (s.find('\0') != std::string::npos) return false;
    struct stat st{};
    if (s == "." || s == ".." || !base.valid()) {
      // These names resolve lexically, as a joined path does.
      return ::stat(platform::JoinPath({paths->config_dir, s, file}).c_str(), &st) == 0;
    }
    std::string rel = s;
    rel += '/';
    rel += file;
    return ::fstatat(base.get(), rel.c_str(), &st, 0) == 0;
  };

  fmt::memory_buffer out;
  fmt::format_to(std::back_inserter(out), "Common Names ({}):\n", names->size());
  namespace layout = internal::layout;
  std::vector<std::string_view> tags;
  for (size_t i = 0; i < names->size(); ++i) {
    const std::string& name = (*names)[i];
    // A line edited into cn.txt by hand must not drive the terminal.
    fmt::format_to(std::back_inserter(out), "  {}. {}\n", i + 1, platform::EscapeControls(name));
    const std::string s = internal::SanitizeFileName(name);
    tags.clear();
    if (present(s, std::string(layout::kKey))) tags.emplace_back("KEY");
    if (present(s, layout::Csr(s))) tags.emplace_back("CSR");
    if (present(s, std::string(layout::kCert))) tags.emplace_back("CRT");
    if (tags.empty()) {
      if (present(s, layout::LegacyKey(s))) tags.emplace_back("KEY");
      if (present(s, layout::Csr(s))) tags.emplace_back("CSR");
      if (present(s, layout::LegacyCert(s))) tags.emplace_back("CRT");
    }
    if (!tags.empty()) fmt::format_to(std::back_inserter(out), "     [{}]\n", fmt::join(tags, ", "));
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return cli::kExitOk;
}

}  // namespace cmd
