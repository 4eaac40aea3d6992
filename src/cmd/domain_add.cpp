/*
 * Adds one common name to the common-names file in three steps: the paths, the name's validation,
 * then the append. A failure at any step is printed and ends with kExitFailed. A name that is
 * already listed is reported but still exits with kExitOk.
 */
#include <algorithm>

#include <fmt/format.h>

#include "cmd/cmd.h"
#include "config/config.h"
#include "internal/common_names.h"
#include "platform/os.h"

namespace cmd {

int runDomainAdd(const cli::Command&, const Args& args) {
  auto paths = initPaths();
  if (!paths) return cli::kExitFailed;
  const std::string& name = args.at(0);
  if (auto valid = internal::ValidateCommonName(name); !valid) {
    fmt::print("Error adding common name: {}\n", valid.error().message());
    return cli::kExitFailed;
  }
  auto added = internal::AddCommonName(paths->cn_file, name);
  if (!added) {
    fmt::print("Error adding common name: {}\n", added.error().message());
    return cli::kExitFailed;
  }
  // `added` holds a bool: true when the name was appended, false when it was already there and the
  // file was left as it was.
  if (!*added) {
    fmt::print("Common name '{}' already exists.\n", name);
    return cli::kExitOk;
  }
  fmt::print("Added '{}' to common names list.\n", name);
  return cli::kExitOk;
}

}  // namespace cmd
