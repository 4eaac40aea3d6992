/*
 * Builds the keyferry command tree and runs it. Generate, deploy and status get their handlers
 * from the HelperCommands passed in, so a program can supply its own. Execute optionally runs
 * first-run setup, then dispatches the arguments and turns a dispatch error into the usage exit
 * status.
 */
#include "cmd/cmd.h"

#include <fmt/format.h>

#include "config/config.h"

namespace cmd {

namespace {
constexpr const char* kRootLong =
    "keyferry is a command-line tool that helps you manage SSL certificates.\n"
    "Generate Certificate Signing Requests (CSRs), manage domains, and deploy\n"
    "certificates to remote servers via SSH.\n"
    "\n"
    "Features:\n"
    "  - Interactive and non-interactive CSR generation\n"
    "  - SSH-based certificate deployment with backup\n"
    "  - Domain common name management\n"
    "  - Web server config validation and auto-reload\n"
    "\n"
    "Exit status:\n"
    "  0    the command did what was asked (nothing left to do counts as done)\n"
    "  1    it failed, was refused, a check failed, or a question was answered no\n"
    "  2    the command line is wrong\n"
    "  130  Ctrl-C; SIGTERM and SIGHUP end keyferry as they end any program\n"
    "\n"
    "Use \"keyferry --help\" for more information about a command.";
}  // namespace

std::unique_ptr<cli::Command> NewRootCommand(const HelperCommands& helper) {
  auto root = std::make_unique<cli::Command>(cli::CommandInfo{
      .use = "keyferry",
      .short_desc = "A powerful CLI tool for managing SSL certificates",
      .long_desc = kRootLong,
      .version = "0.0.1",
  });
  // Only generate, deploy and status take the helper handlers; config and domain are built without
  // them.
  root->Add(newGenerateCommand(helper));
  root->Add(newConfigCommand());
  root->Add(newDomainCommand());
  root->Add(newDeployCommand(helper));
  root->Add(newStatusCommand(helper));
  return root;
}

// Prints the path error itself, so callers only need to check for nullopt and return.
std::optional<config::Paths> initPaths() {
  auto paths = config::InitPaths();
  if (!paths) {
    fmt::print("Error initializing paths: {}\n", paths.error().message());
    return std::nullopt;
  }
  return std::move(*paths);
}

int Execute(const std::vector<std::string>& args, const HelperCommands& helper, FirstRunSetup setup) {
  auto root = NewRootCommand(helper);
  // Setup failures surface later, in each command's own words.
  if (setup == FirstRunSetup::kRun) (void)config::InitConfig();
  auto status = cli::Execute(*root, args);
  // An error from cli::Execute means the command line could not be parsed or dispatched, so it is
  // reported as exit status 2.
  if (!status) {
    fmt::print("Error: {}\n", status.error().message());
    return cli::kExitUsage;
  }
  // Otherwise the exit status is the one the command's handler returned.
  return *status;
}

}  // namespace cmd
