/*
 * Carries out the deploy command. It reads deploy_flags without changing them, parses the SSH
 * config and picks the hosts, from flags, an interactive list, or the record file with --recorded.
 * It then picks the domain and builds one Target per host with plan, which takes either recorded
 * settings or flags plus server defaults. After printing the plan it refuses bad paths, timeouts,
 * ports and certificate files before asking for confirmation. sharedRequest builds the common
 * request once and requestFor adds each host's settings. A single host runs in this process;
 * several run through runOnEveryHost, which ends with a results table.
 */
#include "cmd/cmd.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "cmd/helper/handlers.h"
#include "config/config.h"
#include "internal/helper/cert_check.h"
#include "internal/helper/deploy.h"
#include "internal/helper/records.h"
#include "internal/helper/ssh.h"
#include "platform/fanout.h"
#include "platform/interrupt.h"
#include "platform/os.h"
#include "platform/term/widgets.h"
#include "platform/text.h"
#include "platform/trusted_program.h"

namespace cmd {

namespace {

// Rows of the host and domain selection lists.
constexpr size_t kSelectRows = 5;
// Upper bound for --jobs, checked first thing in runDeploy, so RunTasks never gets more than 64
// parallel processes.
constexpr std::int64_t kMaxJobs = 64;

// One host of the plan, with the settings it gets.
struct Target {
  // Key of the host in the parsed SSH config; entry holds that host's user, hostname and port.
  std::string alias;
  internal::SSHConfig entry;
  // Server type as given or recorded; comparisons lowercase it, so "NGINX" counts as nginx.
  std::string server;
  internal::RemoteFileSet remote;
  std::string tls_host;
  // plan always overwrites this from the flag or the record, so 443 matters only for a Target
  // built elsewhere.
  int tls_port = 443;
  std::optional<internal::DeployRecord> recorded;  // the record whose settings it takes
};

// Where a server type keeps its files unless told otherwise.
internal::RemoteFileSet defaultPaths(std::string_view server, const std::string& domain) {
  // Only nginx and apache2 are recognised; any other type, empty included, gets the httpd layout.
  // For domain example.com, nginx yields /etc/nginx/ssl/example.com.ca, .crt and .key.
  const std::string type = platform::ToLower(server);
  if (type == "nginx") {
    return {"/etc/nginx/ssl/" + domain + ".ca", "/etc/nginx/ssl/" + domain + ".crt",
            "/etc/nginx/ssl/" + domain + ".key"};
  }
  if (type == "apache2") {
    return {"/etc/apache2/ssl/" + domain + ".ca", "/etc/apache2/ssl/" + domain + ".crt",
            "/etc/apache2/ssl/" + domain + ".key"};
  }
  // The httpd layout keeps each kind in its own directory, for example
  // /etc/httpd/conf/ssl.crt/example.com.crt; the order is always CA, CRT, KEY.
  return {platform::JoinPath({"/etc/httpd/conf/ssl.ca", domain + ".ca"}),
          platform::JoinPath({"/etc/httpd/conf/ssl.crt", domain + ".crt"}),
          platform::JoinPath({"/etc/httpd/conf/ssl.key", domain + ".key"})};
}

// The host's settings. When the command line gives neither the server type nor a path, a host
// that has a record for the domain gets the recorded ones (and the recorded TLS port and host,
// unless those are given); otherwise the flags and the server type's default paths decide.
Target plan(const cli::Command& c, const std::string& alias, const internal::SSHConfig& entry,
            const std::string& domain, const std::optional<internal::DeployRecord>& recorded) {
  const DeployFlags& f = deploy_flags;
  Target t{.alias = alias, .entry = entry, .server = f.server};
  t.tls_host = f.tls_host;
  t.tls_port = static_cast<int>(f.tls_port);
  // --server counts only when given explicitly (c.Given), while a path counts as soon as it is
  // non-empty; any of them makes the flags decide for this host.
  const bool silent = !c.Given("server") && f.ca_path.empty() && f.crt_path.empty() && f.key_path.empty();
  // A silent command line without a record falls through to the flags and defaults below.
  if (silent && recorded) {
    t.server = recorded->server;
    t.remote = recorded->remote;
    if (!c.Given("tls-host")) t.tls_host = recorded->tls_host;
    if (!c.Given("tls-port")) t.tls_port = recorded->tls_port;
    // Kept so printSummary can say the settings came from that record; the early return keeps
    // recorded and default paths from ever mixing.
    t.recorded = recorded;
    return t;
  }
  const internal::RemoteFileSet defaults = defaultPaths(t.server, domain);
  const std::string* given[] = {&f.ca_path, &f.crt_path, &f.key_path};
  // Each path flag overrides on its own: with only --key-path given, CA and CRT take the server's
  // defaults. given[] follows the CA, CRT, KEY order of the set.
  for (size_t i = 0; i < t.remote.size(); ++i) t.remote[i] = given[i]->empty() ? defaults[i] : *given[i];
  return t;
}

// Indices 0, 1 and 2 are CA, CRT and KEY, the order defaultPaths and plan fill them in.
void printPaths(const internal::RemoteFileSet& remote, std::string_view indent) {
  fmt::print("{}CA:  {}\n", indent, remote[0]);
  fmt::print("{}CRT: {}\n", indent, remote[1]);
  fmt::print("{}KEY: {}\n", indent, remote[2]);
}

std::string hostText(const Target& t) {
  // Every field from the SSH config has its control characters escaped before it reaches the
  // terminal.
  return fmt::format("{} ({}@{}:{})", platform::EscapeControls(t.alias), platform::EscapeControls(t.entry.user),
                     platform::EscapeControls(t.entry.hostname), platform::EscapeControls(t.entry.port));
}

void printSummary(const std::vector<Target>& targets, const std::string& domain) {
  fmt::print("\n=== SSL Certificate Deployment ===\n");
  // One host prints a flat block; several print the domain and host count once, then an indented
  // block per host.
  if (targets.size() == 1) {
    const Target& t = targets[0];
    fmt::print("Host: {}\n", hostText(t));
    fmt::print("Domain: {}\n", domain);
    fmt::print("Server Type: {}\n", t.server);
    fmt::print("\nRemote paths:\n");
    printPaths(t.remote, "  ");
    if (t.recorded) {
      fmt::print("Server type and paths are those of the deployment recorded on {}.\n",
                 internal::IsoTime(t.recorded->time));
    }
    return;
  }
  fmt::print("Domain: {}\n", domain);
  fmt::print("Hosts: {}\n", targets.size());
  for (const Target& t : targets) {
    fmt::print("\nHost: {}\n", hostText(t));
    fmt::print("  Server Type: {}\n", t.server);
    printPaths(t.remote, "  ");
    if (t.recorded) {
      fmt::print("  Server type and paths are those of the deployment recorded on {}.\n",
                 internal::IsoTime(t.recorded->time));
    }
  }
}

// What the certificate and CA paths get when that is not simply the local file, and a warning
// when nginx would send no chain.
void printChain(const internal::CheckedFiles& checked, const internal::LocalCertificateFiles& files,
                const std::vector<Target>& targets) {
  // Pluralises on n: (1, "") gives "1 certificate", and (2, "intermediate ") gives "2 intermediate
  // certificates".
  auto certificates = [](size_t n, std::string_view what) {
    return fmt::format("{} {}certificate{}", n, what, n == 1 ? "" : "s");
  };
  // A nonzero count means the CA file held nothing, so the CA path gets the certificates that
  // follow the first one in the cert file.
  if (checked.ca_from_certificate > 0) {
    fmt::print("{} holds no certificate: the CA path gets the {} after the first in {}.\n", files.ca,
               certificates(checked.ca_from_certificate, ""), files.cert);
  }
  // Appended intermediates mean the certificate path carries a chain, so the nginx warning below
  // is skipped.
  if (checked.appended > 0) {
    fmt::print("The certificate path gets the certificate followed by the {} of {}.\n",
               certificates(checked.appended, "intermediate "), files.ca);
    return;
  }
  // One nginx host among many is enough for the warning, which is printed once for all of them.
  const bool nginx = std::any_of(targets.begin(), targets.end(),
                                 [](const Target& t) { return platform::ToLower(t.server) == "nginx"; });
  if (checked.chain_missing && nginx) {
    fmt::print("Warning: nginx sends only the certificate file, and {} holds no intermediate certificate: "
               "clients will get no chain. Deploy with --fullchain to append those of {}.\n",
               files.cert, files.ca);
  }
}

// What every host's deployment shares: the domain, its files as checked, the flags, the records.
internal::DeployRequest sharedRequest(const std::string& domain, const std::string& record_file,
                                      const internal::ChosenFiles& local, const internal::CheckedFiles& checked) {
  const DeployFlags& f = deploy_flags;
  // If InitPaths fails, cn_file is left empty rather than stopping the deployment.
  auto paths = config::InitPaths();
  return {
      .domain = domain,
      .local = local,
      .contents = checked.contents,
      .skip_validate = f.skip_validate,
      .skip_reload = f.skip_reload,
      .skip_tls_check = f.skip_tls_check,
      .command_timeout = static_cast<int>(f.command_timeout),
      .record_file = record_file,
      .cn_file = paths ? paths->cn_file : std::string(),
  };
}

// The shared request with the host's own settings.
internal::DeployRequest requestFor(const Target& t, internal::DeployRequest request) {
  // The shared request arrives by value, so each host gets its own copy and the shared one stays
  // unchanged.
  request.host = t.alias;
  request.entry = t.entry;
  request.remote = t.remote;
  request.server_type = t.server;
  request.tls_host = t.tls_host;
  request.tls_port = t.tls_port;
  return request;
}

// Runs the deployment, or its dry run, on every host at once (at most --jobs), each in a process
// of its own, and ends with a table of what became of each.
int runOnEveryHost(const std::vector<Target>& targets, const internal::DeployRequest& shared) {
  // Read once, so the task label, the work and the results table all agree on whether this is a
  // dry run.
  const bool dry = deploy_flags.dry_run;
  std::vector<platform::Task> tasks;
  for (const Target& t : targets) {
    internal::DeployRequest request = requestFor(t, shared);
    // The lambda captures request and dry by value, so each task owns its own copy after the loop
    // moves on; the label is the escaped alias.
    tasks.push_back({platform::EscapeControls(t.alias), [request, dry] {
                       internal::DeployOutcome o =
                           dry ? internal::PreviewDeployment(request) : internal::RunDeployment(request);
                       return platform::TaskResult{.done = o.done, .reason = o.reason};
                     }});
  }
  // Armed before any task starts; as the comment at the return says, a signal that comes now takes
  // effect only when the guard is left.
  platform::InterruptGuard guard;
  guard.SetCleanupPending(true);
  // jobs was already checked to be 1..64, so the cast is lossless; the loop below reads ends[i] as
  // the end of targets[i].
  std::vector<platform::TaskEnd> ends = platform::RunTasks(std::move(tasks), static_cast<size_t>(deploy_flags.jobs));

  size_t width = 0;
  // Width is measured on the same escaped text that gets printed, so the columns line up: with
  // aliases "web1" and "db", width is 4 and "db" is padded to four.
  for (const Target& t : targets) width = std::max(width, platform::EscapeControls(t.alias).size());
  fmt::print("\n=== {} ===\n", dry ? "Dry run results" : "Deployment results");
  bool all_done = true;
  for (size_t i = 0; i < targets.size(); ++i) {
    const platform::TaskEnd& e = ends[i];
    std::string how;
    switch (e.how) {
      case platform::TaskEnd::How::kDone:
        how = dry ? "would be possible" : "deployed";
        break;
      case platform::TaskEnd::How::kFailed:
        // An empty reason still gets a readable phrase rather than a bare "failed: ".
        how = "failed: " + (e.reason.empty() ? std::string("ended without saying why") : e.reason);
        break;
      case platform::TaskEnd::How::kSignalled:
        // Without a reason, the signal is named, for example "ended by SIGTERM"; with one, the
        // task's own explanation is shown.
        how = e.reason.empty() ? fmt::format("ended by {}", platform::SignalName(e.signal))
                               : "interrupted: " + e.reason;
        break;
      case platform::TaskEnd::How::kNotStarted:
        how = "not started";
        break;
    }
    // Any host that failed, was signalled or never started makes the whole run exit as failed.
    all_done = all_done && e.how == platform::TaskEnd::How::kDone;
    fmt::print("  {:<{}}  {}\n", platform::EscapeControls(targets[i].alias), width, how);
  }
  // Leaving the guard ends the process as a signal that came would have.
  return all_done ? cli::kExitOk : cli::kExitFailed;
}

}  // namespace

int runDeploy(const cli::Command& c, const Args&) {
  // The flags stay as parsed; choices made in the dialogue live in the locals below.
  const DeployFlags& f = deploy_flags;
  // Refused before the SSH config is even parsed.
  if (f.jobs < 1 || f.jobs > kMaxJobs) {
    fmt::print("Invalid --jobs {}: give a number of hosts from 1 to {}\n", f.jobs, kMaxJobs);
    return cli::kExitUsage;
  }
  // hosts is dereferenced only after the error check below has ruled out a failed parse.
  internal::SSHConfigResult parsed = internal::ParseSSHConfig(f.ssh_config);
  if (parsed.error) {
    fmt::print("Failed to parse SSH config: {}\n", parsed.error->message());
    return cli::kExitFailed;
  }
  const internal::SSHConfigMap& hosts = *parsed.hosts;

  std::vector<std::string> host_names;
  // Removes repeats but keeps first-seen order: --host a --host b --host a yields a, b.
  for (const std::string& h : f.hosts) {
    if (std::find(host_names.begin(), host_names.end(), h) == host_names.end()) host_names.push_back(h);
  }
  // The host list is shown only when no host was named and --recorded is off; with --recorded the
  // hosts come from the records below.
  if (host_names.empty() && !f.recorded) {
    std::vector<std::string> aliases;
    for (const auto& [alias, entry] : hosts) aliases.push_back(alias);
    std::sort(aliases.begin(), aliases.end());
    if (aliases.empty()) {
      fmt::print("No hosts found in SSH config file\n");
      return cli::kExitFailed;
    }
    // If the prompt fails or is cancelled, its own exit status is returned instead of kExitFailed.
    auto choice = term::Select(term::Console(), "Select SSH host", aliases, kSelectRows);
    if (!choice) {
      fmt::print("Host selection cancelled: {}\n", choice.error().message());
      return term::ExitStatusOf(choice.error());
    }
    host_names.push_back(choice->item);
  }

  std::string domain = f.domain;
  if (domain.empty()) {
    // The domain list is offered only when --domain is empty; an empty list stops the run with a
    // hint.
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

  // The record file lives inside the certificate directory; its warnings are printed but do not
  // stop the run.
  const std::string record_file = platform::JoinPath({cert_dir, internal::kRecordFile});
  internal::RecordFile records = internal::ReadRecords(record_file);
  for (const std::string& w : records.warnings) fmt::print("Warning: {}\n", w);
  const std::vector<internal::DeployRecord> latest = internal::LatestPerHost(records.records);
  // With --recorded, every recorded host not already named is appended after the named ones; no
  // records at all is an error.
  if (f.recorded) {
    if (latest.empty()) {
      fmt::print("No deployments of {} are recorded in {}\n", domain, record_file);
      return cli::kExitFailed;
    }
    for (const internal::DeployRecord& r : latest) {
      if (std::find(host_names.begin(), host_names.end(), r.host) == host_names.end()) host_names.push_back(r.host);
    }
  }

  std::vector<Target> targets;
  bool missing = false;
  // Every unknown name is reported before the run fails, followed by the list of known aliases.
  for (const std::string& name : host_names) {
    auto found = hosts.find(name);
    if (found == hosts.end()) {
      fmt::print("Host '{}' not found in SSH config\n", platform::EscapeControls(name));
      missing = true;
      continue;
    }
    // A named host that also has a record gets it passed to plan, and plan decides whether to use
    // it.
    auto recorded = std::find_if(latest.begin(), latest.end(), [&name](const auto& r) { return r.host == name; });
    targets.push_back(plan(c, name, found->second, domain,
                           recorded == latest.end() ? std::nullopt : std::optional(*recorded)));
  }
  if (missing) {
    fmt::print("Available hosts:\n");
    for (const auto& [alias, entry] : hosts) fmt::print("  - {}\n", platform::EscapeControls(alias));
    return cli::kExitFailed;
  }

  // The plan is printed before the checks, so the user sees it even when a check below refuses.
  printSummary(targets, domain);

  // Nothing that is bound to fail, or to break the server, is offered for confirmation.
  for (const Target& t : targets) {
    // Checked host by host; the first bad path set stops the run before anything is confirmed.
    if (auto s = internal::CheckRemoteFileSet(t.remote); !s) {
      fmt::print("Failed to check remote paths: {}\n", s.error().message());
      return cli::kExitFailed;
    }
  }
  // 24*60*60 = 86400 seconds, computed in int64 to match the flag; this also bounds the int cast
  // in sharedRequest.
  if (f.command_timeout < 1 || f.command_timeout > std::int64_t{24} * 60 * 60) {
    fmt::print("Invalid --command-timeout {}: give a number of seconds from 1 to 86400\n", f.command_timeout);
    return cli::kExitUsage;
  }
  for (const Target& t : targets) {
    // Checked per target, since a recorded port can differ from the flag and an out-of-range one
    // is refused either way.
    if (t.tls_port < 1 || t.tls_port > 65535) {
      fmt::print("Invalid --tls-port {}: give a port from 1 to 65535\n", t.tls_port);
      return cli::kExitUsage;
    }
  }
  const internal::ChosenFiles local = internal::ChooseLocalFiles(cert_dir, domain);
  // fullchain decides whether intermediates get appended; the resulting counts drive printChain.
  const auto checked = internal::CheckCertificateFiles(local.files, f.fullchain);
  if (!checked) {
    fmt::print("Failed to check certificate files: {}\n", checked.error().message());
    return cli::kExitFailed;
  }
  printChain(*checked, local.files, targets);

  // A dry run changes nothing, so it asks nothing.
  if (!f.dry_run) {
    term::Confirmation confirmed = term::Confirm(term::Console(), "Continue with deployment");
    // Only "y" or "Y" continues. Any other answer, an empty one included, cancels with
    // kExitFailed, while a prompt error returns its own status.
    if (confirmed.error || platform::ToLower(confirmed.answer) != "y") {
      fmt::print("Deployment cancelled.\n");
      return confirmed.error ? term::ExitStatusOf(*confirmed.error) : cli::kExitFailed;
    }
  }

  const internal::DeployRequest shared = sharedRequest(domain, record_file, local, *checked);
  // Several hosts go to parallel processes with a results table; a single host runs directly here
  // with no table and no interrupt guard.
  if (targets.size() > 1) return runOnEveryHost(targets, shared);
  const internal::DeployRequest request = requestFor(targets[0], shared);
  const internal::DeployOutcome outcome =
      f.dry_run ? internal::PreviewDeployment(request) : internal::RunDeployment(request);
  return outcome.done ? cli::kExitOk : cli::kExitFailed;
}

}  // namespace cmd
