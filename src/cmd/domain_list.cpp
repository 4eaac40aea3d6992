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
  auto paths = initPaths();
  if (!paths) return cli::kExitFailed;
  auto names = internal::LoadCommonNames(paths->cn_file);
  if (!names || names->empty()) {
    fmt::print("No common names found.\n");
    fmt::print("Add names using: keyferry domain add <domain>\n");
    return cli::kExitOk;
  }
  // Thousands of names mean tens of thousands of status queries: they are made relative to
  // the configuration directory, opened once, and the listing is written in one piece.
  const platform::OpenDir base(paths->config_dir);
  std::string rel;
  auto present = [&](const std::string& s, const std::string& file) {
    rel.assign(s);
    rel += '/';
    rel += file;
    return base.Exists(rel);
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
