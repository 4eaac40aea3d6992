/*
 * Checks the status flags, then finds the domain directories to report. These are either the ones
 * the arguments name or every one under the config directory. It gathers each domain's status and,
 * with --check, probes its hosts. It prints the result as JSON or as text in a single write. Path
 * and lookup errors do not stop the run: they are collected, printed after the domains and make
 * the exit status a failure, as do expiring certificates and failed host checks.
 */
#include "cmd/cmd.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>

#include "cmd/helper/handlers.h"
#include "config/config.h"
#include "internal/helper/status.h"
#include "internal/helper/status_report.h"
#include "internal/layout.h"
#include "platform/json.h"
#include "platform/text.h"

namespace cmd {

namespace {

// Upper bound for --jobs; the lower bound is 1, checked in runStatus.
constexpr std::int64_t kMaxJobs = 64;
// Upper bound for --expiring in days; -1 passes the range check and, through the `>= 0` test in
// the failure loop, leaves expiry out of the exit status.
constexpr std::int64_t kMaxExpiringDays = 36500;

// Colour is for a person at a terminal that shows it.
internal::Colour colourOfOutput() {
  // A pipe or file gets no escape codes, so output that is redirected stays plain text.
  if (::isatty(STDOUT_FILENO) != 1) return internal::Colour::kNone;
  const char* no_color = std::getenv("NO_COLOR");
  // Only a set, non-empty NO_COLOR turns colour off; NO_COLOR set to "" leaves it on.
  if (no_color != nullptr && *no_color != '\0') return internal::Colour::kNone;
  const char* term = std::getenv("TERM");
  if (term != nullptr && std::string_view(term) == "dumb") return internal::Colour::kNone;
  return internal::Colour::kAnsi;
}

// The directories the arguments name, sorted and each once; a name without a directory is an
// error. A common name as typed finds its directory too ("*.example.com": "_.example.com").
std::vector<std::string> namedDomains(const std::string& config_dir, const Args& args,
                                      std::vector<std::string>& errors) {
  std::vector<std::string> names;
  for (const std::string& arg : args) {
    // The argument as typed is tried first; the sanitized name is tried only when the typed one
    // names no directory.
    if (internal::IsStatusDomain(config_dir, arg)) {
      names.push_back(arg);
    } else if (const std::string s = internal::SanitizeFileName(arg); internal::IsStatusDomain(config_dir, s)) {
      names.push_back(s);
    } else {
      // The argument is escaped because it is echoed back and may hold control characters; the
      // error is collected, so the remaining arguments are still looked up.
      errors.push_back(
          fmt::format("No certificate directory found for '{}' in ~/.config/openssl/", platform::EscapeControls(arg)));
    }
  }
  // Sorting before unique makes duplicates adjacent, so "a", "b", "a" becomes "a", "b", and a
  // typed name and its sanitized form naming one directory are reported once.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

}  // namespace

int runStatus(const cli::Command&, const Args& args) {
  const StatusFlags& f = status_flags;
  if (f.jobs < 1 || f.jobs > kMaxJobs) {
    fmt::print("Invalid --jobs {}: give a number from 1 to {}\n", f.jobs, kMaxJobs);
    return cli::kExitUsage;
  }
  if (f.expiring < -1 || f.expiring > kMaxExpiringDays) {
    fmt::print("Invalid --expiring {}: give a number of days from 0 to {}\n", f.expiring, kMaxExpiringDays);
    return cli::kExitUsage;
  }
  if (f.tls_port < 0 || f.tls_port > 65535) {
    fmt::print("Invalid --tls-port {}: give a port from 1 to 65535\n", f.tls_port);
    return cli::kExitUsage;
  }
  // One timestamp for the whole run, so expiry checks, text and JSON all measure against the same
  // instant.
  const std::int64_t now = std::time(nullptr);

  std::vector<std::string> errors;
  std::vector<std::string> names;
  auto paths = config::InitPaths();
  // When the paths fail, config_dir is empty and names stays empty, so GatherAll gets nothing to
  // read and only the error is reported.
  const std::string config_dir = paths ? paths->config_dir : std::string();
  if (!paths) {
    errors.push_back(fmt::format("Error initializing paths: {}", paths.error().message()));
  } else if (!args.empty()) {
    names = namedDomains(config_dir, args, errors);
  } else if (auto found = internal::StatusDomains(config_dir); found) {
    names = std::move(*found);
  } else {
    errors.push_back(fmt::format("Failed to read the domain directories: {}", found.error().message()));
  }

  std::vector<internal::DomainStatus> domains = internal::GatherAll(config_dir, names);
  if (f.check) {
    internal::CheckHosts(domains, {.jobs = static_cast<int>(f.jobs),
                                   .tls_host = f.tls_host,
                                   .tls_port = static_cast<int>(f.tls_port)});
  }

  bool failed = !errors.empty();
  for (const internal::DomainStatus& d : domains) {
    // Domains are still printed when they fail; failure only sets the exit status.
    if (f.expiring >= 0 && internal::ExpiresWithin(d, now, f.expiring)) failed = true;
    // Once failed is true, the `||` skips CheckFailed for the rest of the hosts.
    for (const internal::HostStatus& h : d.hosts) failed = failed || internal::CheckFailed(h);
  }

  std::string out;
  if (f.json) {
    platform::JsonWriter json;
    json.BeginObject();
    json.Key("time").String(internal::IsoTime(now));
    json.Key("domains").BeginArray();
    for (const internal::DomainStatus& d : domains) internal::WriteStatusJson(json, d, now);
    json.EndArray();
    json.Key("warnings").BeginArray();
    for (const internal::DomainStatus& d : domains) {
      for (const std::string& w : d.warnings) json.String(w);
    }
    json.EndArray();
    json.Key("errors").BeginArray();
    for (const std::string& e : errors) json.String(e);
    json.EndArray();
    json.EndObject();
    out = json.str();
  } else {
    const internal::Colour colour = colourOfOutput();
    for (const internal::DomainStatus& d : domains) {
      if (!out.empty()) out += '\n';
      out += internal::FormatStatusText(d, now, colour);
    }
    // The hint is shown only when nothing was found and nothing went wrong; with errors, the
    // errors speak instead.
    if (domains.empty() && errors.empty()) {
      out += "No certificate directories found in ~/.config/openssl/\n"
             "Please generate certificates first using 'keyferry new'\n";
    }
    // A blank line separates the domain reports from the errors, but only when both are present.
    if (!errors.empty() && !out.empty()) out += '\n';
    for (const std::string& e : errors) out += e + "\n";
  }
  // One write: a thousand domains are a few hundred kilobytes.
  std::fwrite(out.data(), 1, out.size(), stdout);
  // The exit status reflects collected errors, expiring certificates and failed host checks,
  // whichever output form was chosen.
  return failed ? cli::kExitFailed : cli::kExitOk;
}

}  // namespace cmd
