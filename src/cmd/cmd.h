// The command tree, the process-wide flag values and the command handlers. Both programs build
// the same tree: the main program runs the light commands itself and hands `new`, `deploy` and
// `status` to the helper program, whose handlers are in cmd/helper.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "platform/cli.h"
#include "platform/error.h"

namespace cmd {

using Args = std::vector<std::string>;

// The handlers of the commands that need libssh or libcrypto.
struct HelperCommands {
  cli::Handler generate = nullptr;
  cli::Handler deploy = nullptr;
  cli::Handler status = nullptr;
};

// Whether first-run setup is still to run (the main program) or has run (the helper).
enum class FirstRunSetup { kRun, kDone };

// Runs first-run setup when asked to, then parses `args` (all but the program path) and runs the
// command. Gives the process's exit status: the command's, or kExitUsage for a bad command line
// (reported on both streams).
int Execute(const std::vector<std::string>& args, const HelperCommands& helper, FirstRunSetup setup);

// The whole tree, flags registered; built once per process.
std::unique_ptr<cli::Command> NewRootCommand(const HelperCommands& helper);

struct GenerateFlags {
  std::string cn, email, country, state, locality, org, ou, output;
  std::vector<std::string> san;
  std::string key_type = "rsa", curve = "P-256";
  std::int64_t key_size = 2048;
  bool no_interactive = false;
};
extern GenerateFlags generate_flags;

struct DeployFlags {
  std::vector<std::string> hosts;
  std::string ssh_config, domain, cert_dir, server = "httpd", ca_path, crt_path, key_path, tls_host;
  std::int64_t command_timeout = 120;
  std::int64_t tls_port = 443;
  std::int64_t jobs = 4;
  bool skip_validate = false;
  bool skip_reload = false;
  bool skip_tls_check = false;
  bool recorded = false;
  bool dry_run = false;
  bool fullchain = false;
};
extern DeployFlags deploy_flags;

struct StatusFlags {
  std::string tls_host;
  std::int64_t jobs = 4;
  std::int64_t expiring = -1;  // -1: no check of the expiry
  std::int64_t tls_port = 0;   // 0: the recorded port
  bool check = false;
  bool json = false;
};
extern StatusFlags status_flags;

int runConfigShow(const cli::Command& c, const Args& args);
int runConfigEdit(const cli::Command& c, const Args& args);
int runConfigReset(const cli::Command& c, const Args& args);
int runDomainList(const cli::Command& c, const Args& args);
int runDomainAdd(const cli::Command& c, const Args& args);
int runDomainRemove(const cli::Command& c, const Args& args);
int runDomainSearch(const cli::Command& c, const Args& args);

// The configuration paths, for a handler; when they cannot be determined, prints "Error
// initializing paths: <cause>" and gives nullopt, and the handler ends with kExitFailed.
std::optional<config::Paths> initPaths();

// Command records of each file, registered by NewRootCommand.
std::unique_ptr<cli::Command> newGenerateCommand(const HelperCommands& helper);
std::unique_ptr<cli::Command> newConfigCommand();
std::unique_ptr<cli::Command> newDomainCommand();
std::unique_ptr<cli::Command> newDeployCommand(const HelperCommands& helper);
std::unique_ptr<cli::Command> newStatusCommand(const HelperCommands& helper);

}  // namespace cmd
