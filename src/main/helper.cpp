// keyferry's helper program: `new`, `deploy` and `status`, the commands that need libssh or
// libcrypto. The main program starts it with its build id and the command line, after first-run
// setup.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "build_id.h"
#include "cmd/helper/handlers.h"
#include "platform/trusted_program.h"

int main(int argc, char** argv) {
  // Before anything else: a helper of another build must not act on this build's command line.
  if (argc < 2 || std::strcmp(argv[1], KEYFERRY_BUILD_ID) != 0) {
    auto dir = platform::ProgramDir();
    const std::string self = dir ? *dir + "/" + KEYFERRY_HELPER_NAME : std::string(argv[0]);
    if (argc < 2) {
      fmt::print("Error: {} is started by keyferry, not on its own\n", self);
    } else {
      fmt::print("Error: {} belongs to another build of keyferry\n", self);
    }
    return 1;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::vector<std::string> args(argv + 2, argv + argc);
  const int status = cmd::Execute(args, cmd::HelperHandlers(), cmd::FirstRunSetup::kDone);
  std::fflush(stdout);
  return status;
}
