#include "cmd/cmd.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "cmd/helper/handlers.h"
#include "internal/helper/cert_check.h"
#include "config/config.h"
#include "internal/helper/deploy.h"
#include "internal/helper/records.h"
#include "internal/helper/ssh.h"
#include "platform/os.h"
#include "platform/term/widgets.h"
#include "platform/text.h"

namespace cmd {

namespace {

// Rows of the host and domain selection lists.
constexpr size_t kSelectRows = 5;

}  // namespace

int runDeploy(const cli::Command&, const Args&) {
  // The flags stay as parsed; choices made in the dialogue live in the locals below.
  const DeployFlags& f = deploy_flags;
  internal::SSHConfigResult parsed = internal::ParseSSHConfig(f.ssh_config);
  if (parsed.error) {
    fmt::print("Failed to parse SSH config: {}\n", parsed.error->message());
    return cli::kExitFailed;
  }
  const internal::SSHConfigMap& hosts = *parsed.hosts;

  std::string host_name = f.host;
  if (host_name.empty()) {
    std::vector<std::string> aliases;
    for (const auto& [alias, entry] : hosts) aliases.push_back(alias);
    std::sort(aliases.begin(), aliases.end());
    if (aliases.empty()) {
      fmt::print("No hosts found in SSH config file\n");
      return cli::kExitFailed;
    }
    auto choice = term::Select(term::Console(), "Select SSH host", aliases, kSelectRows);
    if (!choice) {
      fmt::print("Host selection cancelled: {}\n", choice.error().message());
      return term::ExitStatusOf(choice.error());
    }
    host_name = choice->item;
  }

  std::string domain = f.domain;
  if (domain.empty()) {
    std::vector<std::string> domains = internal::AvailableDomains();
    if (domains.empty()) {
      fmt::print("No certificate directories found in ~/.config/openssl/\n");
      fmt::print("Please generate certificates first using 'keyferry new'\n");
      return cli::kExitFailed;
    }
    auto choice = term::Select(term::Console(), "Select domain", domains, kSelectRows);
    if (!choice) {
      fmt::print("Domain selection cancelled: {}\n", choice.error().message());
      return term::ExitStatusOf(choice.error());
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
    return cli::kExitFailed;
  }
  const internal::SSHConfig& entry = found->second;

  const internal::RemoteFileSet remote = {
      f.ca_path.empty() ? platform::JoinPath({"/etc/httpd/conf/ssl.ca", domain + ".ca"}) : f.ca_path,
      f.crt_path.empty() ? platform::JoinPath({"/etc/httpd/conf/ssl.crt", domain + ".crt"}) : f.crt_path,
      f.key_path.empty() ? platform::JoinPath({"/etc/httpd/conf/ssl.key", domain + ".key"}) : f.key_path,
  };

  fmt::print("\n=== SSL Certificate Deployment ===\n");
  fmt::print("Host: {} ({}@{}:{})\n", host_name, entry.user, entry.hostname, entry.port);
  fmt::print("Domain: {}\n", domain);
  fmt::print("Server Type: {}\n", f.server);
  fmt::print("\nRemote paths:\n");
  fmt::print("  CA:  {}\n", remote[0]);
  fmt::print("  CRT: {}\n", remote[1]);
  fmt::print("  KEY: {}\n", remote[2]);

  // Nothing that is bound to fail, or to break the server, is offered for confirmation.
  if (auto s = internal::CheckRemoteFileSet(remote); !s) {
    fmt::print("Failed to check remote paths: {}\n", s.error().message());
    return cli::kExitFailed;
  }
  if (f.command_timeout < 1 || f.command_timeout > 24 * 60 * 60) {
    fmt::print("Invalid --command-timeout {}: give a number of seconds from 1 to 86400\n", f.command_timeout);
    return cli::kExitUsage;
  }
  if (f.tls_port < 1 || f.tls_port > 65535) {
    fmt::print("Invalid --tls-port {}: give a port from 1 to 65535\n", f.tls_port);
    return cli::kExitUsage;
  }
  const internal::ChosenFiles local = internal::ChooseLocalFiles(cert_dir, domain);
  if (const platform::Status checked = internal::CheckCertificateFiles(local.files); !checked) {
    fmt::print("Failed to check certificate files: {}\n", checked.error().message());
    return cli::kExitFailed;
  }

  term::Confirmation confirmed = term::Confirm(term::Console(), "Continue with deployment");
  if (confirmed.error || platform::ToLower(confirmed.answer) != "y") {
    fmt::print("Deployment cancelled.\n");
    return confirmed.error ? term::ExitStatusOf(*confirmed.error) : cli::kExitFailed;
  }

  auto paths = config::InitPaths();
  const bool done = internal::RunDeployment({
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
      .record_file = platform::JoinPath({cert_dir, internal::kRecordFile}),
      .cn_file = paths ? paths->cn_file : std::string(),
  });
  return done ? cli::kExitOk : cli::kExitFailed;
}

}  // namespace cmd
