#include <fmt/format.h>

#include "cmd/cmd.h"
#include "config/config.h"
#include "internal/common_names.h"
#include "platform/os.h"
#include "platform/text.h"

namespace cmd {

int runDomainRemove(const cli::Command&, const Args& args) {
  auto paths = initPaths();
  if (!paths) return cli::kExitFailed;
  const std::string& name = args.at(0);
  // Held from the load to the rename, so that a name added meanwhile is not written away.
  auto lock = internal::LockCommonNames(paths->cn_file);
  if (!lock) {
    fmt::print("Error loading common names: {}\n", lock.error().message());
    return cli::kExitFailed;
  }
  auto names = internal::LoadCommonNames(paths->cn_file);
  if (!names) {
    fmt::print("Error loading common names: {}\n", names.error().message());
    return cli::kExitFailed;
  }
  std::string content;
  bool dropped = false;
  for (const std::string& kept : *names) {
    if (kept == name) {
      dropped = true;
      continue;
    }
    content += kept;
    content += '\n';
  }
  if (!dropped) {
    fmt::print("Common name '{}' not found.\n", platform::EscapeControls(name));
    return cli::kExitOk;  // not there: nothing to do
  }
  // Replaced in one step, so a failed write never leaves half a list behind.
  if (auto s = platform::ReplaceFile(paths->cn_file, content, 0644); !s) {
    fmt::print("Error updating CN file: {}\n", s.error().message());
    return cli::kExitFailed;
  }
  fmt::print("Removed '{}' from common names list.\n", platform::EscapeControls(name));
  return cli::kExitOk;
}

}  // namespace cmd
