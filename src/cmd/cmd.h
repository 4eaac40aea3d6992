// The command tree, the process-wide flag values and the command handlers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/cli.h"
#include "platform/error.h"

namespace cmd {

// Runs first-run setup, then parses `args` (all but the program path) and runs the command.
platform::Status Execute(const std::vector<std::string>& args);

// The whole tree, flags registered; built once per process.
std::unique_ptr<cli::Command> NewRootCommand();

struct GenerateFlags {
  std::string cn, email, country, state, locality, org, ou, output;
  std::vector<std::string> san;
  std::string key_type = "rsa", curve = "P-256";
  std::int64_t key_size = 2048;
  bool no_interactive = false;
};
extern GenerateFlags generate_flags;

struct DeployFlags {
  std::string host, ssh_config, domain, cert_dir, server = "httpd", ca_path, crt_path, key_path, tls_host;
  std::int64_t command_timeout = 120;
  std::int64_t tls_port = 443;
  bool skip_validate = false;
  bool skip_reload = false;
  bool skip_tls_check = false;
};
extern DeployFlags deploy_flags;

using Args = std::vector<std::string>;
void runGenerate(const cli::Command& c, const Args& args);
void runConfigShow(const cli::Command& c, const Args& args);
void runConfigEdit(const cli::Command& c, const Args& args);
void runConfigReset(const cli::Command& c, const Args& args);
void runDomainList(const cli::Command& c, const Args& args);
void runDomainAdd(const cli::Command& c, const Args& args);
void runDomainRemove(const cli::Command& c, const Args& args);
void runDomainSearch(const cli::Command& c, const Args& args);
void runDeploy(const cli::Command& c, const Args& args);

// Command records of each file, registered by NewRootCommand.
std::unique_ptr<cli::Command> newGenerateCommand();
std::unique_ptr<cli::Command> newConfigCommand();
std::unique_ptr<cli::Command> newDomainCommand();
std::unique_ptr<cli::Command> newDeployCommand();

// Appends one name and a line feed to the common-names file; the caller holds
// internal::LockCommonNames.
platform::Status appendToCNFile(const std::string& path, std::string_view name);
// Sorted names of the deployable domain directories; never fails.
std::vector<std::string> getAvailableDomains();

}  // namespace cmd
