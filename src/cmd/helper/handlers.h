// The handlers of the commands that run in the helper program, the one that links libssh and
// libcrypto.
#pragma once

#include <string>
#include <vector>

#include "cmd/cmd.h"

namespace cmd {

int runGenerate(const cli::Command& c, const Args& args);
int runDeploy(const cli::Command& c, const Args& args);
int runStatus(const cli::Command& c, const Args& args);

// The helper's own handlers, for NewRootCommand.
inline HelperCommands HelperHandlers() {
  return {.generate = runGenerate, .deploy = runDeploy, .status = runStatus};
}

}  // namespace cmd
