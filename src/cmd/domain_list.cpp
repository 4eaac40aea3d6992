#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cmd/cmd.h"
#include "config/config.h"
#include "internal/common_names.h"
#include "internal/deploy.h"
#include "platform/os.h"

namespace cmd {

void runDomainList(const cli::Command&, const Args&) {
  auto paths = config::InitPaths();
  if (!paths) {
    fmt::print("Error initializing paths: {}\n", paths.error().message());
    return;
  }
  auto names = internal::LoadCommonNames(paths->cn_file);
  if (!names || names->empty()) {
    fmt::print("No common names found.\n");
    fmt::print("Add names using: keyferry domain add <domain>\n");
    return;
  }
  fmt::print("Common Names ({}):\n", names->size());
  namespace layout = internal::layout;
  for (size_t i = 0; i < names->size(); ++i) {
    const std::string& name = (*names)[i];
    fmt::print("  {}. {}\n", i + 1, name);
    const std::string s = internal::SanitizeFileName(name);
    const std::string dir = platform::JoinPath({paths->config_dir, s});
    struct Tagged {
      std::string file;
      std::string_view tag;
    };
    auto present = [&](const std::vector<Tagged>& files) {
      std::vector<std::string_view> tags;
      for (const auto& f : files) {
        if (platform::Exists(platform::JoinPath({dir, f.file}))) tags.push_back(f.tag);
      }
      return tags;
    };
    auto tags = present(
        {{std::string(layout::kKey), "KEY"}, {layout::Csr(s), "CSR"}, {std::string(layout::kCert), "CRT"}});
    if (tags.empty()) {
      tags =
          present({{layout::LegacyKey(s), "KEY"}, {layout::Csr(s), "CSR"}, {layout::LegacyCert(s), "CRT"}});
    }
    if (!tags.empty()) fmt::print("     [{}]\n", fmt::join(tags, ", "));
  }
}

}  // namespace cmd
