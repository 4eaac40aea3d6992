#include "cmd/cmd.h"

namespace cmd {

void runDomainRemove(const cli::Command&, const Args&) {}

}  // namespace cmd
