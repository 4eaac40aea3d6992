#include "cmd/cmd.h"

#include <dirent.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "internal/deploy.h"
#include "internal/modules.h"
#include "internal/ssh.h"
#include "platform/os.h"
#include "platform/term/widgets.h"
#include "platform/text.h"

namespace cmd {

DeployFlags deploy_flags;

std::unique_ptr<cli::Command> newDeployCommand() {
  auto c = std::make_unique<cli::Command>(cli::CommandInfo{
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
  c->IntFlag(&f.command_timeout, "command-timeout", 0, 120,
             "Time limit in seconds for the configuration test and the reload");
  c->StringFlag(&f.tls_host, "tls-host", 0, "",
                "Host to check the served certificate on (default: the SSH host's address)");
  c->IntFlag(&f.tls_port, "tls-port", 0, 443, "Port to check the served certificate on");
  c->BoolFlag(&f.skip_tls_check, "skip-tls-check", 0, false, "Skip checking the certificate the server serves");
  return c;
}

namespace {

// Rows of the host and domain selection lists.
constexpr size_t kSelectRows = 5;

}  // namespace

void runDeploy(const cli::Command&, const Args&) {
  // The flags stay as parsed; choices made in the dialogue live in the locals below.
  const DeployFlags& f = deploy_flags;
  internal::SSHConfigResult parsed = internal::ParseSSHConfig(f.ssh_config);
  if (parsed.error) {
    fmt::print("Failed to parse SSH config: {}\n", parsed.error->message());
    return;
  }
  const internal::SSHConfigMap& hosts = *parsed.hosts;

  std::string host_name = f.host;
  if (host_name.empty()) {
    std::vector<std::string> aliases;
    for (const auto& [alias, entry] : hosts) aliases.push_back(alias);
    std::sort(aliases.begin(), aliases.end());
    if (aliases.empty()) {
      fmt::print("No hosts found in SSH config file\n");
      return;
    }
    auto choice = term::Select(term::Console(), "Select SSH host", aliases, kSelectRows);
    if (!choice) {
      fmt::print("Host selection cancelled: {}\n", choice.error().message());
      return;
    }
    host_name = choice->item;
  }

  std::string domain = f.domain;
  if (domain.empty()) {
    std::vector<std::string> domains = getAvailableDomains();
    if (domains.empty()) {
      fmt::print("No certificate directories found in ~/.config/openssl/\n");
      fmt::print("Please generate certificates first using 'keyferry new'\n");
      return;
    }
    auto choice = term::Select(term::Console(), "Select domain", domains, kSelectRows);
    if (!choice) {
      fmt::print("Domain selection cancelled: {}\n", choice.error().message());
      return;
    }
    domain = choice->item;
  }

  // The domain is taken as given: a wildcard name must come sanitised, or with --cert-dir.
  const std::string cert_dir =
      f.cert_dir.empty()
          ? platform::JoinPath({platform::HomeDir().value_or(""), ".config", "openssl", domain})
          : f.cert_dir;

  auto found = hosts.find(host_name);
  if (found == hosts.end()) {
    fmt::print("Host '{}' not found in SSH config\n", platform::EscapeControls(host_name));
    fmt::print("Available hosts:\n");
    for (const auto& [alias, entry] : hosts) fmt::print("  - {}\n", platform::EscapeControls(alias));
    return;
  }
  const internal::SSHConfig& entry = found->second;

  const internal::RemoteFileSet remote = {
      f.ca_path.empty() ? platform::JoinPath({"/etc/httpd/conf/ssl.ca", domain + ".ca"}) : f.ca_path,
      f.crt_path.empty() ? platform::JoinPath({"/etc/httpd/conf/ssl.crt", domain + ".crt"}) : f.crt_path,
      f.key_path.empty() ? platform::JoinPath({"/etc/httpd/conf/ssl.key", domain + ".key"}) : f.key_path,
  };

  fmt::print("\n=== SSL Certificate Deployment ===\n");
  fmt::print("Host: {} ({}@{}:{})\n", host_name, entry.User, entry.Hostname, entry.Port);
  fmt::print("Domain: {}\n", domain);
  fmt::print("Server Type: {}\n", f.server);
  fmt::print("\nRemote paths:\n");
  fmt::print("  CA:  {}\n", remote[0]);
  fmt::print("  CRT: {}\n", remote[1]);
  fmt::print("  KEY: {}\n", remote[2]);

  // Nothing that is bound to fail, or to break the server, is offered for confirmation.
  if (auto s = internal::CheckRemoteFileSet(remote); !s) {
    fmt::print("Failed to check remote paths: {}\n", s.error().message());
    return;
  }
  if (f.command_timeout < 1 || f.command_timeout > 24 * 60 * 60) {
    fmt::print("Invalid --command-timeout {}: give a number of seconds from 1 to 86400\n", f.command_timeout);
    return;
  }
  if (f.tls_port < 1 || f.tls_port > 65535) {
    fmt::print("Invalid --tls-port {}: give a port from 1 to 65535\n", f.tls_port);
    return;
  }
  // The SSH module is loaded here, at its first use, so that a missing one stops the run before
  // the confirmation.
  const internal::ChosenFiles local = internal::ChooseLocalFiles(cert_dir, domain);
  auto ssh = internal::LoadSSHModule();
  const platform::Status checked = ssh ? (*ssh)->CheckCertificateFiles(local.files) : platform::Fail(ssh.error());
  if (!checked) {
    fmt::print("Failed to check certificate files: {}\n", checked.error().message());
    return;
  }

  term::Confirmation confirmed = term::Confirm(term::Console(), "Continue with deployment");
  if (confirmed.error || platform::ToLower(confirmed.answer) != "y") {
    fmt::print("Deployment cancelled.\n");
    return;
  }

  (*ssh)->Deploy({
      .host = host_name,
      .entry = entry,
      .domain = domain,
      .local = local,
      .remote = remote,
      .server_type = f.server,
      .skip_validate = f.skip_validate,
      .skip_reload = f.skip_reload,
      .skip_tls_check = f.skip_tls_check,
      .command_timeout = static_cast<int>(f.command_timeout),
      .tls_host = f.tls_host,
      .tls_port = static_cast<int>(f.tls_port),
  });
}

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
