/*
 * Searches the common-names list for a keyword, ignoring case. The keyword and each name are
 * lowered with platform::ToLower and compared with find. Matches are printed in file order and
 * numbered from 1.
 */
#include <fmt/format.h>

#include "cmd/cmd.h"
#include "config/config.h"
#include "internal/common_names.h"
#include "platform/text.h"

namespace cmd {

int runDomainSearch(const cli::Command&, const Args& args) {
  auto paths = initPaths();
  if (!paths) return cli::kExitFailed;
  const std::string& keyword = args.at(0);
  auto names = internal::LoadCommonNames(paths->cn_file);
  // A list that cannot be loaded and an empty one give the same message and exit 0.
  if (!names || names->empty()) {
    fmt::print("No common names found.\n");
    return cli::kExitOk;
  }
  const std::string needle = platform::ToLower(keyword);
  // Views into *names, which outlives every use below.
  std::vector<std::string_view> matches;
  for (const std::string& name : *names) {
    // A keyword "Shop" matches "api.SHOP.example.com". An empty keyword is found at position 0 of
    // every name, so it matches them all.
    if (platform::ToLower(name).find(needle) != std::string::npos) matches.push_back(name);
  }
  // Names from the file, and the keyword with them, are shown with their control characters escaped.
  const std::string shown_keyword = platform::EscapeControls(keyword);
  if (matches.empty()) {
    fmt::print("No common names matching '{}' found.\n", shown_keyword);
    return cli::kExitOk;
  }
  fmt::print("Search results for '{}' ({}):\n", shown_keyword, matches.size());
  for (size_t i = 0; i < matches.size(); ++i)
    fmt::print("  {}. {}\n", i + 1, platform::EscapeControls(matches[i]));
  return cli::kExitOk;
}

}  // namespace cmd
