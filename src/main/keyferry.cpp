// keyferry: the light commands run in this program, which maps neither libssh nor libcrypto;
// `new`, `deploy` and `status` run in the helper program, which this one starts with the same
// command line.
#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "build_id.h"
#include "cmd/cmd.h"
#include "platform/os.h"
#include "platform/trusted_program.h"

namespace {

std::vector<std::string> g_args;  // the command line, for the helper

// Runs the helper with this run's command line, after the build id it checks first.
int runInHelper(const cli::Command&, const cmd::Args&) {
  auto dir = platform::ProgramDir();
  if (!dir) {
    fmt::print("Error: cannot find the helper program: {}\n", dir.error().message());
    return cli::kExitFailed;
  }
  const std::string path = platform::JoinPath({*dir, KEYFERRY_HELPER});
  std::vector<std::string> args = {KEYFERRY_BUILD_ID};
  args.insert(args.end(), g_args.begin(), g_args.end());
  std::fflush(stdout);
  auto end = platform::RunTrustedProgram(path, args);
  if (!end) {
    fmt::print("Error: cannot run the helper program: {}\n", end.error().message());
    return cli::kExitFailed;
  }
  if (!end->signaled) return end->code;
  // The helper ends as a signal that asked the run to stop ends it: so does this program.
  if (end->code == SIGINT || end->code == SIGTERM || end->code == SIGHUP) {
    std::fflush(stdout);
    ::signal(end->code, SIG_DFL);
    ::raise(end->code);
  }
  fmt::print("Error: the helper program {} ended with {}\n", path, platform::SignalName(end->code));
  return cli::kExitFailed;
}

}  // namespace

int main(int argc, char** argv) {
  // Every line reaches a log file or a pipe when it is printed, so what a run did up to a signal
  // shows there too.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  g_args.assign(argv + 1, argv + argc);
  const int status = cmd::Execute(g_args, {.generate = runInHelper, .deploy = runInHelper, .status = runInHelper},
                                  cmd::FirstRunSetup::kRun);
  std::fflush(stdout);
  return status;
}
