// The `deploy` command's record and flags; its handler runs in the helper program.
#include "cmd/cmd.h"
#include "platform/os.h"

namespace cmd {

// The one process-wide instance. The registrations below bind each flag to a field here, so the
// deploy handler reads the parsed values from this object.
DeployFlags deploy_flags;

// The record's handler is whatever helper.deploy holds; a default HelperCommands leaves it
// nullptr.
std::unique_ptr<cli::Command> newDeployCommand(const HelperCommands& helper) {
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
                   "  keyferry deploy --host myserver --domain shop.example.com --ca-path /custom/path/ca.crt\n"
                   "\n"
                   "Many hosts at once (one confirmation, a table of results at the end):\n"
                   "  keyferry deploy --host web1 --host web2 --domain shop.example.com\n"
                   "  keyferry deploy --domain shop.example.com --recorded --dry-run\n"
                   "  keyferry deploy --domain shop.example.com --recorded\n"
                   "\n"
                   "nginx sends only its certificate file: --fullchain puts the intermediates of\n"
                   "ca.pem after the certificate. A cert.pem that holds the whole chain deploys\n"
                   "with an empty ca.pem; the CA path then gets the certificates after the first.",
      .handler = helper.deploy,
  });
  auto& f = deploy_flags;
  // The default is fixed at start-up from the home directory of this run.
  std::string ssh_config = platform::JoinPath({platform::HomeDir().value_or(""), ".ssh", "config"});
  // Each --host or -H appends one entry to the vector. An empty vector is the case the help text
  // calls interactive.
  c->StringArrayFlag(&f.hosts, "host", 'H',
                     "SSH host name from SSH config (interactive if not provided; repeat for more hosts)");
  // When HomeDir gives nothing, the empty string is joined in its place, so the default is built
  // from "", ".ssh" and "config".
  c->StringFlag(&f.ssh_config, "ssh-config", 0, ssh_config, "Path to SSH config file");
  // An empty domain, the default, is the case the help text calls interactive.
  c->StringFlag(&f.domain, "domain", 'd', "", "Domain name for the certificate (interactive if not provided)");
  // Empty means the per-domain directory named in the help text.
  c->StringFlag(&f.cert_dir, "cert-dir", 0, "",
                "Local directory containing certificate files (default: ~/.config/openssl/<domain>/)");
  // The default here repeats the DeployFlags initializer, so the field holds "httpd" whether or
  // not parsing writes the default.
  c->StringFlag(&f.server, "server", 's', "httpd", "Web server type (httpd, nginx, apache2)");
  // This flag and the next two default to empty; empty stands for no custom remote path.
  c->StringFlag(&f.ca_path, "ca-path", 0, "", "Custom remote CA file path");
  c->StringFlag(&f.crt_path, "crt-path", 0, "", "Custom remote certificate file path");
  c->StringFlag(&f.key_path, "key-path", 0, "", "Custom remote key file path");
  c->BoolFlag(&f.skip_validate, "skip-validate", 0, false, "Skip configuration validation");
  c->BoolFlag(&f.skip_reload, "skip-reload", 0, false, "Skip service reload");
  // Seconds, defaulting to 120, the same as the DeployFlags initializer.
  c->IntFlag(&f.command_timeout, "command-timeout", 0, 120,
             "Time limit in seconds for the configuration test and the reload");
  // Empty means the SSH host's address, as the help text says.
  c->StringFlag(&f.tls_host, "tls-host", 0, "",
                "Host to check the served certificate on (default: the SSH host's address)");
  // Defaults to 443, the same as the DeployFlags initializer.
  c->IntFlag(&f.tls_port, "tls-port", 0, 443, "Port to check the served certificate on");
  c->BoolFlag(&f.skip_tls_check, "skip-tls-check", 0, false, "Skip checking the certificate the server serves");
  // Deploys to the hosts recorded for the domain, with their recorded settings, rather than to
  // hosts named by --host.
  c->BoolFlag(&f.recorded, "recorded", 0, false,
              "Deploy to every host the domain's deployments are recorded for, with their recorded settings");
  // How many hosts are deployed to at once; the default of 4 matches the DeployFlags initializer.
  c->IntFlag(&f.jobs, "jobs", 'j', 4, "Number of hosts to deploy to at once");
  c->BoolFlag(&f.dry_run, "dry-run", 0, false, "Show what would change on each host, changing nothing");
  c->BoolFlag(&f.fullchain, "fullchain", 0, false,
              "Upload the certificate followed by the intermediates of the CA file (nginx sends no other chain)");
  return c;
}

}  // namespace cmd
