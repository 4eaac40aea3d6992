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
  // With the reload skipped, the banner says that the files are in place but not yet in use.
  if (r.skip_reload) {
    fmt::print("\nThe new files are in place; the web server uses them once it is reloaded.\n");
  } else {
    fmt::print("\nThe new SSL certificate is now active.\n");
  }
}

// Compares what the server serves with cert.pem: the failure line for a mismatch; a check that
// cannot be made is a warning.
std::optional<std::string> checkServed(const DeployRequest& r, const platform::Result<CertificateInfo>& expected) {
  // The host is tls_host, else the SSH entry's hostname, else "localhost". The domain is sent as
  // the server name, so a virtual host serves its own certificate.
  TlsEndpoint endpoint{
      .host = !r.tls_host.empty() ? r.tls_host : !r.entry.hostname.empty() ? r.entry.hostname : "localhost",
      .port = r.tls_port,
      .server_name = r.domain,
  };
  // If the uploaded certificate could not be parsed, there is nothing to compare, and the run
  // continues with a warning.
  if (!expected) {
    fmt::print("Warning: Could not check the served certificate: {}\n", expected.error().message());
    return std::nullopt;
  }
  // The check waits up to kServedPatience for the reload to take effect.
  ServedCheck check = CheckServedCertificate(endpoint, *expected, kServedPatience);
  switch (check.outcome) {
    case ServedCheck::Outcome::kMatch:
      fmt::print("Serving the new certificate on {}: SHA-256 {}, expires {}\n", EndpointText(endpoint),
                 check.served.fingerprint, check.served.expires);
      return std::nullopt;
    // Only a mismatch returns a line, and that line makes the run fail.
    case ServedCheck::Outcome::kMismatch:
      return fmt::format(
          "Failed to check the served certificate: {} serves {} (SHA-256 {}, expires {}) instead of the new one",
          EndpointText(endpoint), check.served.subject, check.served.fingerprint, check.served.expires);
    case ServedCheck::Outcome::kUnreachable:
      fmt::print("Warning: Could not check the served certificate: {}\n", check.why.message());
      return std::nullopt;
  }
  return std::nullopt;
}

