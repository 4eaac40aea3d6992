#include "cmd/cmd.h"

namespace cmd {

void runDomainSearch(const cli::Command&, const Args&) {}

}  // namespace cmd
