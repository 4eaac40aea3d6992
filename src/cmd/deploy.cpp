#include "cmd/cmd.h"

#include <dirent.h>

#include <algorithm>
#include <array>

#include "internal/deploy.h"
#include "platform/os.h"

namespace cmd {

DeployFlags deploy_flags;

std::unique_ptr<cli::Command> newDeployCommand() {
  auto c = std::make_unique<cli::Command>(cli::CommandSpec{
      .use = "deploy",
      .short_desc = "Deploy SSL certificates to remote server via SSH",
      .long_desc = "Deploy SSL certificates to a remote server using SSH connection.\n"
                   "This command will:\n"
                   "1. Read SSH configuration from ~/.ssh/config\n"
                   "2. Connect to the specified server\n"
                   "3. Upload certificate files (CA, CRT, KEY)\n"
                   "4. Validate the web server configuration\n"
                   "5. Reload the web server to apply new certificates\n"
                   "\n"
                   "Interactive mode:\n"
                   "  keyferry deploy                     # Select host and domain interactively\n"
                   "\n"
                   "With parameters:\n"
                   "  keyferry deploy --host myserver --domain shop.example.com\n"
                   "  keyferry deploy --host myserver --domain shop.example.com --server nginx\n"
                   "  keyferry deploy --host myserver --domain shop.example.com --ca-path /custom/path/ca.crt",
      .handler = runDeploy,
  });
  auto& f = deploy_flags;
  // The default is fixed at start-up from the home directory of this run.
  std::string ssh_config = platform::JoinPath({platform::HomeDir().value_or(""), ".ssh", "config"});
  c->StringFlag(&f.host, "host", 'H', "", "SSH host name from SSH config (interactive if not provided)");
  c->StringFlag(&f.ssh_config, "ssh-config", 0, ssh_config, "Path to SSH config file");
  c->StringFlag(&f.domain, "domain", 'd', "", "Domain name for the certificate (interactive if not provided)");
  c->StringFlag(&f.cert_dir, "cert-dir", 0, "",
                "Local directory containing certificate files (default: ~/.config/openssl/<domain>/)");
  c->StringFlag(&f.server, "server", 's', "httpd", "Web server type (httpd, nginx, apache2)");
  c->StringFlag(&f.ca_path, "ca-path", 0, "", "Custom remote CA file path");
  c->StringFlag(&f.crt_path, "crt-path", 0, "", "Custom remote certificate file path");
  c->StringFlag(&f.key_path, "key-path", 0, "", "Custom remote key file path");
  c->BoolFlag(&f.skip_validate, "skip-validate", 0, false, "Skip configuration validation");
  c->BoolFlag(&f.skip_reload, "skip-reload", 0, false, "Skip service reload");
  return c;
}

void runDeploy(const cli::Command&, const Args&) {}

std::vector<std::string> getAvailableDomains() {
  // Without a home directory the relative path is scanned, from the working directory.
  const std::string config_dir = platform::JoinPath({platform::HomeDir().value_or(""), ".config", "openssl"});
  if (auto st = platform::Stat(config_dir); !st && st.error().isNotExist()) return {};
  auto entries = platform::ReadDir(config_dir);
  if (!entries) return {};

  // Only "does not exist" counts as missing; a file we may not query is still there.
  auto complete = [](const std::string& dir, const std::array<std::string, 3>& files) {
    for (const std::string& f : files) {
      auto st = platform::Stat(platform::JoinPath({dir, f}));
      if (!st && st.error().isNotExist()) return false;
    }
    return true;
  };
  std::vector<std::string> domains;
  for (const platform::DirEntry& e : *entries) {
    if (e.type != DT_DIR) continue;  // links to directories are not domain directories
    const std::string dir = platform::JoinPath({config_dir, e.name});
    if (complete(dir, internal::layout::NewSet()) || complete(dir, internal::layout::LegacySet(e.name))) {
      domains.push_back(e.name);
    }
  }
  std::sort(domains.begin(), domains.end());
  return domains;
}

}  // namespace cmd
