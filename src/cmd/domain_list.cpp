#include "cmd/cmd.h"

namespace cmd {

void runDomainList(const cli::Command&, const Args&) {}

}  // namespace cmd
