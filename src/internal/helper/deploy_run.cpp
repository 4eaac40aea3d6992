// What `deploy` does once the user has confirmed: the remote half of the command.
#include <fmt/format.h>

#include <ctime>

#include "internal/helper/deploy.h"
#include "internal/helper/records.h"
#include "internal/helper/tls_check.h"
#include "platform/text.h"

namespace internal {

namespace {

using Result = SwitchOutcome::Result;

// How long the served certificate is asked for after a reload, which takes effect in the
// background.
constexpr std::chrono::seconds kServedPatience{10};

// The banner of a run that did what was asked.
void printCompleted(const DeployRequest& r) {
  fmt::print("\n--- SSL certificate deployment completed successfully!\n");
  fmt::print("  Domain: {}\n", r.domain);
  fmt::print("  Server: {}\n", r.host);
  if (r.skip_reload) {
    fmt::print("\nThe new files are in place; the web server uses them once it is reloaded.\n");
  } else {
    fmt::print("\nThe new SSL certificate is now active.\n");
  }
}

// Compares what the server serves with cert.pem. False for a mismatch; a check that cannot be
// made is a warning.
bool checkServed(const DeployRequest& r, const platform::Result<CertificateInfo>& expected) {
  TlsEndpoint endpoint{
      .host = !r.tls_host.empty() ? r.tls_host : !r.entry.hostname.empty() ? r.entry.hostname : "localhost",
      .port = r.tls_port,
      .server_name = r.domain,
  };
  if (!expected) {
    fmt::print("Warning: Could not check the served certificate: {}\n", expected.error().message());
    return true;
  }
  ServedCheck check = CheckServedCertificate(endpoint, *expected, kServedPatience);
  switch (check.outcome) {
    case ServedCheck::Outcome::kMatch:
      fmt::print("Serving the new certificate on {}: SHA-256 {}, expires {}\n", EndpointText(endpoint),
                 check.served.fingerprint, check.served.expires);
      return true;
    case ServedCheck::Outcome::kMismatch:
      fmt::print("Failed to check the served certificate: {} serves {} (SHA-256 {}, expires {}) instead of the new one\n",
                 EndpointText(endpoint), check.served.subject, check.served.fingerprint, check.served.expires);
      return false;
    case ServedCheck::Outcome::kUnreachable:
      fmt::print("Warning: Could not check the served certificate: {}\n", check.why.message());
      return true;
  }
  return true;
}

// Adds the deployment to the domain's records; a record that cannot be written leaves the
// deployment done and says so.
void record(const DeployRequest& r, const platform::Result<CertificateInfo>& deployed) {
  if (r.record_file.empty()) return;
  if (!deployed) {
    fmt::print("Warning: Could not record the deployment in {}: {}\n", r.record_file, deployed.error().message());
    return;
  }
  const DeployRecord entry{
      .time = static_cast<std::int64_t>(std::time(nullptr)),
      .host = r.host,
      .user = r.entry.user,
      .address = r.entry.hostname,
      .port = r.entry.port,
      .server = r.server_type,
      .remote = r.remote,
      .tls_port = r.tls_port,
      .tls_host = r.tls_host,
      .sha256 = deployed->fingerprint,
      .expires = deployed->not_after,
  };
  if (auto s = AppendRecord(r.record_file, r.cn_file, entry); !s) {
    fmt::print("Warning: Could not record the deployment in {}: {}\n", r.record_file, s.error().message());
  }
}

}  // namespace

bool RunDeployment(const DeployRequest& r, const SSHOptions& options) {
  fmt::print("\nConnecting to {}...\n", r.host);
  auto client = NewSSHClient(r.entry, options);
  if (!client) {
    fmt::print("Failed to connect: {}\n", client.error().message());
    return false;
  }
  fmt::print("Connected successfully!\n");

  fmt::print("\nDeploying certificates...\n");
  if (r.local.legacy) {
    fmt::print("Warning: Using legacy file format (domain.ca/domain.crt/domain.key).\n");
    fmt::print("  Please migrate to the new format: ca.pem, cert.pem, key.pem\n");
  }
  // Read before anything is sent: what is recorded and checked is what was uploaded.
  const platform::Result<CertificateInfo> deployed = ReadCertificateInfo(r.local.files.cert);
  Deployment deployment(*client, r.remote, r.local.files);
  platform::Status staged = deployment.Stage();
  if (SSHClient::Interrupted()) {
    deployment.Discard();
    fmt::print("Deployment interrupted: no file on the server was replaced.\n");
    return false;
  }
  if (!staged) {
    fmt::print("Failed to deploy certificates: {}\n", staged.error().message());
    fmt::print("No file on the server was replaced.\n");
    return false;
  }

  const WebServer* server = FindWebServer(r.server_type);
  const std::string_view test = !r.skip_validate && server != nullptr ? server->test : "none";
  SwitchOutcome sw = deployment.Switch(test, r.command_timeout);
  switch (sw.result) {
    case Result::kUnchanged:
      fmt::print("Failed to deploy certificates: {}\n", sw.error->message());
      fmt::print("No file on the server was replaced.\n");
      return false;
    case Result::kUnknown:
      if (SSHClient::Interrupted()) {
        fmt::print("Deployment interrupted while the server switched the files: it ends with either the whole "
                   "previous set or the whole new one. Look at {}.\n",
                   deployment.PathList());
      } else {
        fmt::print("Failed to deploy certificates: {}\n", sw.error->message());
        fmt::print("The server holds either the whole previous set or the whole new one; look at {}.\n",
                   deployment.PathList());
      }
      return false;
    case Result::kSwitched:
    case Result::kRestored:
      break;
  }
  fmt::print("Certificates deployed successfully!\n");

  if (!r.skip_validate) {
    fmt::print("\nValidating configuration...\n");
    if (server == nullptr) {
      fmt::print("Configuration validation failed: unsupported server type: {}\n", r.server_type);
      fmt::print("Please check the configuration manually.\n");
      return false;
    }
    fmt::print("Validating {} configuration...\n", r.server_type);
    if (sw.result == Result::kRestored) {
      fmt::print("Configuration validation failed: configuration validation failed: {}\nOutput: {}\n",
                 remote::Describe(*sw.test, r.command_timeout), platform::EscapeControls(sw.test->output));
      if (remote::TestPassed(*sw.retest)) {
        fmt::print("The previous files are back in place and pass the test; nothing was reloaded.\n");
      } else {
        fmt::print("The previous files are back in place, but they fail the test too: {}\nOutput: {}\n",
                   remote::Describe(*sw.retest, r.command_timeout), platform::EscapeControls(sw.retest->output));
      }
      fmt::print("Please check the configuration manually.\n");
      return false;
    }
    // The output is the server's; it may not drive the terminal.
    fmt::print("Configuration is valid: {}\n", platform::EscapeControls(platform::TrimSpace(sw.test->output)));
  }
  if (SSHClient::Interrupted()) {
    fmt::print("Deployment interrupted: the new files are in place; the web server was not reloaded.\n");
    return false;
  }

  if (!r.skip_reload) {
    fmt::print("\nReloading web server...\n");
    if (server == nullptr) {
      fmt::print("Failed to reload service: unsupported server type: {}\n", r.server_type);
      fmt::print("Please reload the service manually.\n");
      return false;
    }
    fmt::print("Reloading {} service...\n", r.server_type);
    if (auto s = deployment.Reload(server->service, r.command_timeout); !s) {
      fmt::print("Failed to reload service: {}\n", s.error().message());
      fmt::print("Please reload the service manually.\n");
      return false;
    }
    if (!r.skip_tls_check && !checkServed(r, deployed)) return false;
  }
  record(r, deployed);
  printCompleted(r);
  return true;
}

}  // namespace internal
