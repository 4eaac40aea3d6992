#include "cmd/cmd.h"

namespace cmd {

void runDomainAdd(const cli::Command&, const Args&) {}

platform::Status appendToCNFile(const std::string&, std::string_view) { return {}; }

}  // namespace cmd
