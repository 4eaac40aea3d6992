// The `status` command's record and flags; its handler runs in the helper program.
#include "cmd/cmd.h"

namespace cmd {

// The flags registered in newStatusCommand bind to fields of this one record, so parsing the
// command line fills it.
StatusFlags status_flags;

std::unique_ptr<cli::Command> newStatusCommand(const HelperCommands& helper) {
  auto c = std::make_unique<cli::Command>(cli::CommandInfo{
      .use = "status [DOMAIN...]",
      .short_desc = "Show certificates, keys, CSRs and deployments",
      .long_desc = "Show what each domain directory under ~/.config/openssl holds: the\n"
                   "certificate's common name, subject alternative names, issuer and expiry\n"
                   "(highlighted on a terminal when under 30 days are left or it has expired),\n"
                   "whether the key matches it, whether a CSR newer than the certificate waits\n"
                   "for signing, and the hosts it was deployed to, each marked current or\n"
                   "outdated against cert.pem. DOMAIN names pick directories; without any,\n"
                   "every directory that holds a certificate, key or CSR is shown.\n"
                   "\n"
                   "--check asks each recorded host over TLS which certificate it serves now,\n"
                   "as deploy checks it (the domain as the server name), at most --jobs hosts\n"
                   "at a time and 5 s for each. --json prints the same as one JSON document.\n"
                   "\n"
                   "Exit status:\n"
                   "  0  done\n"
                   "  1  a DOMAIN has no directory; with --expiring DAYS, a certificate\n"
                   "     expires within DAYS days or has expired; with --check, a host serves\n"
                   "     another certificate or cannot be reached\n"
                   "  2  a mistake on the command line, such as a --jobs outside 1 to 64\n"
                   "\n"
                   "Examples:\n"
                   "  keyferry status\n"
                   "  keyferry status --check shop.example.com\n"
                   "  keyferry status --json --expiring 30",
      .handler = helper.status,
  });
  // Every registration below binds to a field of the shared status_flags.
  auto& f = status_flags;
  c->BoolFlag(&f.check, "check", 0, false, "Ask each recorded host which certificate it serves now");
  // The default is 4; the 1-to-64 range is stated in the help text.
  c->IntFlag(&f.jobs, "jobs", 'j', 4, "Hosts checked at once, 1 to 64");
  c->BoolFlag(&f.json, "json", 0, false, "Print one JSON document");
  // The default of -1 is, as the help text says, "never", so no certificate's expiry affects the
  // exit status unless the flag is given.
  c->IntFlag(&f.expiring, "expiring", 0, -1,
             "Exit with status 1 when a certificate expires within this many days, -1 for never");
  c->StringFlag(&f.tls_host, "tls-host", 0, "", "Host to check the served certificates on (default: the recorded one)");
  // A default of 0, like the empty tls-host, stands for the recorded value, as the help text says.
  c->IntFlag(&f.tls_port, "tls-port", 0, 0, "Port to check the served certificates on (default: the recorded one)");
  return c;
}

}  // namespace cmd
