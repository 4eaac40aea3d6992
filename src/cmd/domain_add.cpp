#include <algorithm>

#include <fmt/format.h>

#include "cmd/cmd.h"
#include "config/config.h"
#include "internal/common_names.h"
#include "platform/os.h"

namespace cmd {

void runDomainAdd(const cli::Command&, const Args& args) {
  auto paths = config::InitPaths();
  if (!paths) {
    fmt::print("Error initializing paths: {}\n", paths.error().message());
    return;
  }
  const std::string& name = args.at(0);
  if (auto valid = internal::ValidateCommonName(name); !valid) {
    fmt::print("Error adding common name: {}\n", valid.error().message());
    return;
  }
  // Held from the duplicate test to the append, so that parallel runs neither lose nor double a name.
  auto lock = internal::LockCommonNames(paths->cn_file);
  if (!lock) {
    fmt::print("Error adding common name: {}\n", lock.error().message());
    return;
  }
  // An unreadable list counts as empty: the append below then reports the real problem.
  auto names = internal::LoadCommonNames(paths->cn_file).value_or(std::vector<std::string>{});
  if (std::find(names.begin(), names.end(), name) != names.end()) {
    fmt::print("Common name '{}' already exists.\n", name);
    return;
  }
  if (auto s = appendToCNFile(paths->cn_file, name); !s) {
    fmt::print("Error adding common name: {}\n", s.error().message());
    return;
  }
  fmt::print("Added '{}' to common names list.\n", name);
}

platform::Status appendToCNFile(const std::string& path, std::string_view name) {
  return internal::AppendCommonNames(path, {std::string(name)});
}

}  // namespace cmd