// Adds the deployment to the domain's records; a record that cannot be written leaves the
// deployment done and says so.
void record(const DeployRequest& r, const platform::Result<CertificateInfo>& deployed) {
  // An empty record_file means no record is kept.
  if (r.record_file.empty()) return;
  if (!deployed) {
    fmt::print("Warning: Could not record the deployment in {}: {}\n", r.record_file, deployed.error().message());
    return;
  }
  // The time is in whole seconds since the epoch. The fingerprint and expiry come from the
  // uploaded certificate, not the local file as it is now.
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

// The run goes through these steps in order: connect, stage, switch (with the test), reload, check
// what is served, record. Every failure returns early through failed, and the local Deployment's
// destructor removes any temporaries left.
DeployOutcome RunDeployment(const DeployRequest& r, const SSHOptions& options) {
  // Every way out but success prints its lines here; the first is the reason a run over many
  // hosts shows in its results.
  auto failed = [](std::string reason, std::string_view more = {}) {
    // more is printed after the reason, but only the reason goes into the outcome.
    fmt::print("{}{}\n", reason, more);
    return DeployOutcome{.done = false, .reason = std::move(reason)};
  };
  fmt::print("\nConnecting to {}...\n", r.host);
  auto client = NewSSHClient(r.entry, options);
  if (!client) return failed(fmt::format("Failed to connect: {}", client.error().message()));
  fmt::print("Connected successfully!\n");

  fmt::print("\nDeploying certificates...\n");
  if (r.local.legacy) {
    fmt::print("Warning: Using legacy file format (domain.ca/domain.crt/domain.key).\n");
    fmt::print("  Please migrate to the new format: ca.pem, cert.pem, key.pem\n");
  }
  // Read before anything is sent: what is recorded and checked is what was uploaded.
  const platform::Result<CertificateInfo> deployed = r.contents
                                                        ? CertificateInfoOfPem((*r.contents)[1], r.local.files.cert)
                                                        : ReadCertificateInfo(r.local.files.cert);
  // Passing r.contents makes the uploaded bytes the same ones parsed above.
  Deployment deployment(*client, r.remote, r.local.files, r.contents);
  platform::Status staged = deployment.Stage();
  // A signal is checked before Stage's status, so an interrupted run always discards and reports
  // that nothing was replaced.
  if (SSHClient::Interrupted()) {
    deployment.Discard();
    return failed("Deployment interrupted: no file on the server was replaced.");
  }
  if (!staged) {
    return failed(fmt::format("Failed to deploy certificates: {}", staged.error().message()),
                  "\nNo file on the server was replaced.");
  }

  const WebServer* server = FindWebServer(r.server_type);
  // The test becomes "none" when validation is skipped or the server type is unknown. Switch then
  // runs without a time bound.
  const std::string_view test = !r.skip_validate && server != nullptr ? server->test : "none";
  SwitchOutcome sw = deployment.Switch(test, r.command_timeout);
  switch (sw.result) {
    case Result::kUnchanged:
      return failed(fmt::format("Failed to deploy certificates: {}", sw.error->message()),
                    "\nNo file on the server was replaced.");
    case Result::kUnknown:
      // A signal during the switch gets its own message. Either way, the paths are listed for the
      // user to inspect.
      if (SSHClient::Interrupted()) {
        return failed(fmt::format("Deployment interrupted while the server switched the files: it ends with either "
                                  "the whole previous set or the whole new one. Look at {}.",
                                  deployment.PathList()));
      }
      return failed(fmt::format("Failed to deploy certificates: {}", sw.error->message()),
                    fmt::format("\nThe server holds either the whole previous set or the whole new one; look at {}.",
                                deployment.PathList()));
    case Result::kSwitched:
    case Result::kRestored:
      break;
  }
  // kRestored also prints this line. The validation block below then reports the failure.
  fmt::print("Certificates deployed successfully!\n");

  if (!r.skip_validate) {
    fmt::print("\nValidating configuration...\n");
    // This point is reached only after the switch ran with "none", so the new files are already in
    // place untested.
    if (server == nullptr) {
      return failed(fmt::format("Configuration validation failed: unsupported server type: {}", r.server_type),
                    "\nPlease check the configuration manually.");
    }
    fmt::print("Validating {} configuration...\n", r.server_type);
    // For kRestored, Switch has already checked that the test and the retest are present, so both
    // are dereferenced.
    if (sw.result == Result::kRestored) {
      std::string more = fmt::format("\nOutput: {}\n", platform::EscapeControls(sw.test->output));
      if (remote::TestPassed(*sw.retest)) {
        more += "The previous files are back in place and pass the test; nothing was reloaded.";
      } else {
        more += fmt::format("The previous files are back in place, but they fail the test too: {}\nOutput: {}",
                            remote::Describe(*sw.retest, r.command_timeout),
                            platform::EscapeControls(sw.retest->output));
      }
      return failed(fmt::format("Configuration validation failed: configuration validation failed: {}",
                                remote::Describe(*sw.test, r.command_timeout)),
                    more + "\nPlease check the configuration manually.");
    }
    // The output is the server's; it may not drive the terminal.
    fmt::print("Configuration is valid: {}\n", platform::EscapeControls(platform::TrimSpace(sw.test->output)));
  }
  // A signal after the switch leaves the new files live, and the run stops before reloading.
  if (SSHClient::Interrupted()) {
    return failed("Deployment interrupted: the new files are in place; the web server was not reloaded.");
  }

  if (!r.skip_reload) {
    fmt::print("\nReloading web server...\n");
    if (server == nullptr) {
      return failed(fmt::format("Failed to reload service: unsupported server type: {}", r.server_type),
                    "\nPlease reload the service manually.");
    }
    fmt::print("Reloading {} service...\n", r.server_type);
    if (auto s = deployment.Reload(server->service, r.command_timeout); !s) {
      // The message may go on with the service's output over several lines.
      const std::string message = s.error().message();
      // Example: "failed to reload service: X\nOutput: y" gives "X" as the reason, and "\nOutput:
      // y" is printed after it.
      const size_t nl = message.find('\n');
      return failed(fmt::format("Failed to reload service: {}", message.substr(0, nl)),
                    (nl == std::string::npos ? "" : message.substr(nl)) + "\nPlease reload the service manually.");
    }
    // The served certificate is checked only after a reload, and skip_tls_check turns the check
    // off.
    if (!r.skip_tls_check) {
      if (auto mismatch = checkServed(r, deployed)) return failed(std::move(*mismatch));
    }
  }
  // The record is written even when the reload was skipped. Any failure to record is only a
  // warning.
  record(r, deployed);
  printCompleted(r);
  return {.done = true};
}

DeployOutcome PreviewDeployment(const DeployRequest& r, const SSHOptions& options) {
  auto failed = [](std::string reason) {
    fmt::print("{}\n", reason);
    return DeployOutcome{.done = false, .reason = std::move(reason)};
  };
  fmt::print("\nConnecting to {}...\n", r.host);
  auto client = NewSSHClient(r.entry, options);
  if (!client) return failed(fmt::format("Failed to connect: {}", client.error().message()));
  fmt::print("Connected successfully!\n");

  fmt::print("\nDry run: nothing on the server is changed.\n");
  Deployment deployment(*client, r.remote, r.local.files, r.contents);
  auto plan = deployment.Preview();
  // A signal is checked before the plan's status, as in RunDeployment.
  if (SSHClient::Interrupted()) return failed("Dry run interrupted.");
  if (!plan) return failed(fmt::format("Failed to deploy certificates: {}", plan.error().message()));
  // Labels are indexed by the plan's role order and padded to four characters so that the paths
  // line up.
  constexpr std::string_view kRoles[] = {"CA: ", "CRT:", "KEY:"};
  size_t leftovers = 0;
  for (size_t i = 0; i < plan->size(); ++i) {
    const Deployment::FilePlan& f = (*plan)[i];
    using Change = Deployment::FilePlan::Change;
    const std::string_view change = f.change == Change::kNew        ? "new"
                                    : f.change == Change::kReplaced ? "replaced"
                                                                    : "already current";
    fmt::print("  {} {}: {}\n", kRoles[i], f.path, change);
    // Leftovers are totalled over all roles for one summary line.
    leftovers += f.leftovers;
  }
  if (leftovers > 0) {
    fmt::print("{} {} that an interrupted deployment left behind would be removed.\n", leftovers,
               leftovers == 1 ? "file" : "files");
  }
  fmt::print("The deployment would be possible.\n");
  return {.done = true};
}

}  // namespace internal
